/*
 * Checks how LinuxSystemEvents learns of a wake from sleep, using a dbus-daemon that the fixture
 * starts for each test. A BusClient plays logind: it takes logind's bus name, emits
 * PrepareForSleep and pings the subscriber, so that a test knows its signals were handled before
 * it counts wakes. The other source, the clock check, shows as a pending task on a fake scheduler
 * whose time is not advanced here. The tests cover which signals count as a wake and the return to
 * the clock check when the bus or logind is absent or goes away.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <systemd/sd-bus.h>

#include "Platform/LinuxSystemEvents.h"
#include "Support/Error.h"
#include "Support/Scheduler.h"
#include "support/BusConfig.h"
#include "support/LogCapture.h"
#include "support/Sync.h"
#include "support/TempDir.h"
#include "support/XvfbServer.h"

extern char** environ; // NOLINT(readability-redundant-declaration): posix_spawn's environment

namespace zr {
namespace {

// Wake from sleep against a private D-Bus daemon that the test starts, with a stand-in for
// logind on it: the daemon's own name filtering and sd-bus are the real ones.

// A dbus-daemon of our own on a socket in a temporary folder, stopped on destruction.
class PrivateBus {
public:
    // Each failure path fills whyNot and returns nullptr, and the unique_ptr's destructor then
    // stops a daemon that was already running. On success the daemon accepts connections by the
    // time this returns.
    static std::unique_ptr<PrivateBus> start(std::string& whyNot)
    {
        // The constructor is private, which std::make_unique could not call.
        auto bus = std::unique_ptr<PrivateBus>(new PrivateBus);
        const auto config = bus->dir_ / "bus.conf";
        test::writeOpenBusConfig(config, bus->dir_ / "socket", test::BusKind::session);
        int fds[2];
        // Both ends close on exec, while the copy that dup2 makes on fd 3 stays open. The daemon
        // thus holds the write end only under the number its --print-address option names.
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            whyNot = "pipe failed";
            return nullptr;
        }
        // The daemon prints its address on fd 3 once it accepts connections.
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(
            &actions, 1, (bus->dir_ / "daemon.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // File actions run in the order they were added, so stderr joins stdout in daemon.log only
        // because this follows the open of fd 1.
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        std::vector<std::string> args{
            "dbus-daemon", "--config-file=" + config.string(), "--nofork", "--nopidfile", "--print-address=3"};
        // These pointers lead into the strings of args, so args must stay unchanged until the
        // spawn call returns.
        std::vector<char*> argv;
        argv.reserve(args.size() + 1);
        argv.reserve(args.size() + 1);
        for (auto& arg : args) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        // posix_spawnp returns the error number instead of setting errno, which is why the message
        // below is made from the return value.
        const int spawned = ::posix_spawnp(&bus->pid_, "dbus-daemon", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        if (spawned != 0) {
            ::close(fds[0]);
            // After a failed spawn the content of pid_ is unspecified; -1 keeps stop() from
            // signalling some other process.
            bus->pid_ = -1;
            whyNot = "dbus-daemon did not start (package dbus-daemon): " + systemMessage(spawned);
            return nullptr;
        }
        pollfd poller{fds[0], POLLIN, 0};
        char c = 0;
        const int timeoutMs = static_cast<int>(std::chrono::milliseconds(test::eventTimeout).count());
        // Reads one byte at a time up to the newline, which is not kept. The timeout applies to
        // each wait, not to the whole address. As the parent has closed its own write end, a
        // daemon that exits early gives end of file and ends the loop at once.
        while (::poll(&poller, 1, timeoutMs) > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') {
            bus->address_.push_back(c);
        }
        ::close(fds[0]);
        if (bus->address_.empty()) {
            whyNot = "dbus-daemon did not print its address";
            return nullptr; // the destructor stops it
        }
        return bus;
    }

    ~PrivateBus() { stop(); }
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    // Waits until the daemon has exited, so its connections are gone when this returns. Resetting
    // pid_ makes a second call do nothing, as when a test stops the bus and the destructor
    // follows. The check for a positive pid matters because kill() with -1 would signal every
    // process it may.
    void stop()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
            pid_ = -1;
        }
    }

    const std::string& address() const { return address_; }
    // A path in the bus's own folder where this class puts no socket, so connecting to it fails.
    std::string missingSocketAddress() const { return "unix:path=" + (dir_ / "no-socket").string(); }

private:
    PrivateBus() = default;
    // The destructor's body runs before members are destroyed, so the daemon has exited before its
    // folder object goes.
    test::TempDir dir_;
    pid_t pid_ = -1;
    std::string address_;
};

struct BusDeleter {
    // Sends what is still queued before closing; a plain unref would not promise that.
    void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};

// A client of the private bus that may take logind's name and emit its signal.
class BusClient {
public:
    // Address and client mode must be set before the start. Client mode makes sd-bus say Hello to
    // the daemon, which assigns the unique name that otherClients() compares with. The checks are
    // EXPECT because gtest's ASSERT macros cannot be used in a constructor.
    explicit BusClient(const std::string& address)
    {
        sd_bus* raw = nullptr;
        EXPECT_GE(sd_bus_new(&raw), 0);
        bus_.reset(raw);
        EXPECT_GE(sd_bus_set_address(raw, address.c_str()), 0);
        EXPECT_GE(sd_bus_set_bus_client(raw, 1), 0);
        EXPECT_GE(sd_bus_start(raw), 0);
    }

    // With flags 0 the request neither queues nor replaces an owner, so it fails if another client
    // holds the name. The ASSERT leaves only this function; the calling test goes on.
    void takeLogindName() { ASSERT_GE(sd_bus_request_name(bus_.get(), "org.freedesktop.login1", 0), 0); }

    // True announces the sleep and false its end. The flush is needed because no event loop runs
    // for this client, so a queued signal could otherwise stay unsent.
    void prepareForSleep(bool sleeping)
    {
        ASSERT_GE(sd_bus_emit_signal(bus_.get(), "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                      "PrepareForSleep", "b", static_cast<int>(sleeping)),
            0);
        ASSERT_GE(sd_bus_flush(bus_.get()), 0);
    }

    // The unique names of the bus's other clients.
    std::set<std::string> otherClients()
    {
        sd_bus_message* reply = nullptr;
        EXPECT_GE(sd_bus_call_method(bus_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                      "org.freedesktop.DBus", "ListNames", nullptr, &reply, ""),
            0);
        char** names = nullptr;
        // The array and its strings are allocated for the caller, so the reply can be released
        // before they are read.
        EXPECT_GE(sd_bus_message_read_strv(reply, &names), 0);
        sd_bus_message_unref(reply);
        const char* self = nullptr;
        EXPECT_GE(sd_bus_get_unique_name(bus_.get(), &self), 0);
        std::set<std::string> clients;
        for (char** name = names; name != nullptr && *name != nullptr; ++name) {
            // Unique names start with a colon. From "org.freedesktop.DBus", ":1.0" and ":1.1", a
            // client that is itself ":1.0" keeps just ":1.1".
            if ((*name)[0] == ':' && self != nullptr && std::strcmp(*name, self) != 0) {
                clients.emplace(*name);
            }
            std::free(*name); // NOLINT(cppcoreguidelines-no-malloc): sd-bus hands out malloc'd strings
        }
        std::free(names); // NOLINT(cppcoreguidelines-no-malloc)
        return clients;
    }

    // Pings the client and waits for the answer. A client reads its messages in order, so
    // once it answers it has handled everything this client sent before.
    void barrier(const std::string& client)
    {
        sd_bus_message* pong = nullptr;
        EXPECT_GE(sd_bus_call_method(
                      bus_.get(), client.c_str(), "/", "org.freedesktop.DBus.Peer", "Ping", nullptr, &pong, ""),
            0);
        sd_bus_message_unref(pong);
    }

private:
    std::unique_ptr<sd_bus, BusDeleter> bus_;
};

class SystemEventsLogind : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string whyNot;
        bus_ = PrivateBus::start(whyNot);
        if (!bus_) {
            // Where integration tests are required, a missing daemon is a failure, otherwise a
            // skip. Either way the test body does not run, so the tests use bus_ without a null
            // check.
            if (test::integrationRequired()) {
                FAIL() << whyNot;
            }
            GTEST_SKIP() << whyNot;
        }
    }

    std::unique_ptr<PrivateBus> bus_;
};

// The clock check runs in fake time, so whether it is scheduled shows who watches for wakes.
std::shared_ptr<LinuxSystemEvents> eventsOn(
    const std::string& address, const std::shared_ptr<FakeScheduler>& scheduler = nullptr)
{
    LinuxSystemEvents::Options options;
    options.busAddress = address;
    options.scheduler = scheduler;
    return LinuxSystemEvents::create(options);
}

// The tests keep their own reference and never advance the time, so a scheduled check stays in
// pendingCount().
std::shared_ptr<FakeScheduler> fakeScheduler()
{
    return std::make_shared<FakeScheduler>(std::make_shared<FakeClock>());
}

// The source changes on another thread some time after create(), so it has to be polled.
bool usesLogind(const LinuxSystemEvents& events)
{
    return test::eventually([&] { return events.source() == LinuxSystemEvents::Source::logind; });
}

TEST_F(SystemEventsLogind, OnlyTheEndOfASleepFromLogindIsAWake)
{
    auto& bus = bus_;
    BusClient logind(bus->address());
    logind.takeLogindName();
    // Taken before the events object connects, so that the name added later can be told to be its
    // connection.
    const auto before = logind.otherClients();
    const auto scheduler = fakeScheduler();
    const auto events = eventsOn(bus->address(), scheduler);
    ASSERT_TRUE(usesLogind(*events));
    EXPECT_EQ(scheduler->pendingCount(), 0U) << "the clock check goes once logind answers";
    std::string subscriber;
    for (const auto& client : logind.otherClients()) {
        if (before.count(client) == 0) {
            subscriber = client;
        }
    }
    ASSERT_FALSE(subscriber.empty());
    test::EventQueue<std::thread::id> wakes;
    const auto token = events->addWakeObserver([&] { wakes.push(std::this_thread::get_id()); });

    logind.prepareForSleep(true);
    logind.barrier(subscriber);
    EXPECT_EQ(wakes.size(), 0U) << "going to sleep is not a wake";

    logind.prepareForSleep(false);
    // Popping removes the one expected wake, so a size of 0 after the next barrier means that no
    // second one came.
    const auto woke = wakes.pop();
    ASSERT_TRUE(woke.has_value());
    EXPECT_NE(*woke, std::this_thread::get_id()); // on the bus thread
    logind.barrier(subscriber);
    EXPECT_EQ(wakes.size(), 0U) << "one wake per signal";

    // Anybody else sending logind's signal is not heard.
    BusClient impostor(bus->address());
    impostor.prepareForSleep(false);
    // The impostor has to ping for itself: D-Bus keeps the order of messages from one sender, not
    // between two.
    impostor.barrier(subscriber);
    EXPECT_EQ(wakes.size(), 0U);

    events->removeWakeObserver(token);
    logind.prepareForSleep(false);
    // The answered ping also shows that the connection is still up, so the silence comes from
    // removing the observer.
    logind.barrier(subscriber);
    EXPECT_EQ(wakes.size(), 0U);
}

TEST_F(SystemEventsLogind, ChecksTheClocksWhereLogindDoesNotAnswer)
{
    auto& bus = bus_;
    BusClient logind(bus->address());
    {
        // No bus at the address, and a bus without logind: once the bus thread has given up,
        // the clock check is still what watches.
        const test::LogCapture capture(LogLevel::info);
        // Both objects in this block share the scheduler and stay alive together, so the pending
        // count goes from 1 to 2.
        const auto scheduler = fakeScheduler();
        const auto missing = eventsOn(bus->missingSocketAddress(), scheduler);
        EXPECT_TRUE(test::eventually([&] { return capture.contains({"no system bus"}); }));
        EXPECT_EQ(missing->source(), LinuxSystemEvents::Source::clockCheck);
        EXPECT_EQ(scheduler->pendingCount(), 1U);

        const auto before = logind.otherClients();
        const auto withoutLogind = eventsOn(bus->address(), scheduler);
        // Waiting for the log line first matters: before the object has connected, the list of
        // clients would equal the earlier one as well.
        EXPECT_TRUE(test::eventually([&] { return capture.contains({"logind is not on the system bus"}); }));
        EXPECT_TRUE(test::eventually([&] { return logind.otherClients() == before; })) << "it left the bus";
        EXPECT_EQ(withoutLogind->source(), LinuxSystemEvents::Source::clockCheck);
        EXPECT_EQ(scheduler->pendingCount(), 2U);
    }

    // The bus going away later.
    logind.takeLogindName();
    // A new scheduler counts from zero, so the single task expected at the end can only belong to
    // this object.
    const auto scheduler = fakeScheduler();
    const auto events = eventsOn(bus->address(), scheduler);
    ASSERT_TRUE(usesLogind(*events));
    bus->stop();
    EXPECT_TRUE(test::eventually([&] { return events->source() == LinuxSystemEvents::Source::clockCheck; }));
    EXPECT_EQ(scheduler->pendingCount(), 1U) << "the clock check is back";
}

} // namespace
} // namespace zr
