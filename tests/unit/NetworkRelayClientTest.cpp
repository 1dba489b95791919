/*
 * Runs relay clients over real sockets against a relay server inside the test process, and checks
 * registration, heartbeats, reconnects, tunnels and the handling of bad input. Two kinds of time
 * meet here: bytes travel in real time, while the clients' timers follow a fake clock that moves
 * only when a test advances it. A test therefore waits on an event queue or polls until the
 * network has done its part, then advances the clock to make a timer fall due. Status values pass
 * through a manually pumped main queue, so they are read only after that queue has run. The
 * fixture owns the server, the clocks and the devices, and stops each client before any of them
 * goes away.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <numeric>
#include <set>

#include "Network/RelayClient.h"
#include "Network/TransportError.h"
#include "Support/Scheduler.h"
#include "Support/Text.h"
#include "support/FakeSystemEvents.h"
#include "support/LogCapture.h"
#include "support/RelayTestServer.h"
#include "support/Sync.h"
#include "support/TempDir.h"
#include "support/TestTls.h"
#include "support/TransportChecks.h"

namespace zr {
namespace {

using namespace std::chrono_literals;
using test::RelayCarrier;
using test::RelayTestServer;

// The test framework appends this text to the name of each parameterized test, so every carrier
// needs its own result made of letters and digits; two equal names would be rejected.
std::string carrierName(const ::testing::TestParamInfo<RelayCarrier>& info)
{
    switch (info.param) {
    case RelayCarrier::tcp:
        return "tcp";
    case RelayCarrier::tls:
        return "tls";
    case RelayCarrier::ws:
        return "ws";
    case RelayCarrier::wss:
        return "wss";
    }
    // Reached only by a value outside the enumerators above; the switch has no default, so a
    // compiler can warn when a new carrier is not handled.
    return "unknown";
}

using test::pattern;

using test::frameBytes;

// Wraps text as a control frame whose length field is taken from the text itself, so `{}` is sent
// with length 2. The text is not checked, which lets tests send broken JSON inside a correct
// frame; a test that needs a wrong length or kind calls frameBytes directly.
Bytes controlBytes(std::string_view json)
{
    return frameBytes(rawValue(WireFrameKind::relayControl), static_cast<std::uint32_t>(json.size()), asBytes(json));
}

// The failure text of a result, or "success".
template <class Result> std::string outcome(const Result& result)
{
    // The lookup yields null when the variant holds something other than an Error, so one template
    // serves both tunnel requests and tunnel joins.
    if (const auto* error = std::get_if<Error>(&result)) {
        return error->description();
    }
    return "success";
}

// How a join ended, in a form the tests' queues hold.
struct Joined {
    std::string text; // "success" or the failure's text
    // Null whenever the join failed.
    std::shared_ptr<SessionTransport> transport;
};

// Copies the shared pointer out of the callback's argument, so the transport stays alive after the
// callback has returned and until the test drops it.
Joined joined(const RelayClient::OpenTunnelResult& result)
{
    const auto* transport = std::get_if<std::shared_ptr<SessionTransport>>(&result);
    return {outcome(result), transport != nullptr ? *transport : nullptr};
}

// One device: a relay client with settings the test changes.
struct Device {
    std::string deviceID;
    std::shared_ptr<RelayClient> client;
    // Guards `settings`, which the client reads through its callback, possibly on another thread,
    // while the test replaces them.
    mutable std::mutex mutex;
    RelaySettings settings;
    // Filled by the handler that makeDevice() installs, in the order in which the client reports
    // the tunnels.
    test::EventQueue<RelayControlPacket::TunnelGrant> incoming;

    // Only stores the value. Nothing tells the client about it, so the change counts from the next
    // time the client asks for its settings.
    void set(RelaySettings value)
    {
        std::lock_guard lock(mutex);
        settings = std::move(value);
    }
};

// The shared setting for all tests here. Derived fixtures add carrier parameters or tunnel
// helpers, and the test body decides when a device starts and when time moves.
class RelayClientTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { certificates = std::make_unique<test::TestCertificates>("IP:127.0.0.1"); }
    static void TearDownTestSuite() { certificates.reset(); }

    // A destructor body runs before the members are destroyed, so the clients are stopped while
    // the server, pool, scheduler and queues they use still exist.
    ~RelayClientTest() override
    {
        for (const auto& device : devices) {
            device->client->stop();
        }
    }

    // Creates a client without starting it, so a test can still change the settings first. The
    // returned reference stays valid when more devices are added, because the vector holds shared
    // pointers and the Device itself does not move.
    Device& makeDevice(RelayCarrier carrier, std::string deviceID, std::string alias = "")
    {
        auto device = std::make_shared<Device>();
        device->deviceID = std::move(deviceID);
        auto settings = server.settings(carrier);
        settings.deviceDisplayName = "Desk of " + device->deviceID;
        settings.hostAlias = std::move(alias);
        device->set(settings);
        // The callbacks hold the device weakly. The device owns the client and the client keeps
        // the callbacks, so a strong pointer in them would form a cycle and neither would ever be
        // freed.
        const std::weak_ptr<Device> weak = device;
        device->client = RelayClient::create({
            .mainQueue = mainQueue,
            .settings =
                [weak] {
                    auto self = weak.lock();
                    if (!self) {
                        return RelaySettings{};
                    }
                    std::lock_guard lock(self->mutex);
                    // The copy for the return value is made while the lock is still held, so a
                    // concurrent set() cannot be seen half done.
                    return self->settings;
                },
            .identity =
                [id = device->deviceID] {
                    // A fixed key text, the same for every device; the registration test expects
                    // to find it unchanged in the packet.
                    return RelayDeviceIdentity{id, "S0VZLQ=="};
                },
            .systemEvents = systemEvents,
            .clock = clock,
            .scheduler = scheduler,
            .osRelease = osRelease,
            .pool = &pool,
        });
        device->client->setOnIncomingRelayTunnel([weak](const std::string& tunnelID, const std::string& token) {
            if (auto self = weak.lock()) {
                self->incoming.push({tunnelID, token});
            }
        });
        devices.push_back(device);
        return *device;
    }

    // Moves fake time on and waits until every device's relay queue ran what fell due.
    void advance(Duration by)
    {
        // What a relay queue is doing now (a close scheduling its reconnect) comes first.
        for (const auto& device : devices) {
            // An empty task run synchronously works as a barrier: when it returns, the work queued
            // ahead of it is done. It says nothing about bytes still on their way through a
            // socket, so tests go on to pop a queue or poll after advancing.
            runSync(*device->client->queue(), [] {});
        }
        scheduler->advance(by);
        for (const auto& device : devices) {
            // Due timers may only hand work to the relay queue, so a second barrier is needed
            // before a test looks at the result.
            runSync(*device->client->queue(), [] {});
        }
    }

    // A wake from sleep, once every relay queue has taken it in.
    void wake()
    {
        // The observers may pass the wake on to their queues; without the barriers below, a
        // following advance() could move the clock before the client has scheduled its reaction.
        systemEvents->wake();
        for (const auto& device : devices) {
            runSync(*device->client->queue(), [] {});
        }
    }

    // The next packet the relay read with this action; others are skipped.
    std::optional<RelayTestServer::Received> nextPacket(std::string_view action)
    {
        // Skipped packets are gone for good, so a test that wants several actions must ask for
        // them in the order they arrive. An empty pop means that nothing came in time, and ends
        // the search.
        while (auto received = server.packets.pop()) {
            if (received->packet.action == action) {
                return received;
            }
        }
        return std::nullopt;
    }

    // Starts a device and waits until the relay has its registration and the client knows
    // it is connected.
    std::optional<RelayTestServer::Received> connect(Device& device)
    {
        device.client->start();
        auto registration = nextPacket(RelayControlPacket::registerAction);
        // An ASSERT cannot be used in a function that returns a value, so failures are recorded
        // here and callers assert on the returned optional to stop the test.
        EXPECT_TRUE(registration) << "no registration reached the relay";
        // The relay can read the registration before the client has updated its own state, so the
        // state is polled rather than checked once.
        EXPECT_TRUE(test::eventually([&] { return device.client->isControlConnected(); }));
        mainQueue->runPending();
        return registration;
    }

    // Skips connection events until this one; false when it never comes.
    bool waitForEvent(const std::string& event)
    {
        // Events are consumed as they are compared, including the ones that do not match; an event
        // already passed over cannot be found by a later call.
        while (auto next = server.connections.pop()) {
            if (*next == event) {
                return true;
            }
        }
        return false;
    }

    // What the status reads while connected over `carrier`.
    std::string connectedStatus(RelayCarrier carrier) const
    {
        const bool webSocket = carrier == RelayCarrier::ws || carrier == RelayCarrier::wss;
        return webSocket ? "127.0.0.1" : "127.0.0.1:" + std::to_string(server.port(carrier));
    }

    // Whether the published status comes to read `text` (it follows the client's own state).
    bool statusBecomes(Device& device, const std::string& text)
    {
        // Each poll goes through status(), which pumps the main queue, so an update posted between
        // two polls is picked up by the next one.
        return test::eventually([&] { return status(device) == text; });
    }

    // Published values change only when the main queue runs; without the pump this would return
    // the text from before the latest update.
    std::string status(Device& device)
    {
        mainQueue->runPending();
        return device.client->relayStatusText().value();
    }

    inline static std::unique_ptr<test::TestCertificates> certificates;
    // Members are built in the order written and destroyed in reverse. The trust store needs the
    // certificates, the file path needs the folder, the scheduler needs the clock, and `devices`
    // comes last so that the clients go before everything they were given.
    test::ScopedTrustStore trust{certificates->caFile()};
    test::TempDir folder;
    // A path inside the temporary folder keeps the reported system name independent of the machine
    // running the tests. The file exists only in a test that writes it.
    std::filesystem::path osRelease = folder / "os-release";
    IoPool pool{2};
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    std::shared_ptr<FakeScheduler> scheduler = std::make_shared<FakeScheduler>(clock);
    std::shared_ptr<ManualMainQueue> mainQueue = std::make_shared<ManualMainQueue>();
    std::shared_ptr<test::FakeSystemEvents> systemEvents = std::make_shared<test::FakeSystemEvents>();
    RelayTestServer server{{.certFile = certificates->serverCertFile(), .keyFile = certificates->serverKeyFile()}};
    std::vector<std::shared_ptr<Device>> devices;
};

// Joins the common fixture with a carrier parameter, so each TEST_P below runs once for every
// carrier listed in the instantiation.
class RelayClientCarrierTest : public RelayClientTest, public ::testing::WithParamInterface<RelayCarrier> { };

INSTANTIATE_TEST_SUITE_P(Carriers, RelayClientCarrierTest,
    ::testing::Values(RelayCarrier::tcp, RelayCarrier::tls, RelayCarrier::ws, RelayCarrier::wss), carrierName);

TEST(RelayClientCarrier, WebSocketUrlFollowsTheRelaySetting)
{
    const struct {
        std::string setting;
        std::optional<std::string> url; // host:port and target, or nothing for TCP
    } cases[] = {
        {"https://relay.example.com", "wss relay.example.com:443 /ws"},
        {"http://relay.example.com", "ws relay.example.com:80 /ws"},
        {"  wss://relay.example.com/ws \n", "wss relay.example.com:443 /ws"},
        {"ws://relay.example.com:8080/", "ws relay.example.com:8080 /ws"},
        {"wss://relay.example.com/relay", "wss relay.example.com:443 /relay/ws"},
        {"https://relay.example.com/a?b=c", "wss relay.example.com:443 /a?b=c/ws"},
        {"relay.example.com", std::nullopt},
        {"HTTPS://relay.example.com", std::nullopt},
        {"Wss://relay.example.com", std::nullopt},
        {"ftp://relay.example.com", std::nullopt},
        {"wss://", "wss ws:443 /"}, // "ws" is taken for the host, as the rules say
        {"wss://relay example.com", std::nullopt},
    };
    for (const auto& item : cases) {
        // The expected rows show the rules: http and https become ws and wss with default ports 80
        // and 443, surrounding blanks are trimmed, and "/ws" is appended unless the path already
        // ends in it. The append ignores queries, so "/a?b=c" becomes "/a?b=c/ws". Schemes are
        // matched in lower case only, and a setting without a known scheme gives no URL.
        const auto url = resolvedWebSocketURL(item.setting);
        std::optional<std::string> seen;
        // Folding the four parts into one string lets a single comparison cover them, and leaves
        // `seen` empty when there is no URL, which matches the rows that expect none.
        if (url) {
            seen = std::string(url->secure ? "wss " : "ws ") + url->host + ":" + std::to_string(url->port) + " "
                + url->target;
        }
        EXPECT_EQ(seen, item.url) << item.setting;
    }
}

TEST_P(RelayClientCarrierTest, RegistersWithEveryFieldAndPublishesTheConnection)
{
    {
        // The temporary stream is destroyed at the semicolon, which flushes and closes the file
        // before any client can read it.
        std::ofstream(osRelease) << "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n";
    }
    // The alias is given with blanks and capitals on purpose of the check below: "  My-Desk \t"
    // must reach the relay as "my-desk".
    auto& device = makeDevice(GetParam(), "ZR-HOST-0001", "  My-Desk \t");
    EXPECT_TRUE(statusBecomes(device, "Offline"));
    EXPECT_FALSE(device.client->isConnectedToRelay().value());

    const auto registration = connect(device);
    ASSERT_TRUE(registration);
    EXPECT_EQ(registration->carrier, GetParam());
    // The text joins PRETTY_NAME, not NAME, with the running kernel's release; the kernel part is
    // read at run time since it differs between machines.
    const std::string expectedOs = "Debian GNU/Linux 12 (bookworm), Linux " + kernelRelease().value_or("?");
    // Comparing the encoded text of whole packets also catches a field that is present but should
    // have been left out, which separate field checks would miss.
    EXPECT_EQ(json::encodeText(registration->packet),
        json::encodeText(RelayControlPacket{
            .action = "register",
            .deviceID = "ZR-HOST-0001",
            .deviceName = "Desk of ZR-HOST-0001",
            .hostAlias = "my-desk",
            .osVersion = expectedOs,
            .publicKeyBase64 = "S0VZLQ==",
        }));
    EXPECT_TRUE(statusBecomes(device, connectedStatus(GetParam())));
    EXPECT_TRUE(device.client->isConnectedToRelay().value()); // set before the text
}

TEST_P(RelayClientCarrierTest, HeartbeatsOnTimeAndDropsASilentRelay)
{
    // Set before connecting, so that nothing the relay says can count as a sign of life and the
    // silence is measured from the opening of the connection.
    server.setSilent(true);
    auto& device = makeDevice(GetParam(), "ZR-BEAT-0001");
    test::LogCapture logs;
    ASSERT_TRUE(connect(device));

    advance(9900ms);
    advance(100ms); // 10 s after the open
    const auto first = nextPacket(RelayControlPacket::heartbeatAction);
    ASSERT_TRUE(first);
    EXPECT_EQ(json::encodeText(first->packet), R"({"action":"heartbeat","deviceID":"ZR-BEAT-0001"})");
    // After 22 s of silence the client is still under its 28 s limit, so it sends another
    // heartbeat and stays connected.
    advance(12s); // 22 s
    ASSERT_TRUE(nextPacket(RelayControlPacket::heartbeatAction));
    EXPECT_TRUE(device.client->isControlConnected());

    advance(12s); // 34 s: more than 28 s without a word from the relay
    EXPECT_TRUE(test::eventually([&] { return !device.client->isControlConnected(); }));
    EXPECT_TRUE(statusBecomes(device, "Offline"));
    EXPECT_TRUE(test::eventually([&] {
        return logs.contains({"control connection closed", "Connection failed: Heartbeat timeout"});
    }));
    // The step to 34 s closes the connection without sending one more heartbeat first, so the
    // queue is empty once the two earlier beats have been taken out.
    EXPECT_EQ(server.packets.size(), 0U);

    // The close happened at 34 s, so the retry is due at 39 s: at 38.9 s nothing may have been
    // sent, and the last 100 ms bring the registration.
    advance(4900ms);
    EXPECT_EQ(server.packets.size(), 0U);
    advance(100ms); // 5 s after the close: a new connection, a new registration
    ASSERT_TRUE(nextPacket(RelayControlPacket::registerAction));
}

TEST_P(RelayClientCarrierTest, AnyPacketFromTheRelayPostponesTheTimeout)
{
    server.setSilent(true);
    auto& device = makeDevice(GetParam(), "ZR-LIVE-0001");
    ASSERT_TRUE(connect(device));
    advance(10s);
    advance(12s); // 22 s
    // An action nobody knows, then an announcement the test can see arrive: from now on the
    // relay counts as heard at 22 s.
    ASSERT_TRUE(server.sendToControl(device.deviceID, controlBytes(R"({"action":"news","online":false})")));
    ASSERT_TRUE(server.sendToControl(
        device.deviceID, controlBytes(R"({"action":"incoming_tunnel","tunnelID":"T-1","sessionToken":"S-1"})")));
    // Packets on one connection arrive in order, so seeing this announcement proves that the
    // unknown action sent before it was read as well, and did not end the connection.
    ASSERT_EQ(device.incoming.pop(), (RelayControlPacket::TunnelGrant{"T-1", "S-1"}));
    // Takes out the heartbeats of 10 s and 22 s, so that the next two popped must be those of 34 s
    // and 46 s.
    for (int beat = 0; beat < 2; ++beat) {
        ASSERT_TRUE(nextPacket(RelayControlPacket::heartbeatAction));
    }
    advance(12s); // 34 s: 12 s of silence
    // Counted from the opening, 46 s would be far past the limit; counted from the packets at 22 s
    // it is 24 s, below 28 s. The connection survives only if received packets restart the count.
    advance(12s); // 46 s: 24 s
    for (int beat = 0; beat < 2; ++beat) {
        ASSERT_TRUE(nextPacket(RelayControlPacket::heartbeatAction));
    }
    EXPECT_TRUE(device.client->isControlConnected());
    advance(12s); // 58 s: 36 s
    EXPECT_TRUE(test::eventually([&] { return !device.client->isControlConnected(); }));
    EXPECT_TRUE(statusBecomes(device, "Offline"));
}

TEST_P(RelayClientCarrierTest, ReconnectsFiveSecondsAfterADrop)
{
    auto& device = makeDevice(GetParam(), "ZR-DROP-0001");
    ASSERT_TRUE(connect(device));
    server.dropControl("ZR-DROP-0001");
    ASSERT_TRUE(test::eventually([&] { return !device.client->isControlConnected(); }));
    EXPECT_TRUE(statusBecomes(device, "Offline"));
    EXPECT_FALSE(device.client->isConnectedToRelay().value());

    advance(4900ms);
    // The registration was taken out by connect() and no heartbeat is due yet, so an empty queue
    // shows that no retry has started after 4.9 s.
    EXPECT_EQ(server.packets.size(), 0U);
    advance(100ms);
    ASSERT_TRUE(connect(device));
    EXPECT_TRUE(statusBecomes(device, connectedStatus(GetParam())));
}

TEST_P(RelayClientCarrierTest, EachWakeOpensAFreshConnectionTwoSecondsLater)
{
    auto& device = makeDevice(GetParam(), "ZR-WAKE-0001");
    const auto first = connect(device);
    ASSERT_TRUE(first);

    // The wakes come at 0 s and 1 s, so fresh connections are due at 2 s and 3 s. The second wake
    // does not cancel the first one's reconnect, and both must be seen.
    wake();
    advance(1s);
    wake();
    advance(1s); // 2 s after the first wake
    const auto second = nextPacket(RelayControlPacket::registerAction);
    ASSERT_TRUE(second);
    // Connection numbers are compared because a second registration alone could also have been
    // sent over the old connection.
    EXPECT_NE(second->connection, first->connection);
    advance(1s); // 2 s after the second: that one replaces it
    const auto third = nextPacket(RelayControlPacket::registerAction);
    ASSERT_TRUE(third);
    EXPECT_NE(third->connection, second->connection);

    // The replaced connections are closed by the client; the last one stays.
    std::set<std::string> closes{
        "closed " + std::to_string(first->connection), "closed " + std::to_string(second->connection)};
    while (!closes.empty()) {
        const auto event = server.connections.pop();
        ASSERT_TRUE(event) << "a replaced connection stayed open: " << *closes.begin();
        // Erasing a text that is not in the set does nothing, so "open" events pass through
        // harmlessly and only the two awaited closes shrink it.
        closes.erase(*event); // in whichever order they end
    }
    ASSERT_TRUE(test::eventually([&] { return device.client->isControlConnected(); }));
    device.client->stop();
    // Once stopped, the client no longer listens for system events, so the wake that follows has
    // nobody to reach and 10 s later there is still no packet.
    EXPECT_EQ(systemEvents->observerCount(), 0U);
    wake();
    advance(10s);
    EXPECT_EQ(server.packets.size(), 0U);
}

TEST_P(RelayClientCarrierTest, StopDisconnectsAndNothingReconnects)
{
    auto& device = makeDevice(GetParam(), "ZR-STOP-0001");
    ASSERT_TRUE(connect(device));
    device.client->stop();
    EXPECT_FALSE(device.client->isControlConnected());
    // A deliberate stop reads "Disconnected", while a lost connection reads "Offline"; the text
    // must not change again while time passes.
    EXPECT_EQ(status(device), "Disconnected");
    // Long enough to cover the 5 s reconnect, the 10 s heartbeat and the 20 s watchdog several
    // times over, so a timer left behind by stop() would show up as a packet.
    advance(120s);
    EXPECT_EQ(server.packets.size(), 0U);
    EXPECT_EQ(status(device), "Disconnected");
}

TEST_F(RelayClientTest, StartWithTheRelayDisabledConnectsNothing)
{
    for (const auto& settings : {RelaySettings{.relayEnabled = false, .relayHost = "127.0.0.1", .relayPort = 1},
             RelaySettings{.relayEnabled = true, .relayHost = "", .relayPort = 1}}) {
        auto& device = makeDevice(RelayCarrier::tcp, "ZR-OFF-0001");
        // Replaces the settings before start(), since the client asks for them only through the
        // callback.
        device.set(settings);
        device.client->start();
        EXPECT_EQ(status(device), "Relay Disabled");
        // Nothing may be scheduled either, neither a retry nor a watchdog. The scheduler is shared
        // by the devices, so a timer left from the first round would also be seen in the second.
        EXPECT_EQ(scheduler->pendingCount(), 0U);
        device.client->stop();
    }
    EXPECT_EQ(server.connections.size(), 0U);
}

TEST_F(RelayClientTest, StopWinsOverWorkAlreadyQueued)
{
    // Starts and stops in a row from this thread while the relay queue runs the connect
    // that start() queued: once stop() returns nothing may connect.
    auto& device = makeDevice(RelayCarrier::tcp, "ZR-RACE-0001");
    // Many short rounds give the two threads many chances to overlap at different points; a single
    // round could pass by luck of timing.
    for (int round = 0; round < 50; ++round) {
        device.client->start();
        device.client->stop();
    }
    // Lets the connect tasks left in the queue run out before time moves, so that advance() tests
    // what remains after them.
    runSync(*device.client->queue(), [] {});
    advance(60s);
    EXPECT_FALSE(device.client->isControlConnected());
    EXPECT_EQ(status(device), "Disconnected");
    // Connections that were opened before a stop are all closed again.
    std::size_t open = 0;
    // Adds one for an open and takes one off for a close: open, open, closed, closed runs 1, 2, 1,
    // 0. The count is unsigned, so it relies on a connection's open being reported before its
    // close. If no round got as far as connecting, the first pop runs out after 500 ms and the
    // count stays 0.
    while (auto event = server.connections.pop(500ms)) {
        open += event->starts_with("open") ? 1 : 0;
        open -= event->starts_with("closed") ? 1 : 0;
        // Leaves as soon as everything seen is closed and nothing more is queued, instead of
        // waiting out another 500 ms.
        if (open == 0 && server.connections.size() == 0) {
            break;
        }
    }
    EXPECT_EQ(open, 0U);
}

TEST_F(RelayClientTest, WatchdogRetriesAConnectionThatNeverOpens)
{
    server.setStalled(true); // accepted, never answered: TLS never completes
    auto& device = makeDevice(RelayCarrier::tls, "ZR-DOG-0001");
    device.client->start();
    // Waits in real time until the server has accepted the first attempt; only then does advancing
    // the clock age an attempt that is really under way.
    ASSERT_EQ(server.connections.pop(), "stalled");
    advance(19s);
    EXPECT_EQ(server.connections.size(), 0U);
    advance(1s); // the watchdog's first tick: the attempt is 20 s old
    // A second "stalled" event means a new connection was accepted, so the old attempt was given
    // up and not merely reported as failed.
    ASSERT_EQ(server.connections.pop(), "stalled");
    EXPECT_TRUE(statusBecomes(device, "Offline"));

    server.setStalled(false);
    // The second attempt was also accepted while the server stalled, so a further 20 s is allowed
    // for the watchdog to replace it with one that can finish.
    advance(20s);
    ASSERT_TRUE(nextPacket(RelayControlPacket::registerAction));
}

TEST_F(RelayClientTest, InvalidPortConnectsNothing)
{
    auto& device = makeDevice(RelayCarrier::tcp, "ZR-PORT-0001");
    auto settings = server.settings(RelayCarrier::tcp);
    // Overrides only the port, so the refusal can come from nothing else in the settings.
    settings.relayPort = 0;
    device.set(settings);
    device.client->start();
    // Covers several retry and watchdog periods; the port stays wrong, so none of them may reach
    // the server.
    advance(60s);
    EXPECT_TRUE(statusBecomes(device, "Offline"));
    EXPECT_EQ(server.connections.size(), 0U);

    test::EventQueue<std::string> opened;
    // A tunnel join reads the same settings, and reports the bad port through its callback like
    // any other failure. The callback refers to a local queue, which the pop below keeps in scope
    // until the result is in.
    device.client->openRelayTunnel("T-1", "token", RelayControlPacket::hostRole,
        [&](const RelayClient::OpenTunnelResult& result) { opened.push(outcome(result)); });
    EXPECT_EQ(opened.pop(), "Connection failed: Invalid relay port.");
}

struct TunnelFrame {
    WireFrameKind kind{};
    Bytes payload;
    // Compares kind and payload together, so one assertion per frame checks both.
    bool operator==(const TunnelFrame&) const = default;
};

// Both ends of one tunnel, each with its frames recorded once the test asks for them.
struct TunnelEnds {
    std::shared_ptr<SessionTransport> controller;
    std::shared_ptr<SessionTransport> host;
    // Shared rather than plain members because the frame handlers keep their own reference: a
    // frame delivered while this object is being destroyed still finds a live queue.
    std::shared_ptr<test::EventQueue<TunnelFrame>> atController = std::make_shared<test::EventQueue<TunnelFrame>>();
    std::shared_ptr<test::EventQueue<TunnelFrame>> atHost = std::make_shared<test::EventQueue<TunnelFrame>>();

    // Frames that arrived before this call are held by the transport and delivered now, so a test
    // may send first and record later without losing any.
    static void record(SessionTransport& transport, const std::shared_ptr<test::EventQueue<TunnelFrame>>& frames)
    {
        transport.setOnFrame([frames](WireFrameKind kind, Bytes payload) { frames->push({kind, std::move(payload)}); });
    }

    // Closes whatever was opened, also when a test leaves early through a failed assertion. An end
    // is null if its join failed, and may have been closed by the test already, so closing twice
    // must remain allowed.
    ~TunnelEnds()
    {
        for (const auto& end : {controller, host}) {
            if (end) {
                end->close();
            }
        }
    }
};

// Adds the steps of a tunnel to the fixture: request() obtains a grant, open() starts one side's
// join, and openTunnel() chains them for two connected devices.
class RelayTunnelTest : public RelayClientTest {
protected:
    // The grant, or the failure's text.
    std::pair<std::optional<RelayClient::TunnelGrant>, std::string> request(Device& controller, std::string_view target)
    {
        // Turns the callback into a blocking call: the callback pushes the outcome and the pop
        // waits for it. No fake time passes meanwhile, so this suits only requests that the relay
        // or the client answers without a timer.
        test::EventQueue<std::pair<std::optional<RelayClient::TunnelGrant>, std::string>> results;
        controller.client->requestTunnel(target, [&](const RelayClient::TunnelResult& result) {
            const auto* grant = std::get_if<RelayClient::TunnelGrant>(&result);
            results.push({grant != nullptr ? std::optional(*grant) : std::nullopt, outcome(result)});
        });
        auto result = results.pop();
        EXPECT_TRUE(result) << "the request never ended";
        // A request that never ended gives the text "no result", so callers comparing texts get a
        // readable mismatch instead of reading an empty optional.
        return result.value_or(std::pair{std::nullopt, "no result"});
    }

    // Returns at once and leaves the result to a queue. A join succeeds only after the other side
    // has joined too, so waiting here would block the thread that still has to start the second
    // join.
    static std::shared_ptr<test::EventQueue<Joined>> open(
        Device& device, const RelayClient::TunnelGrant& grant, std::string_view role)
    {
        auto results = std::make_shared<test::EventQueue<Joined>>();
        device.client->openRelayTunnel(grant.tunnelID, grant.sessionToken, role,
            [results](const RelayClient::OpenTunnelResult& result) { results->push(joined(result)); });
        return results;
    }

    // The controller asks for the host by its ID (in lower case, with blanks), the host is
    // told, and both join.
    std::unique_ptr<TunnelEnds> openTunnel(Device& controller, Device& host)
    {
        const auto [grant, text] = request(controller, " " + asciiLowercased(host.deviceID) + "\n");
        EXPECT_TRUE(grant) << text;
        if (!grant) {
            return nullptr;
        }
        const auto announced = host.incoming.pop();
        // The host must be told the same tunnel ID and token that the controller received, as the
        // relay pairs the two joins by them.
        EXPECT_EQ(announced, *grant);
        auto hostJoin = open(host, *grant, RelayControlPacket::hostRole);
        auto controllerJoin = open(controller, *grant, RelayControlPacket::controllerRole);
        auto ends = std::make_unique<TunnelEnds>();
        // Both joins are already running here, so the order of waiting does not matter. Each pair
        // carries a pointer to the member to fill, and a failed join leaves that member null.
        for (auto [join, end] : {std::pair{controllerJoin, &ends->controller}, std::pair{hostJoin, &ends->host}}) {
            const auto result = join->pop();
            EXPECT_TRUE(result) << "a join never ended";
            if (result) {
                EXPECT_EQ(result->text, "success");
                *end = result->transport;
            }
        }
        // One joined end is not a usable tunnel. Returning null destroys `ends`, whose destructor
        // closes the side that did open.
        if (!ends->controller || !ends->host) {
            return nullptr;
        }
        return ends;
    }
};

TEST_F(RelayTunnelTest, TwoClientsOnDifferentCarriersExchangeFramesBothWaysInOrder)
{
    // Each pair joins a stream carrier with a WebSocket carrier, in both roles and with and
    // without TLS, so the relay has to carry frames between two different framings.
    const struct {
        RelayCarrier controller;
        RelayCarrier host;
    } pairs[] = {
        {RelayCarrier::tcp, RelayCarrier::ws},
        {RelayCarrier::ws, RelayCarrier::tcp},
        {RelayCarrier::tls, RelayCarrier::wss},
        {RelayCarrier::wss, RelayCarrier::tls},
    };
    int round = 0;
    for (const auto& pair : pairs) {
        ++round;
        SCOPED_TRACE(round);
        // The devices of earlier rounds stay connected until the fixture ends, so each round needs
        // IDs of its own.
        auto& host = makeDevice(pair.host, "ZR-HOST-000" + std::to_string(round));
        auto& controller = makeDevice(pair.controller, "ZR-CTRL-000" + std::to_string(round));
        ASSERT_TRUE(connect(host));
        ASSERT_TRUE(connect(controller));
        const auto ends = openTunnel(controller, host);
        ASSERT_TRUE(ends);

        // Sent at once after the join, before the other end has a handler: held, then
        // handed over in order.
        std::vector<TunnelFrame> toController;
        std::vector<TunnelFrame> toHost;
        const auto kinds = allCases<WireFrameKind>();
        // Sizes are spread by multiplying and wrapping: frame 0 is empty, frame 1 has 7,919 bytes,
        // and frame 13 has 102,947 % 100,000 = 2,947. The seed changes with every frame and
        // differs between the directions, so a lost, swapped or misrouted frame does not match.
        for (std::size_t i = 0; i < 40; ++i) {
            toController.push_back(
                {kinds[i % kinds.size()], pattern((i * 7919) % 100'000, static_cast<std::uint8_t>(i))});
            toHost.push_back(
                {kinds[(i + 3) % kinds.size()], pattern((i * 4099) % 70'000, static_cast<std::uint8_t>(i + 1))});
        }
        // All frames go out in both directions before either side reads, so the two streams have
        // to flow at the same time.
        for (const auto& frame : toController) {
            ends->host->send(frame.kind, frame.payload);
        }
        for (const auto& frame : toHost) {
            ends->controller->send(frame.kind, frame.payload);
        }
        TunnelEnds::record(*ends->controller, ends->atController);
        TunnelEnds::record(*ends->host, ends->atHost);
        for (const auto& expected : toController) {
            ASSERT_EQ(ends->atController->pop(), expected);
        }
        for (const auto& expected : toHost) {
            ASSERT_EQ(ends->atHost->pop(), expected);
        }
        // Exactly one pair, which holds only because each round waits at its end for the previous
        // tunnel to disappear.
        EXPECT_EQ(server.pairedTunnels(), 1U);

        // The control connections stay what they were.
        EXPECT_TRUE(host.client->isControlConnected());
        EXPECT_TRUE(controller.client->isControlConnected());
        // Closing one end is enough to end the pair at the relay. The wait matters, since the
        // relay notices the close a little later.
        ends->controller->close();
        ASSERT_TRUE(test::eventually([&] { return server.pairedTunnels() == 0; }));
    }
}

TEST_F(RelayTunnelTest, CarriesAFrameAtTheSizeLimitFromTcpToWebSocket)
{
    auto& host = makeDevice(RelayCarrier::wss, "ZR-HOST-0016");
    auto& controller = makeDevice(RelayCarrier::tcp, "ZR-CTRL-0016");
    ASSERT_TRUE(connect(host));
    ASSERT_TRUE(connect(controller));
    const auto ends = openTunnel(controller, host);
    ASSERT_TRUE(ends);
    TunnelEnds::record(*ends->host, ends->atHost);
    TunnelEnds::record(*ends->controller, ends->atController);

    // The largest payload the transport allows, sent through both framings, shows that neither
    // side nor the relay counts header bytes against the limit.
    const Bytes largest = pattern(SessionTransport::maxFrameBytes, 9);
    ends->controller->send(WireFrameKind::encryptedPacket, largest);
    const auto received = ends->atHost->pop();
    ASSERT_TRUE(received);
    EXPECT_EQ(received->payload.size(), largest.size());
    // Compared inside EXPECT_TRUE so that a mismatch does not print both payloads in full; the
    // size check above already tells a short frame from a damaged one.
    EXPECT_TRUE(received->payload == largest);
    ends->host->send(WireFrameKind::encryptedPacket, largest);
    const auto back = ends->atController->pop();
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->payload == largest);
}

TEST_F(RelayTunnelTest, TunnelRequestRefusalsCarryTheirTexts)
{
    auto& host = makeDevice(RelayCarrier::tcp, "ZR-HOST-0100", "Lab");
    auto& controller = makeDevice(RelayCarrier::ws, "ZR-CTRL-0100");
    auto& idle = makeDevice(RelayCarrier::tcp, "ZR-IDLE-0100");
    // This device was never started, so the request fails inside the client without a packet to
    // the relay, and the packet queue stays clean for the cases below.
    EXPECT_EQ(request(idle, "ZR-HOST-0100").second, "Connection failed: Relay server not connected.");
    ASSERT_TRUE(connect(host));
    ASSERT_TRUE(connect(controller));

    const struct {
        RelayTestServer::ConnectAnswer answer;
        std::string target;
        std::string text;
    } cases[] = {
        {RelayTestServer::ConnectAnswer::refuseWithText, "ZR-HOST-0100",
            "Connection failed: Refused by the test relay"},
        {RelayTestServer::ConnectAnswer::refuseWithoutText, "ZR-HOST-0100", "Connection failed: Target offline"},
        {RelayTestServer::ConnectAnswer::omitToken, "ZR-HOST-0100",
            "Connection failed: Relay omitted tunnel credentials."},
        {RelayTestServer::ConnectAnswer::grant, "ZR-NONE-0100",
            "Connection failed: Device is not registered with this relay"},
        {RelayTestServer::ConnectAnswer::grant, " lab ", "success"}, // the alias, in any case
    };
    for (const auto& item : cases) {
        // The answer mode decides how the relay replies. A refusal without text falls back to
        // "Target offline", and a reply without a token counts as a failure. With `grant`, the
        // relay still refuses a target that nobody registered.
        server.setConnectAnswer(item.answer);
        EXPECT_EQ(request(controller, item.target).second, item.text) << item.target;
        // The relay read this packet before answering, so it is already queued here. Taking it out
        // in each round keeps the next round from comparing an old request.
        const auto sent = nextPacket(RelayControlPacket::requestConnectAction);
        ASSERT_TRUE(sent);
        EXPECT_EQ(json::encodeText(sent->packet),
            json::encodeText(RelayControlPacket::requestConnect("ZR-CTRL-0100", item.target)));
    }
}

TEST_F(RelayTunnelTest, RequestsEndByTheirOwnTimeLimitAndNewerRequestsReplaceOlderOnes)
{
    auto& host = makeDevice(RelayCarrier::tcp, "ZR-HOST-0200");
    auto& controller = makeDevice(RelayCarrier::tcp, "ZR-CTRL-0200");
    ASSERT_TRUE(connect(host));
    ASSERT_TRUE(connect(controller));
    server.holdAnswers(true); // answers come late, when the test says

    test::EventQueue<std::string> first;
    test::EventQueue<std::string> second;
    controller.client->requestTunnel("zr-host-0200", [&](auto result) { first.push(outcome(result)); });
    advance(4s);
    // The target is spelled differently from the first request, yet it must count as the same
    // device; otherwise both requests would wait side by side.
    controller.client->requestTunnel(" ZR-HOST-0200 ", [&](auto result) { second.push(outcome(result)); });
    EXPECT_EQ(first.pop(), "Connection failed: Replaced by a newer tunnel request for the same device.");
    // The first request began at 0 s and the second at 4 s, each with 8 s to live. This step
    // reaches 8 s, where a timer left from the first would fire, and the next reaches 11.9 s, just
    // short of the second's own limit.
    advance(4s); // the first request's limit: it must not end the second
    advance(3900ms);
    EXPECT_EQ(second.size(), 0U);
    // Waits until the relay has read both requests, so that releasing the answers cannot happen
    // before there are two to release.
    for (int sent = 0; sent < 2; ++sent) {
        ASSERT_TRUE(nextPacket(RelayControlPacket::requestConnectAction)); // its answer is held
    }
    server.releaseAnswers(); // one answer per request; the first one found ends the second
    EXPECT_EQ(second.pop(), "success");

    test::EventQueue<std::string> late;
    controller.client->requestTunnel("ZR-LATE-0200", [&](auto result) { late.push(outcome(result)); });
    // The relay must hold this request before time runs out; only then is there a late answer to
    // release afterwards.
    ASSERT_TRUE(nextPacket(RelayControlPacket::requestConnectAction));
    advance(7900ms);
    EXPECT_EQ(late.size(), 0U);
    advance(100ms);
    EXPECT_EQ(late.pop(), "Connection failed: Relay rendezvous timed out.");
    server.releaseAnswers(); // an answer after the time-out is ignored
    // The empty result after a short real wait shows that the callback is not called a second
    // time.
    EXPECT_EQ(late.pop(200ms), std::nullopt);
    EXPECT_TRUE(controller.client->isControlConnected());
}

TEST_F(RelayTunnelTest, FramesBeforeTheTunnelIsReadyAreDropped)
{
    int round = 0;
    for (const auto carrier : {RelayCarrier::tls, RelayCarrier::ws}) {
        SCOPED_TRACE(++round);
        auto& host = makeDevice(carrier, "ZR-EARLY-00" + std::to_string(round));
        auto& controller = makeDevice(RelayCarrier::tcp, "ZR-EARLY-10" + std::to_string(round));
        ASSERT_TRUE(connect(host));
        ASSERT_TRUE(connect(controller));
        const auto [grant, text] = request(controller, host.deviceID);
        ASSERT_TRUE(grant) << text;
        // Takes the announcement out of the queue; its content is the grant that request() already
        // returned.
        ASSERT_TRUE(host.incoming.pop());

        // The host's join is read and waits for the controller; the relay slips a session
        // frame and an unrelated packet in ahead of "tunnel_ready".
        const auto hostJoin = open(host, *grant, RelayControlPacket::hostRole);
        // Gives the number of the connection the host joined on, which is where the early frames
        // have to be put, and proves that the join has reached the relay.
        const auto joining = nextPacket(RelayControlPacket::joinTunnelAction);
        ASSERT_TRUE(joining);
        const auto early = asBytes(std::string_view("early"));
        ASSERT_TRUE(server.sendToConnection(joining->connection,
            frameBytes(rawValue(WireFrameKind::handshakeHello), static_cast<std::uint32_t>(early.size()), early)));
        ASSERT_TRUE(server.sendToConnection(joining->connection, controlBytes(R"({"action":"registered","ok":true})")));
        // Started only after both early frames were sent. The relay cannot report the tunnel ready
        // without this second join, so the early frames are certain to come first.
        const auto controllerJoin = open(controller, *grant, RelayControlPacket::controllerRole);
        TunnelEnds ends;
        for (auto [join, end] : {std::pair{hostJoin, &ends.host}, std::pair{controllerJoin, &ends.controller}}) {
            const auto result = join->pop();
            ASSERT_TRUE(result);
            ASSERT_EQ(result->text, "success");
            *end = result->transport;
        }

        // Has the same kind as the early frame and a different payload, so if the early frame had
        // been held instead of dropped, the first pop would return "early" and fail the
        // comparison.
        const TunnelFrame after{WireFrameKind::handshakeHello, toBytes(std::string_view("after"))};
        ends.controller->send(after.kind, after.payload);
        TunnelEnds::record(*ends.host, ends.atHost);
        EXPECT_EQ(ends.atHost->pop(), after);
    }
}

TEST_F(RelayTunnelTest, JoinRefusalsTimeOutsAndDropsFailTheJoin)
{
    // A made-up grant is enough because the relay's join answer is set by the test. The devices
    // are not started either: a join opens its own connection and needs no control connection.
    const RelayClient::TunnelGrant grant{"T-77", "token-77"};
    const struct {
        RelayTestServer::JoinAnswer answer;
        RelayCarrier carrier;
        std::string text;
    } cases[] = {
        {RelayTestServer::JoinAnswer::refuseWithText, RelayCarrier::tcp,
            "Connection failed: Refused by the test relay"},
        {RelayTestServer::JoinAnswer::refuseWithoutText, RelayCarrier::wss, "Connection failed: Tunnel join failed"},
        {RelayTestServer::JoinAnswer::never, RelayCarrier::tls, "Connection failed: Relay tunnel join timed out."},
        {RelayTestServer::JoinAnswer::never, RelayCarrier::ws, "Connection failed: Relay tunnel join timed out."},
    };
    int round = 0;
    for (const auto& item : cases) {
        auto& device = makeDevice(item.carrier, "ZR-JOIN-000" + std::to_string(++round));
        SCOPED_TRACE(round);
        // Must be set before the join is opened, or the relay could answer in the previous case's
        // mode.
        server.setJoinAnswer(item.answer);
        const auto join = open(device, grant, RelayControlPacket::controllerRole);
        const auto sent = nextPacket(RelayControlPacket::joinTunnelAction);
        ASSERT_TRUE(sent);
        EXPECT_EQ(json::encodeText(sent->packet),
            json::encodeText(RelayControlPacket::joinTunnel(device.deviceID, "T-77", "token-77", "controller")));
        // The limit is 15 s: at 14.9 s the join still waits, and the last 100 ms end it. The other
        // cases end by the relay's answer, without any fake time.
        if (item.answer == RelayTestServer::JoinAnswer::never) {
            advance(14900ms);
            EXPECT_EQ(join->size(), 0U);
            advance(100ms);
        }
        EXPECT_EQ(join->pop().value_or(Joined{"no result", nullptr}).text, item.text);
        // The joining connection is closed either way.
        EXPECT_TRUE(waitForEvent("closed " + std::to_string(sent->connection)));
    }

    // The relay going away in the middle of a join.
    server.setJoinAnswer(RelayTestServer::JoinAnswer::never);
    for (const auto carrier : {RelayCarrier::tcp, RelayCarrier::ws}) {
        auto& device = makeDevice(carrier, "ZR-JOIN-010" + std::to_string(++round));
        const auto join = open(device, grant, RelayControlPacket::hostRole);
        // Makes sure the join is under way, so the drop hits a waiting join and not an attempt to
        // connect.
        ASSERT_TRUE(nextPacket(RelayControlPacket::joinTunnelAction));
        server.dropAll();
        const auto result = join->pop();
        ASSERT_TRUE(result);
        // Only the failure itself is checked here, not its wording.
        EXPECT_NE(result->text, "success");
        EXPECT_FALSE(result->transport);
    }
}

TEST_F(RelayTunnelTest, TunnelJoinsInFlightAreBounded)
{
    // A relay that announces tunnels and never lets a join finish holds at most
    // maxJoinsInFlight connections; one more fails at once, and a join that ends makes room.
    auto& device = makeDevice(RelayCarrier::tcp, "ZR-JOIN-0200");
    server.setJoinAnswer(RelayTestServer::JoinAnswer::never);
    std::vector<std::shared_ptr<test::EventQueue<Joined>>> joins;
    for (std::size_t index = 0; index < RelayClient::maxJoinsInFlight; ++index) {
        joins.push_back(open(device, {"T-" + std::to_string(index), "token"}, RelayControlPacket::hostRole));
        // Waiting for each packet shows that every join up to the limit really holds a connection
        // when the next one is tried.
        ASSERT_TRUE(nextPacket(RelayControlPacket::joinTunnelAction));
    }
    const auto refused = open(device, {"T-over", "token"}, RelayControlPacket::hostRole);
    EXPECT_EQ(refused->pop().value_or(Joined{"no result", nullptr}).text,
        "Connection failed: Too many relay tunnel joins in progress.");
    // Refusing the extra join must not end or disturb those already waiting.
    for (const auto& join : joins) {
        EXPECT_EQ(join->size(), 0U);
    }
    // No fake time passed while the joins were opened, so one step of the full limit ends all of
    // them together.
    advance(RelayClient::joinTimeout);
    for (const auto& join : joins) {
        EXPECT_EQ(
            join->pop().value_or(Joined{"no result", nullptr}).text, "Connection failed: Relay tunnel join timed out.");
    }
    server.setJoinAnswer(RelayTestServer::JoinAnswer::refuseWithText);
    // The relay now refuses at once. Seeing its refusal, and not the "too many" text, shows that
    // this join was let through to the relay and that the timed-out joins gave back their places.
    const auto later = open(device, {"T-later", "token"}, RelayControlPacket::hostRole);
    EXPECT_EQ(later->pop().value_or(Joined{"no result", nullptr}).text, "Connection failed: Refused by the test relay");
}

TEST_P(RelayClientCarrierTest, BadInputFromTheRelayNeverBreaksTheClient)
{
    auto& device = makeDevice(GetParam(), "ZR-BAD-0001");
    ASSERT_TRUE(connect(device));
    const bool webSocket = GetParam() == RelayCarrier::ws || GetParam() == RelayCarrier::wss;
    // Keeps a request waiting while the bad packets arrive, so any of them wrongly taken for an
    // answer would end it early and be noticed.
    server.holdAnswers(true);
    test::EventQueue<std::string> waiting;
    device.client->requestTunnel("ZR-NOBODY", [&](auto result) { waiting.push(outcome(result)); });
    ASSERT_TRUE(nextPacket(RelayControlPacket::requestConnectAction));

    // Well framed, badly meant: each is ignored and the connection stays.
    const std::string_view unreadable[] = {
        R"({"action":"connect_response","targetDeviceID":"ZR-NOBODY","ok":"yes","tunnelID":"T","sessionToken":"S"})",
        R"({"targetDeviceID":"ZR-NOBODY","ok":true,"tunnelID":"T","sessionToken":"S"})",
        R"({"action":"connect_response","targetDeviceID":"zr-nobody","ok":true,"tunnelID":"T","sessionToken":"S"})",
        R"({"action":"incoming_tunnel","tunnelID":"T"})",
        R"({"action":"tunnel_ready","ok":true})",
        R"({"action":"hello from the future","online":true,"expiresAt":1e300})",
        "not json at all",
        "{\"action\":\"connect_response\"",
        "",
    };
    // The first three resemble a grant for the waiting request but have a text where `ok` should
    // be a boolean, no action, or the ID in lower case. Others lack a token, belong to a join
    // rather than the control connection, carry an unknown action, or are not complete JSON.
    for (const auto json : unreadable) {
        ASSERT_TRUE(server.sendToControl(device.deviceID, controlBytes(json)));
    }
    // A correct session frame in the wrong place: the control connection has no session to give it
    // to.
    const Bytes handshakeFrame
        = frameBytes(rawValue(WireFrameKind::handshakeHello), 2, asBytes(std::string_view("{}")));
    ASSERT_TRUE(server.sendToControl(device.deviceID, handshakeFrame));
    // A WebSocket message has its own boundaries, so a bad frame inside one can be discarded and
    // the next message still be read. The frames here have a cut-off header, an unknown kind, and
    // a length of 9 with a single byte behind it.
    if (webSocket) {
        ASSERT_TRUE(server.sendToControl(device.deviceID, controlBytes(R"({"action":"heartbeat_ack"})"), true));
        ASSERT_TRUE(server.sendToControl(device.deviceID, Bytes{0x20, 0, 0}));
        ASSERT_TRUE(server.sendToControl(device.deviceID, frameBytes(0x05, 1, Bytes{1})));
        ASSERT_TRUE(server.sendToControl(device.deviceID, frameBytes(0x20, 9, Bytes{1})));
    }
    ASSERT_TRUE(server.sendToControl(device.deviceID, controlBytes(R"({"action":"heartbeat_ack"})")));
    // The request was made at fake time 0 and ends at 8 s. Still waiting at 7.9 s and timing out
    // at 8 s shows that none of the packets above answered it.
    advance(7900ms);
    EXPECT_TRUE(device.client->isControlConnected());
    EXPECT_EQ(device.incoming.size(), 0U);
    advance(100ms);
    EXPECT_EQ(waiting.pop(), "Connection failed: Relay rendezvous timed out.");
    server.holdAnswers(false);

    // Broken framing or an oversized frame ends the connection; the client comes back.
    std::vector<Bytes> fatal{frameBytes(0x20, 16'777'300, Bytes(16'777'300, 0x7B))};
    if (!webSocket) {
        // The same frame was ignored over a WebSocket. In a plain byte stream a bad header leaves
        // no way to find where the next frame starts, so the connection has to end.
        fatal.push_back(frameBytes(0x05, 1, Bytes{1}));
        fatal.push_back(Bytes{'G', 'E', 'T', ' ', '/', ' '});
    }
    for (auto& bytes : fatal) {
        ASSERT_TRUE(server.sendToControl(device.deviceID, std::move(bytes)));
        // Each round must see the connection end and come back, because the next bytes need a live
        // control connection to be sent on. Registration alone is not enough to wait for, since
        // the client may mark itself connected a moment later.
        ASSERT_TRUE(test::eventually([&] { return !device.client->isControlConnected(); }));
        advance(5s);
        ASSERT_TRUE(nextPacket(RelayControlPacket::registerAction));
        ASSERT_TRUE(test::eventually([&] { return device.client->isControlConnected(); }));
    }

    // A drop while a request waits: the request still ends by its limit.
    server.holdAnswers(true);
    device.client->requestTunnel("ZR-NOBODY", [&](auto result) { waiting.push(outcome(result)); });
    ASSERT_TRUE(nextPacket(RelayControlPacket::requestConnectAction));
    server.dropControl(device.deviceID);
    ASSERT_TRUE(test::eventually([&] { return !device.client->isControlConnected(); }));
    // The client reconnects after 5 s of this step, but the request is neither ended by the drop
    // nor given a new limit by the reconnect: its 8 s still count from when it was made.
    advance(8s);
    EXPECT_EQ(waiting.pop(), "Connection failed: Relay rendezvous timed out.");
}

} // namespace
} // namespace zr
