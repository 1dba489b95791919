#include "Session/HandshakeSlots.h"

#include <utility>

namespace zr {

HandshakeSlots::Slot::Slot(std::weak_ptr<HandshakeSlots> slots, std::string source)
    : slots_(std::move(slots))
    , source_(std::move(source))
{
}

HandshakeSlots::Slot::~Slot()
{
    release();
}

void HandshakeSlots::Slot::release()
{
    std::weak_ptr<HandshakeSlots> slots;
    {
        MutexLock lock(mutex_);
        slots = std::exchange(slots_, {});
    }
    if (auto owner = slots.lock()) {
        owner->giveBack(source_);
    }
}

std::shared_ptr<HandshakeSlots> HandshakeSlots::create(std::size_t total, std::size_t perSource)
{
    return std::shared_ptr<HandshakeSlots>(new HandshakeSlots(total, perSource));
}

HandshakeSlots::HandshakeSlots(std::size_t total, std::size_t perSource) : total_(total), perSource_(perSource)
{
}

std::unique_ptr<HandshakeSlots::Slot> HandshakeSlots::take(const std::string& source)
{
    {
        MutexLock lock(mutex_);
        auto& fromSource = bySource_[source];
        if (inUse_ >= total_ || fromSource >= perSource_) {
            if (fromSource == 0) {
                bySource_.erase(source);
            }
            return nullptr;
        }
        ++fromSource;
        ++inUse_;
    }
    return std::make_unique<Slot>(weak_from_this(), source);
}

std::size_t HandshakeSlots::inUse() const
{
    MutexLock lock(mutex_);
    return inUse_;
}

void HandshakeSlots::giveBack(const std::string& source)
{
    MutexLock lock(mutex_);
    if (inUse_ > 0) {
        --inUse_;
    }
    if (auto found = bySource_.find(source); found != bySource_.end() && --found->second == 0) {
        bySource_.erase(found);
    }
}

} // namespace zr
