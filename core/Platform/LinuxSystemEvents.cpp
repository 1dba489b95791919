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
#include <string>
#include <thread>
#include <vector>

#include <systemd/sd-bus.h>

#include "Platform/HandlerGate.h"
#include "Support/Error.h"
#include "Support/FileDescriptor.h"
#include "Support/Log.h"
#include "Support/SerialQueue.h"
#include "Support/ThreadSafety.h"

namespace zr {

namespace {

const Log linuxSystemEventsLog("system.events");

constexpr const char* logindName = "org.freedesktop.login1";
constexpr const char* matchRefused = "the system bus refused the sleep signal match";
constexpr const char* cannotAsk = "could not ask the system bus for logind";

struct BusDeleter {
    // Not flushed: a bus that never finished connecting would hold the closing thread.
    void operator()(sd_bus* bus) const { sd_bus_close_unref(bus); }
};
using BusHandle = std::unique_ptr<sd_bus, BusDeleter>;

struct SlotDeleter {
    void operator()(sd_bus_slot* slot) const { sd_bus_slot_unref(slot); }
};
using SlotHandle = std::unique_ptr<sd_bus_slot, SlotDeleter>;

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
        MutexLock lock(mutex_);
        observers_.emplace(++lastToken_, std::move(entry));
        return lastToken_;
    }

    void remove(std::uint64_t token)
    {
        std::shared_ptr<Entry> entry;
        {
            MutexLock lock(mutex_);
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

    // A wake seen by `from`; heard only while that is where wakes come from, so that one
    // sleep is never reported twice.
    void notifyWake(Source from)
    {
        std::vector<std::shared_ptr<Entry>> entries;
        {
            MutexLock lock(mutex_);
            if (stopped_ || source_ != from) {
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
        MutexLock lock(mutex_);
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

    // Logind answered: its signal is the wake from now on, and the clock check ends (before
    // the source says so, so that whoever sees logind there sees no check scheduled).
    void useLogind()
    {
        std::shared_ptr<ScheduledTask> task;
        {
            MutexLock lock(mutex_);
            task = std::move(clockTask_);
        }
        if (task) {
            task->cancel();
        }
        MutexLock lock(mutex_);
        if (!stopped_) {
            source_ = Source::logind;
        }
    }

    void checkClocks()
    {
        const Duration now = options_.suspendedTime();
        bool slept = false;
        {
            MutexLock lock(mutex_);
            if (stopped_ || source_ != Source::clockCheck) {
                return;
            }
            slept = now - lastSuspended_ > options_.sleepThreshold;
            lastSuspended_ = now;
        }
        if (slept) {
            linuxSystemEventsLog.info("the machine was suspended; reporting a wake");
            notifyWake(Source::clockCheck);
        }
    }

    void stop()
    {
        std::shared_ptr<ScheduledTask> task;
        {
            MutexLock lock(mutex_);
            stopped_ = true;
            task = std::move(clockTask_);
        }
        if (task) {
            task->cancel();
        }
    }

    Source source() const
    {
        MutexLock lock(mutex_);
        return source_;
    }

    const Options options_;

private:
    mutable Mutex mutex_;
    std::map<std::uint64_t, std::shared_ptr<Entry>> observers_ GUARDED_BY(mutex_);
    std::uint64_t lastToken_ GUARDED_BY(mutex_) = 0;
    Source source_ GUARDED_BY(mutex_) = Source::clockCheck;
    std::shared_ptr<ScheduledTask> clockTask_ GUARDED_BY(mutex_);
    Duration lastSuspended_ GUARDED_BY(mutex_) = {};
    bool stopped_ GUARDED_BY(mutex_) = false;
};

namespace {

// The system bus connection, made and read by one thread: connecting and asking for logind
// never wait on the thread that starts the watch, and a stop request ends any wait at once.
// The thread holds this, so it outlives a watcher that had to let its thread go.
class BusLoop {
public:
    explicit BusLoop(std::shared_ptr<LinuxSystemEvents::State> state)
        : state_(std::move(state))
        , stopFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
    {
        if (!stopFd_) {
            linuxSystemEventsLog.warning("no event descriptor for the bus thread: ", systemMessage(errno));
        }
    }

    void requestStop()
    {
        const std::uint64_t one = 1;
        if (stopFd_ && ::write(stopFd_.get(), &one, sizeof one) < 0) {
            linuxSystemEventsLog.error("could not stop the bus thread: ", systemMessage(errno));
        }
    }

    // On the bus thread: connects, asks for logind, and follows the bus until a stop request,
    // until the bus is lost, or until it is clear that logind does not answer. The clock check
    // runs until logind answers, and again once the bus is given up.
    void run()
    {
        if (stopFd_ && connect() && ask()) {
            follow();
        }
        slots_.clear();
        bus_.reset();
        state_->startClockCheck(); // nothing once the object has stopped, or while it runs
    }

private:
    bool connect()
    {
        const auto& options = state_->options_;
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
        bus_.reset(raw);
        if (result < 0) {
            giveUp("no system bus", systemMessage(-result));
            return false;
        }
        const auto timeout = std::chrono::duration_cast<std::chrono::microseconds>(options.busCallTimeout).count();
        sd_bus_set_method_call_timeout(bus_.get(), static_cast<std::uint64_t>(std::max<std::int64_t>(timeout, 1)));
        return true;
    }

    // Subscribes to the sleep signal and asks whether logind is there; the answers arrive
    // while following the bus.
    bool ask()
    {
        sd_bus_slot* slot = nullptr;
        int result = sd_bus_match_signal_async(bus_.get(), &slot, logindName, "/org/freedesktop/login1",
            "org.freedesktop.login1.Manager", "PrepareForSleep", &BusLoop::onPrepareForSleep, &BusLoop::onMatchAdded,
            this);
        if (result < 0) {
            giveUp(matchRefused, systemMessage(-result));
            return false;
        }
        slots_.emplace_back(slot);
        result = sd_bus_call_method_async(bus_.get(), &slot, "org.freedesktop.DBus", "/org/freedesktop/DBus",
            "org.freedesktop.DBus", "NameHasOwner", &BusLoop::onNameHasOwner, this, "s", logindName);
        if (result < 0) {
            giveUp(cannotAsk, systemMessage(-result));
            return false;
        }
        slots_.emplace_back(slot);
        // The bus's own call time-out does not run while it is still connecting.
        const auto wait = std::chrono::duration_cast<std::chrono::microseconds>(state_->options_.busCallTimeout);
        answerDeadline_ = monotonicMicroseconds() + static_cast<std::uint64_t>(std::max<std::int64_t>(wait.count(), 1));
        return true;
    }

    void follow()
    {
        while (!done_) {
            int result = 0;
            do {
                result = sd_bus_process(bus_.get(), nullptr);
            } while (result > 0 && !done_);
            if (done_) {
                return;
            }
            if (result < 0) {
                lost(result);
                return;
            }
            std::uint64_t until = UINT64_MAX;
            if (sd_bus_get_timeout(bus_.get(), &until) < 0) {
                until = UINT64_MAX;
            }
            if (!answered_) {
                until = std::min(until, answerDeadline_);
            }
            const std::uint64_t now = monotonicMicroseconds();
            if (!answered_ && now >= answerDeadline_) {
                giveUp("logind did not answer on the system bus");
                return;
            }
            int timeout = -1;
            if (until != UINT64_MAX) {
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

    // The bus's error in a reply, else the system's for the reply's error number.
    static std::string describe(sd_bus_message* reply)
    {
        const sd_bus_error* error = sd_bus_message_get_error(reply);
        if (error != nullptr && error->message != nullptr) {
            return error->message;
        }
        return systemMessage(sd_bus_message_get_errno(reply));
    }

    static int onMatchAdded(sd_bus_message* reply, void* userdata, sd_bus_error* /*error*/)
    {
        auto* self = static_cast<BusLoop*>(userdata);
        if (sd_bus_message_is_method_error(reply, nullptr) != 0) {
            self->giveUp(matchRefused, describe(reply));
        }
        return 0;
    }

    static int onNameHasOwner(sd_bus_message* reply, void* userdata, sd_bus_error* /*error*/)
    {
        auto* self = static_cast<BusLoop*>(userdata);
        self->answered_ = true;
        if (sd_bus_message_is_method_error(reply, nullptr) != 0) {
            self->giveUp(cannotAsk, describe(reply));
            return 0;
        }
        int hasOwner = 0;
        const int result = sd_bus_message_read(reply, "b", &hasOwner);
        if (result < 0) {
            self->giveUp(cannotAsk, systemMessage(-result));
        } else if (hasOwner == 0) {
            self->giveUp("logind is not on the system bus");
        } else {
            self->state_->useLogind();
        }
        return 0;
    }

    static int onPrepareForSleep(sd_bus_message* message, void* userdata, sd_bus_error* /*error*/)
    {
        auto* self = static_cast<BusLoop*>(userdata);
        int sleeping = 0;
        const int result = sd_bus_message_read(message, "b", &sleeping);
        if (result < 0) {
            linuxSystemEventsLog.warning("ignoring a malformed PrepareForSleep signal: ", systemMessage(-result));
            return 0;
        }
        if (sleeping == 0) {
            self->state_->notifyWake(LinuxSystemEvents::Source::logind);
        }
        return 0;
    }

    // Logind's presence is not known and never will be on this bus: the clock check stays.
    void giveUp(const char* what, const std::string& why = {})
    {
        if (why.empty()) {
            linuxSystemEventsLog.info(what, "; checking the clocks for wakes instead");
        } else {
            linuxSystemEventsLog.info(what, " (", why, "); checking the clocks for wakes instead");
        }
        done_ = true;
    }

    void lost(int result)
    {
        if (!answered_) {
            giveUp(cannotAsk, systemMessage(-result));
        } else {
            linuxSystemEventsLog.warning(
                "lost the system bus (", systemMessage(-result), "); checking the clocks for wakes instead");
        }
    }

    std::shared_ptr<LinuxSystemEvents::State> state_;
    FileDescriptor stopFd_;
    // The fields below are used on the bus thread only.
    BusHandle bus_;
    std::vector<SlotHandle> slots_;
    std::uint64_t answerDeadline_ = 0;
    bool answered_ = false; // logind's presence is known
    bool done_ = false;
};

} // namespace

class LinuxSystemEvents::BusWatcher {
public:
    explicit BusWatcher(const std::shared_ptr<State>& state)
        : loop_(std::make_shared<BusLoop>(state))
        , thread_([loop = loop_] { loop->run(); })
    {
    }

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
    // Before the bus thread starts, so that logind answering ends it rather than the reverse.
    state->startClockCheck();
    if (state->options_.useBus) {
        events->bus_ = std::make_unique<BusWatcher>(state);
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
