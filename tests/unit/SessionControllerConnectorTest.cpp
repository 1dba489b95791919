/*
 * Runs a ControllerConnector against a real loopback socket and checks which calls reach its
 * owner, and in what order. The bench builds the connector with its relay setting off, and the
 * test plays the host by accepting the connection and reading or writing raw frames. Each owner
 * callback worth checking becomes a short string in one queue, which the tests pop in order. The
 * connector's limits run on a fake scheduler, so an answer limit falls due only when a test moves
 * that time on.
 */
#include <gtest/gtest.h>

#include "Security/KeychainStore.h"
#include "Session/ControllerConnector.h"
#include "Storage/UserDefaults.h"
#include "support/Loopback.h"
#include "support/ScriptedController.h"
#include "support/Sync.h"
#include "support/TempDir.h"

namespace zr {
namespace {

using namespace std::chrono_literals;

// The engine's side of the connector: it numbers the attempts and notes what reached it.
class ConnectorOwner final : public ControllerSessionOwner {
public:
    void directAttemptStarting(const std::string& host, std::uint16_t) override { notes.push("direct " + host); }
    std::uint64_t relayAttemptStarting() override { return 0; }
    void relayTunnelOpening() override { }
    // Numbers start at 1, so the first attempt of a bench closes as "closed 1". Each new attempt
    // replaces the one before, and the older number stops being current at once.
    std::uint64_t installAttempt(
        const std::shared_ptr<SessionTransport>& transport, std::optional<std::uint64_t>) override
    {
        std::lock_guard lock(mutex_);
        installed_ = transport.get();
        return ++number_;
    }
    bool isCurrentNumber(std::uint64_t number) const override
    {
        std::lock_guard lock(mutex_);
        return number == number_;
    }
    // Both the number and the transport must match, so a late call that pairs the current number
    // with another connection is turned away.
    bool isCurrentAttempt(std::uint64_t number, const SessionTransport* transport) const override
    {
        std::lock_guard lock(mutex_);
        return number == number_ && transport == installed_;
    }
    void relayAttemptFailed(std::uint64_t, const Error&) override { notes.push("relay failed"); }
    void failConnection(const std::string& message) override { notes.push("fail " + message); }
    void controllerConnectionClosed(std::uint64_t number, bool) override
    {
        notes.push("closed " + std::to_string(number));
    }
    void controllerChallengeAnswered(const VerifiedHost&) override { notes.push("challenge"); }
    void controllerRefused(const std::optional<std::string>& reason) override
    {
        notes.push("refused " + reason.value_or("-"));
    }
    // No session object is built here. The note alone would show that a handshake got as far as
    // starting one, and neither test expects it.
    std::shared_ptr<ActiveSession> startControllerSession(const ControllerSessionStart&) override
    {
        notes.push("session");
        return nullptr;
    }

    test::EventQueue<std::string> notes;

private:
    mutable std::mutex mutex_;
    std::uint64_t number_ = 0;
    // Kept only to compare addresses and never dereferenced, so it does not matter if the
    // transport is gone by then.
    const SessionTransport* installed_ = nullptr;
};

// A connector whose attempts go to a raw peer on loopback, its limits in fake time.
struct ConnectorBench {
    // The members below are already constructed when this body runs, which is why it can use the
    // settings, identity and pool. The relay environment keeps this bench's address and that of
    // its pool, so a bench must stay where it was made.
    ConnectorBench()
    {
        settings->relayEnabled.set(false);
        settings->deviceDisplayName.set("Connector Test");
        RelayClient::Options relay;
        relay.mainQueue = mainQueue;
        relay.settings = [] { return RelaySettings{}; };
        relay.identity = [this] { return RelayDeviceIdentity{identity->deviceID(), identity->publicKeyBase64()}; };
        relay.clock = clock;
        relay.scheduler = scheduler;
        relay.pool = &pool;

        ControllerConnector::Environment environment;
        environment.identity = identity;
        environment.settings = settings;
        environment.deviceStore = std::make_shared<DeviceStore>(keychain, folder.path(), false, clock);
        environment.auditLogger = SecurityAuditLogger::create(mainQueue, std::nullopt, clock);
        environment.relayClient = RelayClient::create(std::move(relay));
        environment.scheduler = scheduler;
        environment.queue = queue;
        environment.pool = &pool;
        environment.osVersion = "Test OS";
        // The tests' steps depend on this value: 9 s leaves the attempt waiting and one more
        // second ends it.
        environment.answerTimeLimit = 10s;
        environment.directQueueLabel = "test.connector.direct";
        environment.owner = owner;
        connector = ControllerConnector::create(std::move(environment));
    }

    // Moves fake time on and lets what fell due on the connector's queue run.
    void advance(Duration by)
    {
        scheduler->advance(by);
        // The empty job goes behind the due work on the same serial queue, so waiting for it means
        // that work has run before the test looks at the notes.
        runSync(*queue, [] {});
    }

    // Declared first because the acceptor and the queue are built from it. Members are destroyed
    // in reverse order, so it also outlives them and the bench's hold on the connector.
    IoPool pool{2};
    test::TempDir folder;
    test::LoopbackAcceptor acceptor{pool};
    std::shared_ptr<ManualMainQueue> mainQueue = std::make_shared<ManualMainQueue>();
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    // Built on the clock declared above, so scheduled work and clock readings share one time.
    // Swapping the two declarations would pass an unset pointer.
    std::shared_ptr<FakeScheduler> scheduler = std::make_shared<FakeScheduler>(clock);
    std::shared_ptr<SerialQueue> queue = SerialQueue::create("test.connector", pool);
    std::shared_ptr<KeychainStore> keychain = std::make_shared<KeychainStore>("test.connector", true);
    std::shared_ptr<DeviceIdentityManager> identity = std::make_shared<DeviceIdentityManager>(keychain);
    std::shared_ptr<SettingsStore> settings
        = std::make_shared<SettingsStore>(std::make_shared<UserDefaults>(std::nullopt), "controller");
    std::shared_ptr<ConnectorOwner> owner = std::make_shared<ConnectorOwner>();
    std::shared_ptr<ControllerConnector> connector;
};

// Reads one frame from the host's end: its kind and payload.
std::pair<WireFrameKind, Bytes> readConnectorFrame(test::RawPeer& peer)
{
    // A frame starts with five bytes: the kind, then the payload length with its highest byte
    // first. Length bytes 0, 0, 1, 2 give 256 + 2 = 258 payload bytes to read.
    const Bytes header = peer.read(5);
    const std::uint32_t length = (std::uint32_t{header[1]} << 24) | (std::uint32_t{header[2]} << 16)
        | (std::uint32_t{header[3]} << 8) | std::uint32_t{header[4]};
    return {static_cast<WireFrameKind>(header[0]), peer.read(length)};
}

TEST(SessionControllerConnector, ADirectAttemptSaysHelloAndFailsWhenTheHostNeverAnswers)
{
    ConnectorBench bench;
    bench.connector->connectDirect("127.0.0.1", bench.acceptor.port(), std::nullopt, std::nullopt, {});
    // Taking this note first leaves the queue empty, so the size check further down counts only
    // what comes later.
    EXPECT_EQ(bench.owner->notes.pop(), "direct 127.0.0.1");
    test::RawPeer host(bench.acceptor.accept());
    const auto [kind, payload] = readConnectorFrame(host);
    ASSERT_EQ(kind, WireFrameKind::handshakeHello);
    const auto hello = json::tryDecode<HandshakeHello>(payload);
    ASSERT_TRUE(hello.has_value());
    EXPECT_EQ(hello->deviceName, "Connector Test");

    // The hello was sent once its answer limit ran; just before it, nothing has failed.
    bench.advance(9s);
    EXPECT_EQ(bench.owner->notes.size(), 0U);
    bench.advance(1s);
    // The failure is told before the close, and the queue keeps that order. The number is 1
    // because this was the first attempt installed.
    EXPECT_EQ(bench.owner->notes.pop(), "fail The host did not answer in time");
    EXPECT_EQ(bench.owner->notes.pop(), "closed 1");
    // Reading to the end from the host's side checks that the connection was really ended, not
    // just reported as closed.
    host.readToEnd();
}

TEST(SessionControllerConnector, TheHostsRefusalReachesTheOwner)
{
    ConnectorBench bench;
    bench.connector->connectDirect("127.0.0.1", bench.acceptor.port(), std::nullopt, std::nullopt, {});
    EXPECT_EQ(bench.owner->notes.pop(), "direct 127.0.0.1");
    test::RawPeer host(bench.acceptor.accept());
    ASSERT_EQ(readConnectorFrame(host).first, WireFrameKind::handshakeHello);
    // The accepted field is left at its default, and the reason set below is the text that must
    // reach the owner unchanged.
    HandshakeResult refusal;
    refusal.reason = "Denied by host user";
    refusal.sessionID = "S-1";
    host.write(test::ScriptedController::encodeFrame(WireFrameKind::handshakeResult, json::encode(refusal)));
    EXPECT_EQ(bench.owner->notes.pop(), "refused Denied by host user");
    EXPECT_EQ(bench.owner->notes.pop(), "closed 1");
    // The limit that follows finds the attempt over.
    bench.advance(1min);
    // A minute is well past the 10 s limit. A limit still acting on the finished attempt would
    // leave a second failure or close in the queue.
    EXPECT_EQ(bench.owner->notes.size(), 0U);
}

} // namespace
} // namespace zr
