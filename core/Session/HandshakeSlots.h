#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>

#include "Support/ThreadSafety.h"

namespace zr {

// Counts the incoming connections still in their handshake, in total and per source address,
// so that idle peers cannot take every descriptor: past either limit a new connection is
// refused at once and the ones already waiting keep their chance. Any thread.
class HandshakeSlots : public std::enable_shared_from_this<HandshakeSlots> {
public:
    static constexpr std::size_t defaultTotal = 64;
    static constexpr std::size_t defaultPerSource = 8;

    // A taken slot; it is given back when the last copy goes, or by release().
    class Slot {
    public:
        Slot(std::weak_ptr<HandshakeSlots> slots, std::string source);
        ~Slot();
        Slot(const Slot&) = delete;
        Slot& operator=(const Slot&) = delete;
        void release();

    private:
        Mutex mutex_;
        std::weak_ptr<HandshakeSlots> slots_ GUARDED_BY(mutex_);
        std::string source_;
    };

    static std::shared_ptr<HandshakeSlots> create(
        std::size_t total = defaultTotal, std::size_t perSource = defaultPerSource);

    // A slot for a connection from `source`, or nothing when a limit is reached.
    std::unique_ptr<Slot> take(const std::string& source);
    std::size_t inUse() const;

private:
    HandshakeSlots(std::size_t total, std::size_t perSource);
    void giveBack(const std::string& source);

    const std::size_t total_;
    const std::size_t perSource_;
    mutable Mutex mutex_;
    std::size_t inUse_ GUARDED_BY(mutex_) = 0;
    std::map<std::string, std::size_t> bySource_ GUARDED_BY(mutex_);
};

} // namespace zr
