#include "Platform/LinuxSystemEvents.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <systemd/sd-bus.h>

#include "Platform/HandlerGate.h"
#include "Support/Error.h"
#include "Support/FileDescriptor.h"
#include "Support/Log.h"
#include "Support/SerialQueue.h"

namespace zr {

namespace {

const Log log("system-events");

constexpr const char* logindName = "org.freedesktop.login1";

struct BusDeleter {
    void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
using BusHandle = std::unique_ptr<sd_bus, BusDeleter>;

struct SlotDeleter {
    void operator()(sd_bus_slot* slot) const { sd_bus_slot_unref(slot); }
};
using SlotHandle = std::unique_ptr<sd_bus_slot, SlotDeleter>;

struct MessageDeleter {
    void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};
using MessageHandle = std::unique_ptr<sd_bus_message, MessageDeleter>;

class BusError {
public:
    BusError() = default;
    ~BusError() { sd_bus_error_free(&error_); }
    BusError(const BusError&) = delete;
    BusError& operator=(const BusError&) = delete;

    sd_bus_error* get() { return &error_; }
    // The bus's own message when it sent one, else the system's for `code` (negative errno).
    std::string describe(int code) const
    {
        return error_.message != nullptr ? std::string(error_.message) : systemMessage(-code);
    }

private:
    sd_bus_error error_{}; // SD_BUS_ERROR_NULL, which C++ compilers take for a C99 literal
};

std::uint64_t monotonicMicroseconds()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000U + static_cast<std::uint64_t>(now.tv_nsec) / 1000U;
}

} // namespace

// What the bus thread, the clock check and the object share; lives as long as any of them.
struct LinuxSystemEvents::State : std::enable_shared_from_this<State> {
    struct Entry {
        Observer observer;
        HandlerGate gate;
    };

    explicit State(Options options) : options_(std::move(options)) { }

    std::uint64_t add(Observer observer)
    {
        auto entry = std::make_shared<Entry>();
        entry->observer = std::move(observer);
        std::lock_guard lock(mutex_);
        observers_.emplace(++lastToken_, std::move(entry));
        return lastToken_;
    }

    void remove(std::uint64_t token)
    {
        std::shared_ptr<Entry> entry;
        {
            std::lock_guard lock(mutex_);
            const auto found = observers_.find(token);
            if (found == observers_.end()) {
                return;
            }
            entry = std::move(found->second);
            observers_.erase(found);
        }
        if (entry->gate.close()) {
            // Nothing runs it any more: let it go here, not on the thread that last called it.
            Observer released = std::move(entry->observer);
        }
    }

    void notifyWake()
    {
        std::vector<std::shared_ptr<Entry>> entries;
        {
            std::lock_guard lock(mutex_);
            if (stopped_) {
                return;
            }
            for (const auto& [token, entry] : observers_) {
                entries.push_back(entry);
            }
        }
        for (const auto& entry : entries) {
            entry->gate.run([&entry] { entry->observer(); });
        }
    }

    void startClockCheck()
    {
        std::lock_guard lock(mutex_);
        if (stopped_ || clockTask_) {
            return;
        }
        source_ = Source::clockCheck;
        lastSuspended_ = options_.suspendedTime();
        clockTask_ = options_.scheduler->scheduleRepeating(
            options_.checkInterval, options_.checkInterval, options_.queue, [weak = weak_from_this()] {
                if (auto self = weak.lock()) {
                    self->checkClocks();
                }
            });
    }

    void checkClocks()
    {
        const Duration now = options_.suspendedTime();
        bool slept = false;
        {
            std::lock_guard lock(mutex_);
            if (stopped_) {
                return;
            }
            slept = now - lastSuspended_ > options_.sleepThreshold;
            lastSuspended_ = now;
        }
        if (slept) {
            log.info("the machine was suspended; reporting a wake");
            notifyWake();
        }
    }

    void stop()
    {
        std::shared_ptr<ScheduledTask> task;
        {
            std::lock_guard lock(mutex_);
            stopped_ = true;
            task = std::move(clockTask_);
        }
        if (task) {
            task->cancel();
        }
    }

    Source source() const
    {
        std::lock_guard lock(mutex_);
        return source_;
    }

    void setSource(Source source)
    {
        std::lock_guard lock(mutex_);
        source_ = source;
    }

    const Options options_;

private:
    mutable std::mutex mutex_;
    std::map<std::uint64_t, std::shared_ptr<Entry>> observers_;
    std::uint64_t lastToken_ = 0;
    Source source_ = Source::clockCheck;
    std::shared_ptr<ScheduledTask> clockTask_;
    Duration lastSuspended_{};
    bool stopped_ = false;
};

namespace {

// The system bus connection, read by one thread. The thread holds it, so it outlives a
// watcher that had to let its thread go.
class BusLoop {
public:
    BusLoop(std::shared_ptr<LinuxSystemEvents::State> state, BusHandle bus)
        : state_(std::move(state))
        , bus_(std::move(bus))
        , stopFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
    {
    }

    // Subscribes to the sleep signal; false (said on the log) when the bus or logind does not
    // answer.
    bool subscribe()
    {
        if (stopFd_.get() < 0) {
            log.warning("no event descriptor for the bus thread: ", systemMessage(errno));
            return false;
        }
        sd_bus_slot* slot = nullptr;
        int result = sd_bus_match_signal(bus_.get(), &slot, logindName, "/org/freedesktop/login1",
            "org.freedesktop.login1.Manager", "PrepareForSleep", &BusLoop::onPrepareForSleep, this);
        if (result < 0) {
            log.info("the system bus refused the sleep signal match (", systemMessage(-result),
                "); checking the clocks for wakes instead");
            return false;
        }
        slot_.reset(slot);

        BusError error;
        sd_bus_message* reply = nullptr;
        result = sd_bus_call_method(bus_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "NameHasOwner", error.get(), &reply, "s", logindName);
        const MessageHandle replyHandle(reply);
        int hasOwner = 0;
        if (result >= 0) {
            result = sd_bus_message_read(reply, "b", &hasOwner);
        }
        if (result < 0) {
            log.info("could not ask the system bus for logind (", error.describe(result),
                "); checking the clocks for wakes instead");
            return false;
        }
        if (hasOwner == 0) {
            log.info("logind is not on the system bus; checking the clocks for wakes instead");
            return false;
        }
        return true;
    }

    void requestStop()
    {
        const std::uint64_t one = 1;
        if (::write(stopFd_.get(), &one, sizeof one) < 0) {
            log.error("could not stop the bus thread: ", systemMessage(errno));
        }
    }

    void run()
    {
        for (;;) {
            int result = 0;
            do {
                result = sd_bus_process(bus_.get(), nullptr);
            } while (result > 0);
            if (result < 0) {
                lost(result);
                return;
            }
            std::uint64_t until = 0;
            int timeout = -1;
            if (sd_bus_get_timeout(bus_.get(), &until) >= 0 && until != UINT64_MAX) {
                const std::uint64_t now = monotonicMicroseconds();
                timeout
                    = until <= now ? 0 : static_cast<int>(std::min<std::uint64_t>((until - now + 999) / 1000, 60'000));
            }
            const int events = sd_bus_get_events(bus_.get());
            if (events < 0) {
                lost(events);
                return;
            }
            std::array<pollfd, 2> fds{
                {{sd_bus_get_fd(bus_.get()), static_cast<short>(events), 0}, {stopFd_.get(), POLLIN, 0}}};
            if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) {
                lost(-errno);
                return;
            }
            if ((fds[1].revents & POLLIN) != 0) {
                return;
            }
        }
    }

private:
    static int onPrepareForSleep(sd_bus_message* message, void* userdata, sd_bus_error* /*error*/)
    {
        auto* self = static_cast<BusLoop*>(userdata);
        int sleeping = 0;
        const int result = sd_bus_message_read(message, "b", &sleeping);
        if (result < 0) {
            log.warning("ignoring a malformed PrepareForSleep signal: ", systemMessage(-result));
            return 0;
        }
        if (sleeping == 0) {
            self->state_->notifyWake();
        }
        return 0;
    }

    void lost(int result)
    {
        log.warning("lost the system bus (", systemMessage(-result), "); checking the clocks for wakes instead");
        state_->startClockCheck();
    }

    std::shared_ptr<LinuxSystemEvents::State> state_;
    BusHandle bus_;
    SlotHandle slot_;
    FileDescriptor stopFd_;
};

} // namespace

class LinuxSystemEvents::BusWatcher {
public:
    // Nothing when the bus or logind does not answer; says why on the log.
    static std::unique_ptr<BusWatcher> open(const std::shared_ptr<State>& state)
    {
        const auto& options = state->options_;
        sd_bus* raw = nullptr;
        int result = 0;
        if (options.busAddress.empty()) {
            result = sd_bus_open_system(&raw);
        } else {
            result = sd_bus_new(&raw);
            if (result >= 0) {
                result = sd_bus_set_address(raw, options.busAddress.c_str());
            }
            if (result >= 0) {
                result = sd_bus_set_bus_client(raw, 1);
            }
            if (result >= 0) {
                result = sd_bus_start(raw);
            }
        }
        BusHandle bus(raw);
        if (result < 0) {
            log.info("no system bus (", systemMessage(-result), "); checking the clocks for wakes instead");
            return nullptr;
        }
        const auto timeout = std::chrono::duration_cast<std::chrono::microseconds>(options.busCallTimeout).count();
        sd_bus_set_method_call_timeout(bus.get(), static_cast<std::uint64_t>(std::max<std::int64_t>(timeout, 1)));

        auto loop = std::make_shared<BusLoop>(state, std::move(bus));
        if (!loop->subscribe()) {
            return nullptr;
        }
        auto watcher = std::make_unique<BusWatcher>();
        watcher->loop_ = loop;
        watcher->thread_ = std::thread([loop] { loop->run(); });
        return watcher;
    }

    BusWatcher() = default;
    ~BusWatcher()
    {
        loop_->requestStop();
        if (thread_.get_id() == std::this_thread::get_id()) {
            // The last owner let go from inside an observer: the thread ends by itself and
            // holds what it uses.
            thread_.detach();
        } else {
            thread_.join();
        }
    }
    BusWatcher(const BusWatcher&) = delete;
    BusWatcher& operator=(const BusWatcher&) = delete;

private:
    std::shared_ptr<BusLoop> loop_;
    std::thread thread_;
};

Duration LinuxSystemEvents::systemSuspendedTime()
{
    timespec boot{};
    timespec monotonic{};
    ::clock_gettime(CLOCK_BOOTTIME, &boot);
    ::clock_gettime(CLOCK_MONOTONIC, &monotonic);
    return std::chrono::duration_cast<Duration>(std::chrono::seconds(boot.tv_sec - monotonic.tv_sec)
        + std::chrono::nanoseconds(boot.tv_nsec - monotonic.tv_nsec));
}

std::shared_ptr<LinuxSystemEvents> LinuxSystemEvents::create(Options options)
{
    if (!options.scheduler) {
        options.scheduler = AsioScheduler::shared();
    }
    if (!options.queue) {
        options.queue = SerialQueue::create("system-events");
    }
    if (!options.suspendedTime) {
        options.suspendedTime = &LinuxSystemEvents::systemSuspendedTime;
    }
    auto state = std::make_shared<State>(std::move(options));
    std::shared_ptr<LinuxSystemEvents> events(new LinuxSystemEvents(state));
    if (state->options_.useBus) {
        events->bus_ = BusWatcher::open(state);
    }
    if (events->bus_) {
        state->setSource(Source::logind);
    } else {
        state->startClockCheck();
    }
    return events;
}

LinuxSystemEvents::LinuxSystemEvents(std::shared_ptr<State> state) : state_(std::move(state))
{
}

LinuxSystemEvents::~LinuxSystemEvents()
{
    state_->stop();
    bus_.reset();
}

std::uint64_t LinuxSystemEvents::addWakeObserver(Observer observer)
{
    return state_->add(std::move(observer));
}

void LinuxSystemEvents::removeWakeObserver(std::uint64_t token)
{
    state_->remove(token);
}

LinuxSystemEvents::Source LinuxSystemEvents::source() const
{
    return state_->source();
}

} // namespace zr
