#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <iostream>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "Capture/JPEGFrameCodec.h"
#include "Network/FrameReader.h"
#include "Security/KeychainStore.h"
#include "Session/HostHandshake.h"
#include "Support/Json.h"
#include "Support/Text.h"
#include "support/EngineHarness.h"
#include "support/EnginePair.h"
#include "support/HangingResolver.h"
#include "support/LogCapture.h"
#include "support/RelayTestServer.h"
#include "support/ScriptedController.h"
#include "support/Sync.h"
#include "support/VideoSupport.h"

namespace zr {
namespace {

using namespace std::chrono_literals;
using test::EngineHarness;
using test::EnginePair;
using test::RelayCarrier;
using test::RelayTestServer;
using test::withoutListener;
using Role = RemoteSessionEngine::Role;

constexpr std::string_view reconnectingText
    = "\u0110ang t\u1ef1 \u0111\u1ed9ng k\u1ebft n\u1ed1i l\u1ea1i\u2026 (l\u1ea7n ";
constexpr std::string_view gaveUpText
    = "Kh\u00f4ng th\u1ec3 t\u1ef1 n\u1ed1i l\u1ea1i sau 15 l\u1ea7n th\u1eed \u2014 b\u1ea5m "
      "K\u1ebft n\u1ed1i l\u1ea1i ngay.";

// A host written for these tests: a listening socket on loopback, the real host handshake
// (challenge, signature, admission), and the test deciding when, or whether, each answer
// goes out. Blocking, driven from the test thread.
class ScriptedHost final : public HostHandshakeOutput {
public:
    struct Frame {
        WireFrameKind kind{};
        Bytes payload;
    };

    // A trusted controller is admitted without the host user; otherwise the user is asked.
    explicit ScriptedHost(IoPool& pool, bool trusted = true) : pool_(pool), trusted_(trusted)
    {
        acceptor_.open(boost::asio::ip::tcp::v4());
        acceptor_.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
        acceptor_.listen();
    }
    ~ScriptedHost() override { close(); }
    ScriptedHost(const ScriptedHost&) = delete;
    ScriptedHost& operator=(const ScriptedHost&) = delete;

    std::uint16_t port() const { return port_ = port_ ? port_ : acceptor_.local_endpoint().port(); }
    std::string address() const { return "127.0.0.1:" + std::to_string(port()); }
    std::string deviceID() const { return identity_->deviceID(); }
    void setTrusted(bool trusted) { trusted_ = trusted; }
    // What its challenges say it runs; empty: nothing.
    void setOSVersion(std::string osVersion) { osVersion_ = std::move(osVersion); }

    // Whether a connection waits to be accepted within `timeout`.
    bool hasPendingConnection(std::chrono::milliseconds timeout)
    {
        pollfd descriptor{acceptor_.native_handle(), POLLIN, 0};
        return ::poll(&descriptor, 1, static_cast<int>(timeout.count())) > 0;
    }

    // Takes the next connection; the previous one is dropped.
    bool accept(std::chrono::milliseconds timeout = 10s)
    {
        close();
        if (!hasPendingConnection(timeout)) {
            return false;
        }
        socket_ = std::make_unique<boost::asio::ip::tcp::socket>(pool_.context());
        acceptor_.accept(*socket_);
        buffer_.clear();
        closed_ = false;
        cipher_.reset();
        waiting_ = false;
        HostHandshakeEnvironment environment;
        environment.identity = identity_;
        environment.limiter = std::make_shared<AuthRateLimiter>(5, 300.0, 300.0);
        environment.clock = std::make_shared<FakeClock>();
        environment.audit = [](auto&&...) {};
        environment.isTrusted = [this](const std::string&, const std::string&) { return trusted_.load(); };
        environment.hostDeviceName = [] { return std::string("Scripted Host"); };
        environment.hostOSVersion = osVersion_;
        handshake_ = std::make_unique<HostHandshake>(std::move(environment), *this, ConnectionMode::directLAN);
        return true;
    }

    // Stops listening: later connections are refused.
    void stopListening()
    {
        port();
        boost::system::error_code ignored;
        acceptor_.close(ignored);
    }

    std::optional<Frame> readFrame(std::chrono::milliseconds timeout = 10s)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (true) {
            if (auto header = FrameHeader::decode(buffer_);
                header && buffer_.size() >= FrameHeader::byteSize + header->length) {
                Frame frame{static_cast<WireFrameKind>(header->kind),
                    Bytes(buffer_.begin() + FrameHeader::byteSize,
                        buffer_.begin() + static_cast<std::ptrdiff_t>(FrameHeader::byteSize + header->length))};
                buffer_.erase(buffer_.begin(),
                    buffer_.begin() + static_cast<std::ptrdiff_t>(FrameHeader::byteSize + header->length));
                return frame;
            }
            const auto left
                = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !fill(left)) {
                return std::nullopt;
            }
        }
    }

    std::optional<Frame> readFrameOfKind(WireFrameKind kind, std::chrono::milliseconds timeout = 10s)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (true) {
            const auto left
                = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            auto frame = readFrame(std::max(left, 0ms));
            if (!frame || frame->kind == kind) {
                return frame;
            }
        }
    }

    // Reads the hello and answers with a challenge.
    bool answerHello()
    {
        const auto hello = readFrameOfKind(WireFrameKind::handshakeHello);
        if (!hello) {
            return false;
        }
        handshake_->handleFrame(hello->kind, hello->payload);
        return handshake_->phase() == HostHandshake::Phase::challenged;
    }

    // Reads the auth: a trusted controller is admitted (no result is sent yet), another one
    // waits for approve().
    bool readAuth()
    {
        const auto auth = readFrameOfKind(WireFrameKind::handshakeAuth);
        if (!auth) {
            return false;
        }
        handshake_->handleFrame(auth->kind, auth->payload);
        return cipher_ != nullptr || waiting_;
    }

    bool waiting() const { return waiting_; }
    // The host user approves: the controller is admitted and told.
    void approve()
    {
        handshake_->answerApproval(true, false);
        sendResult();
    }

    void sendResult(std::int64_t width = 640, std::int64_t height = 480)
    {
        HandshakeResult result;
        result.accepted = true;
        result.screenWidth = width;
        result.screenHeight = height;
        result.sessionID = "scripted";
        send(WireFrameKind::handshakeResult, json::encode(result));
    }

    // Hello, challenge, auth and an accepting result.
    bool startSession()
    {
        if (!accept() || !answerHello() || !readAuth() || !cipher_) {
            return false;
        }
        sendResult();
        return true;
    }

    void send(WireFrameKind kind, ByteView payload)
    {
        if (!socket_) {
            return;
        }
        boost::system::error_code error;
        boost::asio::write(*socket_, boost::asio::buffer(test::ScriptedController::encodeFrame(kind, payload)), error);
    }

    // Returns the sealed packet's size.
    std::size_t sendSealed(SessionPayloadKind kind, ByteView payload)
    {
        const auto packet = cipher_->seal(kind, payload);
        send(WireFrameKind::encryptedPacket, packet);
        return packet.size();
    }

    std::optional<OpenedPayload> readSealed(std::chrono::milliseconds timeout = 10s)
    {
        const auto frame = readFrameOfKind(WireFrameKind::encryptedPacket, timeout);
        if (!frame) {
            return std::nullopt;
        }
        return cipher_->open(frame->payload);
    }

    bool waitClosed(std::chrono::milliseconds timeout = 10s)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!closed_) {
            const auto left
                = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                return false;
            }
            buffer_.clear();
            fill(left);
        }
        return true;
    }

    // Ends the connection with a reset instead of an orderly close, as a host whose
    // connection dies with unread data does.
    void reset()
    {
        if (socket_ && socket_->is_open()) {
            boost::system::error_code ignored;
            socket_->set_option(boost::asio::socket_base::linger(true, 0), ignored);
            socket_->close(ignored);
        }
    }

    void close()
    {
        if (socket_ && socket_->is_open()) {
            boost::system::error_code ignored;
            socket_->shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
            socket_->close(ignored);
        }
    }

    // HostHandshakeOutput.
    void sendFrame(WireFrameKind kind, Bytes payload, bool closeAfter) override
    {
        send(kind, payload);
        if (closeAfter) {
            close();
        }
    }
    void closeConnection() override { close(); }
    void admit(const std::shared_ptr<SessionCipherProtocol>& cipher, const HandshakeHello& hello, bool) override
    {
        cipher_ = cipher;
        hello_ = hello;
    }
    // The hello of the last admitted controller.
    const std::optional<HandshakeHello>& hello() const { return hello_; }
    void awaitApproval(const IncomingConnectionRequest&, const ApprovalStanding&) override { waiting_ = true; }

private:
    bool fill(std::chrono::milliseconds timeout)
    {
        if (closed_ || !socket_) {
            return false;
        }
        pollfd descriptor{socket_->native_handle(), POLLIN, 0};
        if (::poll(&descriptor, 1, static_cast<int>(timeout.count())) <= 0) {
            return false;
        }
        std::array<std::uint8_t, 65536> chunk{};
        boost::system::error_code error;
        const auto count = socket_->read_some(boost::asio::buffer(chunk), error);
        if (error || count == 0) {
            closed_ = true;
            return false;
        }
        buffer_.insert(buffer_.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(count));
        return true;
    }

    IoPool& pool_;
    std::atomic<bool> trusted_;
    std::string osVersion_ = "Scripted OS 1.0"; // read when a connection is taken
    std::shared_ptr<DeviceIdentityManager> identity_
        = std::make_shared<DeviceIdentityManager>(std::make_shared<KeychainStore>("test.scripted.host", true));
    boost::asio::ip::tcp::acceptor acceptor_{pool_.context()};
    mutable std::uint16_t port_ = 0;
    std::unique_ptr<boost::asio::ip::tcp::socket> socket_;
    Bytes buffer_;
    bool closed_ = false;
    std::unique_ptr<HostHandshake> handshake_;
    std::shared_ptr<SessionCipherProtocol> cipher_;
    std::optional<HandshakeHello> hello_;
    bool waiting_ = false;
};

// Every value a published text takes, in order.
template <class T = std::string> class Recorded {
public:
    explicit Recorded(Published<T>& property)
        : subscription_(property.subscribe([this](const T& value) { values.push_back(value); }))
    {
    }
    bool contains(const T& value) const { return std::find(values.begin(), values.end(), value) != values.end(); }
    std::vector<T> values;

private:
    Subscription subscription_;
};

long countOf(const std::vector<std::string>& messages, const std::string& message)
{
    return std::count(messages.begin(), messages.end(), message);
}

long countStartingWith(const std::vector<std::string>& messages, const std::string& prefix)
{
    return std::count_if(
        messages.begin(), messages.end(), [&](const std::string& message) { return message.rfind(prefix, 0) == 0; });
}

// Control packets the relay has read so far with this action, from this device.
long relayPackets(RelayTestServer& server, std::vector<RelayControlPacket>& seen, std::string_view action,
    const std::string& deviceID)
{
    while (auto received = server.packets.pop(0ms)) {
        seen.push_back(received->packet);
    }
    return std::count_if(seen.begin(), seen.end(), [&](const RelayControlPacket& packet) {
        return packet.action == action && packet.deviceID.value_or("") == deviceID;
    });
}

void useRelay(EngineHarness& side, const RelayTestServer& server)
{
    const auto relay = server.settings(RelayCarrier::tcp);
    side.settings->relayHost.set(relay.relayHost);
    side.settings->relayPort.set(relay.relayPort);
    side.settings->relayUseTLS.set(relay.relayUseTLS);
    side.settings->relayEnabled.set(true);
}

// A controller on one test relay, with a host engine registered there that trusts it.
struct RelayRig {
    RelayTestServer server;
    EngineHarness host{withoutListener()};
    EngineHarness controller{withoutListener()};

    RelayRig()
    {
        useRelay(host, server);
        useRelay(controller, server);
        controller.settings->autoReconnect.set(true);
        controller.settings->deviceDisplayName.set("Viewer");
        host.engine->startHostAgent();
        controller.engine->relayClient()->start();
        EXPECT_TRUE(test::eventually([&] {
            return server.isRegistered(host.identity->deviceID())
                && server.isRegistered(controller.identity->deviceID());
        }));
        host.trust(controller.identity->deviceID(), "Viewer", controller.identity->publicKeyBase64());
    }

    // Runs both main queues, and the host's capture pacing, until the condition holds.
    bool until(const std::function<bool()>& condition)
    {
        return test::eventually([&] {
            host.runMain();
            controller.runMain();
            host.pace();
            return condition();
        });
    }

    void saveHostAt(std::uint16_t port)
    {
        RemoteDevice saved;
        saved.id = host.identity->deviceID();
        saved.name = "Studio";
        saved.directHost = "127.0.0.1";
        saved.directPort = port;
        controller.deviceStore->upsertDevice(saved);
    }
};

// A port on which nothing listens.
std::uint16_t refusedPort()
{
    return test::freeTcpPort();
}

// --- Direct attempts with the relay as fall-back.

TEST(SessionControllerRecovery, ADirectAttemptThatFailsOrHangsFallsBackToTheRelay)
{
    enum class Direct { refused, neverReady };
    for (const auto direct : {Direct::refused, Direct::neverReady}) {
        SCOPED_TRACE(direct == Direct::refused ? "refused" : "never ready");
        RelayRig rig;
        auto& engine = *rig.controller.engine;
        // A listener whose one-place queue is taken: a further connection is never completed.
        boost::asio::io_context context;
        boost::asio::ip::tcp::acceptor full(context);
        boost::asio::ip::tcp::socket filler(context);
        std::uint16_t port = 0;
        if (direct == Direct::neverReady) {
            full.open(boost::asio::ip::tcp::v4());
            full.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
            full.listen(0);
            filler.connect(full.local_endpoint());
            port = full.local_endpoint().port();
        } else {
            port = refusedPort();
        }
        rig.saveHostAt(port);
        Recorded status(engine.connectionStatusDetail);
        std::vector<RelayControlPacket> seen;
        const auto hostID = rig.host.identity->deviceID();
        const auto controllerID = rig.controller.identity->deviceID();

        engine.connect(asciiLowercased(hostID));
        rig.controller.runMain();
        EXPECT_TRUE(status.contains("Connecting directly to 127.0.0.1:" + std::to_string(port) + "\u2026"));
        if (direct == Direct::neverReady) {
            // Not before the readiness limit.
            rig.controller.scheduler->advance(2499ms);
            EXPECT_FALSE(test::eventually(
                [&] { return relayPackets(rig.server, seen, "request_connect", controllerID) > 0; }, 200ms));
            EXPECT_EQ(engine.connectionState.value(), DeviceStatus::connecting);
            rig.controller.scheduler->advance(1ms);
        }
        ASSERT_TRUE(rig.until([&] {
            return engine.connectionState.value() == DeviceStatus::connected
                && rig.host.engine->connectionState.value() == DeviceStatus::connected;
        }));
        EXPECT_TRUE(status.contains("Connecting via Internet Relay (127.0.0.1)\u2026"));
        EXPECT_TRUE(status.contains("Opening encrypted tunnel\u2026"));
        EXPECT_EQ(engine.telemetry.value().mode, ConnectionMode::relayWAN);
        EXPECT_EQ(relayPackets(rig.server, seen, "request_connect", controllerID), 1);
        // The direct try ended silently: no teardown, no error shown on the way.
        EXPECT_EQ(countStartingWith(rig.controller.auditMessages(), "Session ended: "), 0);
        // Its readiness limit, if still to come, changes nothing.
        rig.controller.scheduler->advance(3s);
        rig.controller.runMain();
        EXPECT_EQ(engine.connectionState.value(), DeviceStatus::connected);
        EXPECT_EQ(relayPackets(rig.server, seen, "request_connect", controllerID), 1);
    }
}

TEST(SessionControllerRecovery, TypedAddressesAndADisabledRelayNeverFallBack)
{
    enum class Case { typedAddress, relayDisabled };
    for (const auto row : {Case::typedAddress, Case::relayDisabled}) {
        SCOPED_TRACE(row == Case::typedAddress ? "typed address" : "relay disabled");
        RelayRig rig;
        auto& engine = *rig.controller.engine;
        const auto port = refusedPort();
        if (row == Case::relayDisabled) {
            rig.controller.settings->relayEnabled.set(false);
            rig.saveHostAt(port);
            engine.connect(rig.host.identity->deviceID());
        } else {
            engine.connect("127.0.0.1:" + std::to_string(port));
        }
        ASSERT_TRUE(rig.until([&] { return engine.connectionState.value() == DeviceStatus::error; }));
        const auto shown = engine.lastErrorMessage.value().value_or("");
        EXPECT_FALSE(shown.empty());
        EXPECT_EQ(engine.connectionStatusDetail.value(), shown);
        rig.controller.scheduler->advance(5s);
        rig.controller.runMain();
        std::vector<RelayControlPacket> seen;
        EXPECT_EQ(relayPackets(rig.server, seen, "request_connect", rig.controller.identity->deviceID()), 0);
        EXPECT_EQ(engine.connectionState.value(), DeviceStatus::error);
        EXPECT_EQ(engine.activeRole.value(), Role::idle);
    }
}

// --- Reconnection and its records.

TEST(SessionControllerRecovery, ReconnectionRetriesTheRelayFifteenTimesThenShowsTheError)
{
    // A host known by device ID at a direct address; the relay does not know it.
    RelayTestServer server;
    EngineHarness controllerHarness(withoutListener());
    auto& engine = *controllerHarness.engine;
    useRelay(controllerHarness, server);
    controllerHarness.settings->autoReconnect.set(true);
    engine.relayClient()->start();
    ASSERT_TRUE(test::eventually([&] { return engine.relayClient()->isControlConnected(); }));
    ScriptedHost host(controllerHarness.pool);
    RemoteDevice saved;
    saved.id = host.deviceID();
    saved.name = "Scripted";
    saved.directHost = "127.0.0.1";
    saved.directPort = host.port();
    controllerHarness.deviceStore->upsertDevice(saved);

    engine.connect(host.deviceID());
    ASSERT_TRUE(host.startSession());
    ASSERT_TRUE(controllerHarness.until([&] { return engine.connectionState.value() == DeviceStatus::connected; }));

    // The host goes away for good: each reconnection tries the address, falls back to the
    // relay, and the relay's refusal schedules the next try.
    Recorded status(engine.connectionStatusDetail);
    host.stopListening();
    host.close();
    ASSERT_TRUE(controllerHarness.until([&] { return engine.connectionState.value() == DeviceStatus::reconnecting; }));
    ASSERT_TRUE(test::eventually([&] {
        controllerHarness.runMain();
        controllerHarness.scheduler->advance(250ms);
        return engine.connectionState.value() == DeviceStatus::error;
    }));
    std::vector<RelayControlPacket> seen;
    const auto controllerID = controllerHarness.identity->deviceID();
    EXPECT_EQ(relayPackets(server, seen, "request_connect", controllerID), 15);
    const auto messages = controllerHarness.auditMessages();
    // One end of the session, then one retry for each of the tries 1 to 14.
    EXPECT_EQ(countOf(messages, "Session ended: Connection closed"), 1);
    const auto retries = countStartingWith(messages, "Session ended: Retrying relay: ");
    EXPECT_EQ(retries, 14);
    for (int attempt = 1; attempt <= 15; ++attempt) {
        EXPECT_TRUE(status.contains(std::string(reconnectingText) + std::to_string(attempt) + "/15)")) << attempt;
    }
    EXPECT_TRUE(status.contains("Connecting directly to " + host.address() + "\u2026"));
    // The fifteenth try's failure is the relay's own text, shown as the error.
    const auto shown = engine.lastErrorMessage.value().value_or("");
    EXPECT_FALSE(shown.empty());
    EXPECT_NE(shown.rfind("Retrying relay", 0), 0U);
    EXPECT_EQ(engine.connectionStatusDetail.value(), shown);
    EXPECT_EQ(engine.reconnectAttempts(), 15);
    // Nothing more is tried.
    controllerHarness.scheduler->advance(30s);
    controllerHarness.runMain();
    EXPECT_EQ(relayPackets(server, seen, "request_connect", controllerID), 15);
    EXPECT_EQ(engine.connectionState.value(), DeviceStatus::error);
}

class DirectReconnections : public ::testing::TestWithParam<bool> { };

// The host's end comes as an orderly close or as a reset; neither shows a failure before the last try.
TEST_P(DirectReconnections, GiveUpAfterFifteenTries)
{
    const bool reset = GetParam();
    EngineHarness controllerHarness(withoutListener());
    auto& engine = *controllerHarness.engine;
    controllerHarness.settings->autoReconnect.set(true);
    ScriptedHost host(controllerHarness.pool);
    engine.connect(host.address());
    ASSERT_TRUE(host.startSession());
    ASSERT_TRUE(controllerHarness.until([&] { return engine.connectionState.value() == DeviceStatus::connected; }));

    Recorded status(engine.connectionStatusDetail);
    Recorded<DeviceStatus> states(engine.connectionState);
    host.stopListening();
    if (reset) {
        host.reset();
    } else {
        host.close();
    }
    ASSERT_TRUE(test::eventually([&] {
        controllerHarness.runMain();
        controllerHarness.scheduler->advance(250ms);
        return status.contains(std::string(gaveUpText));
    }));
    EXPECT_EQ(engine.connectionState.value(), DeviceStatus::error);
    // A failed try with tries left is no failure to show: the way out stays Cancel.
    const auto firstError = std::find(states.values.begin(), states.values.end(), DeviceStatus::error);
    EXPECT_TRUE(std::all_of(firstError, states.values.end(), [](DeviceStatus state) {
        return state == DeviceStatus::error;
    })) << "a failure showed before the last try";
    EXPECT_EQ(engine.lastErrorMessage.value().value_or(""), "Connection closed");
    EXPECT_EQ(engine.activeRole.value(), Role::controller);
    EXPECT_EQ(countOf(controllerHarness.auditMessages(), "Session ended: Connection closed"), 16);
    EXPECT_TRUE(status.contains(std::string(reconnectingText) + "15/15)"));
    EXPECT_FALSE(status.contains(std::string(reconnectingText) + "16/15)"));
    // The interface words the same status from its code and the attempt limit.
    EXPECT_EQ(engine.connectionStatus.value(), (ConnectionStatus{ConnectionStatusCode::gaveUp, {"15"}}));
}

INSTANTIATE_TEST_SUITE_P(SessionControllerRecovery, DirectReconnections, ::testing::Values(false, true),
    [](const ::testing::TestParamInfo<bool>& param) { return param.param ? "AfterAReset" : "AfterAClose"; });

// Runs what is queued on the engine's session queue so far, and what that queues there.
void settle(RemoteSessionEngine& engine)
{
    for (int round = 0; round < 2; ++round) {
        auto done = std::make_shared<std::atomic<bool>>(false);
        engine.sessionQueue()->post([done] { *done = true; });
        ASSERT_TRUE(test::eventually([&] { return done->load(); }));
    }
}

// A controller engine in a session with a scripted host, with wake and path events of its own.
struct ControllerRig {
    std::shared_ptr<test::FakeSystemEvents> systemEvents = std::make_shared<test::FakeSystemEvents>();
    std::shared_ptr<test::FakeNetworkPathMonitor> pathMonitor
        = std::make_shared<test::FakeNetworkPathMonitor>(EnginePair::wired());
    EngineHarness harness{test::controllerOptions(systemEvents, pathMonitor)};
    RemoteSessionEngine& engine = *harness.engine;
    ScriptedHost host{harness.pool};

    ControllerRig() { harness.settings->autoReconnect.set(true); }

    bool startSession()
    {
        return host.startSession()
            && harness.until([&] { return engine.connectionState.value() == DeviceStatus::connected; });
    }

    std::vector<std::string> historyStatuses()
    {
        harness.runMain();
        std::vector<std::string> statuses;
        for (const auto& record : harness.deviceStore->sessionHistory()) {
            statuses.push_back(record.status);
        }
        return statuses;
    }
};

TEST(SessionControllerRecovery, AUsersEndEndsWhateverReconnectionIsPending)
{
    enum class Pending { reconnectionDelay, afterWake, afterNewPath, afterLastTry };
    struct Row {
        const char* name;
        Pending pending;
    };
    // The session's record says it ended to be reconnected, and the user's end of the
    // reconnection leaves it so.
    const std::vector<Row> rows{
        {"the delay before a reconnection", Pending::reconnectionDelay},
        {"the pause after a wake", Pending::afterWake},
        {"the pause after a new network path", Pending::afterNewPath},
        {"the error after the last try", Pending::afterLastTry},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ControllerRig rig;
        auto& engine = rig.engine;
        engine.connect(rig.host.address());
        ASSERT_TRUE(rig.startSession());
        const auto state = [&] { return engine.connectionState.value(); };
        switch (row.pending) {
        case Pending::reconnectionDelay:
            rig.host.close();
            ASSERT_TRUE(rig.harness.until([&] { return state() == DeviceStatus::reconnecting; }));
            break;
        case Pending::afterWake:
            rig.systemEvents->wake();
            ASSERT_TRUE(rig.harness.until([&] { return state() == DeviceStatus::reconnecting; }));
            break;
        case Pending::afterNewPath:
            rig.pathMonitor->setPath({NetworkPathStatus::satisfied, {{"wlan0", NetworkInterfaceType::wifi}}});
            ASSERT_TRUE(rig.harness.until([&] { return state() == DeviceStatus::reconnecting; }));
            break;
        case Pending::afterLastTry:
            rig.host.stopListening();
            rig.host.close();
            ASSERT_TRUE(test::eventually([&] {
                rig.harness.runMain();
                rig.harness.scheduler->advance(250ms);
                // A failed try shows an error before the next one starts: only the last one's
                // text says that the tries are over.
                return state() == DeviceStatus::error && engine.connectionStatusDetail.value() == gaveUpText;
            }));
            break;
        }
        settle(engine);
        rig.harness.runMain();
        ASSERT_EQ(engine.activeRole.value(), Role::controller);

        engine.disconnect("Cancelled");
        rig.harness.runMain();
        EXPECT_EQ(engine.activeRole.value(), Role::idle);
        EXPECT_EQ(state(), DeviceStatus::offline);
        EXPECT_EQ(engine.connectionStatusDetail.value(), "");
        EXPECT_EQ(countOf(rig.harness.auditMessages(), "Session ended: Cancelled"), 1);
        EXPECT_EQ(rig.historyStatuses(), std::vector<std::string>{"reconnecting"});

        // What was pending never runs.
        rig.harness.scheduler->advance(30s);
        settle(engine);
        rig.harness.runMain();
        EXPECT_EQ(engine.activeRole.value(), Role::idle);
        EXPECT_EQ(state(), DeviceStatus::offline);
        EXPECT_FALSE(rig.host.hasPendingConnection(200ms));
    }
}

// A part of a session that ended to be reconnected is recorded "reconnecting" for good: its
// row is not rewritten when the session comes back or ends.
TEST(SessionControllerRecovery, EachPartOfASessionThatCameBackStaysRecordedAsReconnecting)
{
    enum class Drop { closed, wake, closedTwice };
    struct Row {
        const char* name;
        Drop drop;
        std::vector<std::string> whileReconnecting; // newest first
        std::vector<std::string> afterComingBack;
        std::vector<std::string> afterTheUsersEnd;
    };
    const std::vector<Row> rows{
        {"a closed connection", Drop::closed, {"reconnecting"}, {"active", "reconnecting"},
            {"Controller exited viewer", "reconnecting"}},
        {"a wake", Drop::wake, {"reconnecting"}, {"active", "reconnecting"},
            {"Controller exited viewer", "reconnecting"}},
        {"a connection closed twice", Drop::closedTwice, {"reconnecting", "reconnecting"},
            {"active", "reconnecting", "reconnecting"}, {"Controller exited viewer", "reconnecting", "reconnecting"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ControllerRig rig;
        auto& engine = rig.engine;
        engine.connect(rig.host.address());
        ASSERT_TRUE(rig.startSession());
        const auto reconnecting = [&] {
            return rig.harness.until([&] { return engine.connectionState.value() == DeviceStatus::reconnecting; });
        };
        if (row.drop == Drop::closedTwice) {
            rig.host.close();
            ASSERT_TRUE(reconnecting());
            rig.harness.scheduler->advance(1500ms);
            ASSERT_TRUE(rig.startSession());
        }
        if (row.drop == Drop::wake) {
            rig.systemEvents->wake();
        } else {
            rig.host.close();
        }
        ASSERT_TRUE(reconnecting());
        EXPECT_EQ(rig.historyStatuses(), row.whileReconnecting);

        rig.harness.scheduler->advance(row.drop == Drop::wake ? 2500ms : 1500ms);
        ASSERT_TRUE(rig.startSession());
        EXPECT_EQ(rig.historyStatuses(), row.afterComingBack);

        engine.disconnect("Controller exited viewer");
        EXPECT_EQ(rig.historyStatuses(), row.afterTheUsersEnd);
    }
}

// --- Reaching the host: where it was found, and how long a relay is waited for.

TEST(SessionControllerRecovery, ADeviceFoundOnTheLocalNetworkIsReachedWhereItWasFound)
{
    // The host advertises an address on another of its networks; this machine found it on
    // its own network, at the address the browse resolved there.
    struct Row {
        const char* name;
        std::vector<std::string> found;
        std::string advertised;
    };
    const std::vector<Row> rows{
        {"the advertised address leads nowhere", {"127.0.0.1"}, "192.0.2.1"},
        {"the found address refuses, the advertised one answers", {"127.0.0.2"}, "127.0.0.1"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::string hostID;
        auto options = withoutListener();
        options.localNetworkAddresses = [&](const std::string& deviceID) {
            return deviceID == asciiUppercased(hostID) ? row.found : std::vector<std::string>();
        };
        EngineHarness harness(options);
        auto& engine = *harness.engine;
        ScriptedHost host(harness.pool);
        hostID = host.deviceID();
        engine.connect(hostID, row.advertised, host.port());
        ASSERT_TRUE(host.startSession());
        ASSERT_TRUE(harness.until([&] { return engine.connectionState.value() == DeviceStatus::connected; }));
        // The saved device keeps the address that answered.
        ASSERT_TRUE(harness.until([&] { return !harness.deviceStore->savedDevices().empty(); }));
        EXPECT_EQ(harness.deviceStore->savedDevices().front().directHost, "127.0.0.1");
    }
}

// A device-ID connect with the relay on, its server refusing connections.
void connectThroughARelayThatIsDown(EngineHarness& harness)
{
    harness.settings->relayEnabled.set(true);
    harness.settings->relayHost.set("127.0.0.1");
    harness.settings->relayPort.set(refusedPort());
    harness.settings->relayUseTLS.set(false);
    harness.engine->connect("zn-123-456-789");
}

TEST(SessionControllerRecovery, ARelayThatIsDownIsWaitedForAtMostSixSeconds)
{
    EngineHarness harness(withoutListener());
    auto& engine = *harness.engine;
    connectThroughARelayThatIsDown(harness);
    harness.runMain();
    EXPECT_EQ(engine.connectionStatusDetail.value(), "Connecting via Internet Relay (127.0.0.1)\u2026");
    settle(engine);
    // Fifteen looks at the control connection, 0.4 s apart, then the request goes ahead.
    for (int step = 0; step < 59; ++step) {
        harness.scheduler->advance(100ms);
        settle(engine);
    }
    harness.runMain();
    EXPECT_EQ(engine.connectionState.value(), DeviceStatus::connecting);
    harness.scheduler->advance(100ms);
    ASSERT_TRUE(harness.until([&] { return engine.connectionState.value() == DeviceStatus::error; }));
    const auto shown = engine.lastErrorMessage.value().value_or("");
    EXPECT_FALSE(shown.empty());
    EXPECT_EQ(engine.connectionStatusDetail.value(), shown);
    EXPECT_EQ(engine.activeRole.value(), Role::idle);
}

TEST(SessionControllerRecovery, ARelayThatCannotBeReachedFailsTheAttemptOnRealTimers)
{
    auto options = withoutListener();
    options.engineScheduler = AsioScheduler::shared();
    EngineHarness harness(options);
    auto& engine = *harness.engine;
    connectThroughARelayThatIsDown(harness);
    // Fifteen looks 0.4 s apart, whoever keeps their handles, then the request fails.
    ASSERT_TRUE(harness.until([&] { return engine.connectionState.value() == DeviceStatus::error; }));
    EXPECT_TRUE(engine.lastErrorMessage.value().value_or("").ends_with("Relay server not connected."))
        << engine.lastErrorMessage.value().value_or("");
}

// Every value a published text takes, with when the main queue showed it.
class TimedTexts {
public:
    using Clock = std::chrono::steady_clock;
    explicit TimedTexts(Published<std::string>& property)
        : subscription_(
            property.subscribe([this](const std::string& value) { seen.emplace_back(value, Clock::now()); }))
    {
    }
    // When the first value matching `wanted` was shown at or after `after`.
    std::optional<Clock::time_point> first(
        const std::function<bool(const std::string&)>& wanted, Clock::time_point after) const
    {
        for (const auto& [value, at] : seen) {
            if (at >= after && wanted(value)) {
                return at;
            }
        }
        return std::nullopt;
    }
    std::vector<std::pair<std::string, Clock::time_point>> seen;

private:
    Subscription subscription_;
};

// The relay's name never resolves, as with a name server that does not answer. A saved
// device's address still connects at once; after a new network path the direct try is refused,
// the relay attempt ends within its wait for the relay (6 s) and the reconnection goes on, on the
// real scheduler.
TEST(SessionControllerRecovery, AHungRelayLookupHoldsUpNeitherTheAddressNorTheReconnection)
{
    using Clock = std::chrono::steady_clock;
    auto resolver = std::make_shared<test::HangingResolver>();
    EngineHarness::Options extras;
    extras.realTimers = true;
    extras.resolver = resolver;
    EnginePair pair({}, extras);
    auto& controller = *pair.controller.engine;
    const std::string relayHost = "wss://relay.hang.test";
    pair.controller.settings->relayHost.set(relayHost);
    pair.controller.settings->relayEnabled.set(true);
    pair.controller.settings->autoReconnect.set(true);
    pair.controller.runMain();
    controller.relayClient()->start();
    ASSERT_TRUE(pair.until([&] { return !resolver->asked().empty(); }));
    pair.trustController();
    const auto hostID = pair.host.identity->deviceID();
    RemoteDevice saved;
    saved.id = hostID;
    saved.name = "Studio";
    saved.directHost = "127.0.0.1";
    saved.directPort = pair.host.port();
    pair.controller.deviceStore->upsertDevice(saved);

    // Directly, well before the readiness limit would turn to the relay.
    const auto connectAt = Clock::now();
    controller.connect(asciiLowercased(hostID));
    ASSERT_TRUE(pair.connected());
    const auto connectTook = Clock::now() - connectAt;
    EXPECT_EQ(controller.telemetry.value().mode, ConnectionMode::directLAN);
    EXPECT_LT(connectTook, ControllerConnector::directReadinessLimit);
    std::cout << "direct connect to 127.0.0.1 while the relay lookup hangs: "
              << std::chrono::duration_cast<std::chrono::milliseconds>(connectTook).count() << " ms\n";

    // From now on the host refuses direct connections; the session goes on meanwhile.
    pair.host.engine->stopHostAgent();
    ASSERT_TRUE(pair.until([&] { return !pair.host.engine->isHostListenerRunning.value(); }));
    TimedTexts status(controller.connectionStatusDetail);
    const auto changedAt = Clock::now();
    pair.pathMonitor->setPath(NetworkPath{NetworkPathStatus::satisfied, {{"wlan0", NetworkInterfaceType::wifi}}});

    const auto direct = "Connecting directly to 127.0.0.1:" + std::to_string(pair.host.port()) + "\u2026";
    const auto viaRelay = "Connecting via Internet Relay (" + relayHost + ")\u2026";
    const auto isRetry = [](const std::string& text) { return text.starts_with(reconnectingText); };
    const auto is
        = [](const std::string& wanted) { return [wanted](const std::string& text) { return text == wanted; }; };
    ASSERT_TRUE(pair.until([&] { return status.first(is(viaRelay), changedAt).has_value(); }));
    const auto relayAt = *status.first(is(viaRelay), changedAt);
    // The relay attempt ends after its bounded wait, and the next try is scheduled.
    ASSERT_TRUE(pair.until([&] { return status.first(isRetry, relayAt).has_value(); }))
        << "still showing: " << controller.connectionStatusDetail.value();
    const auto retryAt = *status.first(isRetry, relayAt);
    EXPECT_EQ(controller.connectionState.value(), DeviceStatus::reconnecting);
    EXPECT_TRUE(
        pair.controller.audited("Session ended: Retrying relay: Connection failed: Relay server not connected."));
    // ... and made: the direct address first again.
    ASSERT_TRUE(pair.until([&] { return status.first(is(direct), retryAt).has_value(); }));
    const auto nextAt = *status.first(is(direct), retryAt);
    const auto relayTook = retryAt - relayAt;
    EXPECT_GE(relayTook, ControllerConnector::relayControlLookInterval * (ControllerConnector::relayControlLooks - 1));
    EXPECT_LT(relayTook, ControllerConnector::relayControlLookInterval * ControllerConnector::relayControlLooks + 2s);
    EXPECT_LT(nextAt - retryAt, ReconnectPolicy::delayFor(1) + 2s);
    std::cout << "relay attempt ended after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(relayTook).count() << " ms; next try "
              << std::chrono::duration_cast<std::chrono::milliseconds>(nextAt - retryAt).count() << " ms later\n";
    // Only the relay's name was ever looked up.
    for (const auto& name : resolver->asked()) {
        EXPECT_EQ(name, "relay.hang.test");
    }
    controller.disconnect("User disconnected");
    pair.controller.runMain();
}

// --- Attempts are numbered.

TEST(SessionControllerRecovery, LateRelayAnswersAndTunnelsOfOldAttemptsAreClosedAndIgnored)
{
    enum class Late { connectAnswer, tunnel };
    for (const auto late : {Late::connectAnswer, Late::tunnel}) {
        SCOPED_TRACE(late == Late::connectAnswer ? "connect answer" : "tunnel");
        RelayRig rig;
        auto& engine = *rig.controller.engine;
        const auto controllerID = rig.controller.identity->deviceID();
        std::vector<RelayControlPacket> seen;
        rig.server.holdAnswers(true);
        engine.connect(rig.host.identity->deviceID());
        ASSERT_TRUE(
            test::eventually([&] { return relayPackets(rig.server, seen, "request_connect", controllerID) == 1; }));
        if (late == Late::tunnel) {
            // Both peers hear of the tunnel and join it; its readiness stays held back.
            rig.server.releaseAnswers();
            ASSERT_TRUE(test::eventually([&] {
                rig.host.runMain();
                return relayPackets(rig.server, seen, "join_tunnel", controllerID) == 1;
            }));
        }
        while (rig.server.connections.pop(0ms)) { }

        // A newer attempt, to another host, takes over before the relay answers.
        ScriptedHost other(rig.controller.pool);
        engine.connect(other.address());
        ASSERT_TRUE(other.startSession());
        ASSERT_TRUE(rig.until([&] { return engine.connectionState.value() == DeviceStatus::connected; }));
        rig.server.releaseAnswers();
        rig.server.holdAnswers(false);
        if (late == Late::tunnel) {
            // The tunnel that became ready is closed unused.
            bool closed = false;
            while (auto event = rig.server.connections.pop(5s)) {
                if (event->rfind("closed", 0) == 0) {
                    closed = true;
                    break;
                }
            }
            EXPECT_TRUE(closed);
        } else {
            EXPECT_FALSE(test::eventually(
                [&] { return relayPackets(rig.server, seen, "join_tunnel", controllerID) > 0; }, 300ms));
        }
        rig.host.runMain();
        rig.controller.runMain();
        EXPECT_EQ(engine.connectionState.value(), DeviceStatus::connected);
        EXPECT_EQ(engine.activePeerID.value(), other.deviceID());
        EXPECT_EQ(engine.telemetry.value().mode, ConnectionMode::directLAN);
        EXPECT_NE(rig.host.engine->connectionState.value(), DeviceStatus::connected);
        // The host's side of a tunnel the controller never joined gives up after its limit.
        const auto hostID = rig.host.identity->deviceID();
        ASSERT_TRUE(test::eventually([&] {
            rig.host.runMain();
            return relayPackets(rig.server, seen, "join_tunnel", hostID) == 1;
        }));
        rig.host.scheduler->advance(16s);
        // The session with the newer host goes on.
        EXPECT_FALSE(other.waitClosed(100ms));
    }
}

TEST(SessionControllerRecovery, AConnectionReplacedByANewerAttemptIsClosed)
{
    enum class Newer { direct, relay };
    for (const auto newer : {Newer::direct, Newer::relay}) {
        SCOPED_TRACE(newer == Newer::direct ? "direct" : "relay");
        RelayRig rig;
        auto& engine = *rig.controller.engine;
        ScriptedHost first(rig.controller.pool);
        engine.connect(first.address());
        ASSERT_TRUE(first.accept());
        ASSERT_TRUE(first.answerHello()); // the first attempt waits for its result
        ScriptedHost second(rig.controller.pool);
        if (newer == Newer::direct) {
            engine.connect(second.address());
            ASSERT_TRUE(second.accept());
        } else {
            rig.server.holdAnswers(true); // the relay attempt is under way, not answered
            engine.connect(rig.host.identity->deviceID());
        }
        EXPECT_TRUE(first.waitClosed(5s));
        rig.controller.runMain();
        // The replaced attempt's end is no failure of the newer one, which goes on.
        EXPECT_NE(engine.connectionState.value(), DeviceStatus::error);
        // Holding stops first: a request that arrives in between is then answered, not held.
        rig.server.holdAnswers(false);
        rig.server.releaseAnswers();
        if (newer == Newer::direct) {
            ASSERT_TRUE(second.answerHello() && second.readAuth());
            second.sendResult();
        }
        ASSERT_TRUE(rig.until([&] { return engine.connectionState.value() == DeviceStatus::connected; }));
    }
}

// --- A connect while a session runs ends it first.

TEST(SessionControllerRecovery, ConnectEndsTheRunningSessionThroughTheTeardownFirst)
{
    enum class Running { hosting, controlling };
    for (const auto running : {Running::hosting, Running::controlling}) {
        SCOPED_TRACE(running == Running::hosting ? "hosting" : "controlling");
        EngineHarness harness;
        auto& engine = *harness.engine;
        harness.settings->autoReconnect.set(true);
        std::optional<test::ScriptedController> remoteController;
        std::optional<ScriptedHost> oldHost;
        if (running == Running::hosting) {
            remoteController.emplace(harness.pool, harness.port());
            harness.trust(remoteController->deviceID(), "Controller", remoteController->identityPublicKeyBase64());
            ASSERT_TRUE(remoteController->handshake().value_or(HandshakeResult{}).accepted);
            ASSERT_TRUE(harness.until([&] { return engine.activeRole.value() == Role::host; }));
        } else {
            oldHost.emplace(harness.pool);
            engine.connect(oldHost->address());
            ASSERT_TRUE(oldHost->startSession());
            ASSERT_TRUE(harness.until([&] { return engine.activeRole.value() == Role::controller; }));
        }
        ASSERT_TRUE(harness.until([&] { return harness.deviceStore->sessionHistory().size() == 1; }));

        // The new host asks its user, who takes a while.
        ScriptedHost newHost(harness.pool, false);
        engine.connect(newHost.address());
        ASSERT_TRUE(newHost.accept());
        ASSERT_TRUE(newHost.answerHello());
        ASSERT_TRUE(newHost.readAuth());
        ASSERT_TRUE(newHost.waiting());

        // The old session ended once, for a reason, told to its peer, and recorded.
        const std::string reason = "Connecting to another device";
        ASSERT_TRUE(harness.audited("Session ended: " + reason));
        EXPECT_EQ(countStartingWith(harness.auditMessages(), "Session ended: "), 1);
        ASSERT_TRUE(harness.until([&] {
            const auto& history = harness.deviceStore->sessionHistory();
            return history.size() == 1 && history[0].endedAt.has_value();
        }));
        EXPECT_EQ(harness.deviceStore->sessionHistory()[0].status, reason);
        const auto terminated = [](auto& peer) {
            while (const auto payload = peer.readSealed(5s)) {
                if (payload->kind == SessionPayloadKind::sessionTerminate) {
                    return std::string(payload->payload.begin(), payload->payload.end());
                }
            }
            return std::string();
        };
        if (remoteController) {
            EXPECT_NE(terminated(*remoteController).find(reason), std::string::npos);
            EXPECT_TRUE(remoteController->waitClosed(5s));
        } else {
            EXPECT_NE(terminated(*oldHost).find(reason), std::string::npos);
            EXPECT_TRUE(oldHost->waitClosed(5s));
        }

        // Nothing of the old session acts on the new attempt: no reconnection to the old
        // host, no keep-alive, no stall, however long the new host's user takes.
        harness.runMain();
        EXPECT_EQ(engine.activeRole.value(), Role::idle);
        EXPECT_EQ(engine.connectionState.value(), DeviceStatus::connecting);
        EXPECT_TRUE(engine.isAwaitingHostApproval.value());
        for (int second = 0; second < 20; ++second) {
            harness.scheduler->advance(1s);
        }
        harness.runMain();
        EXPECT_EQ(engine.connectionState.value(), DeviceStatus::connecting);
        EXPECT_EQ(engine.reconnectAttempts(), 0);
        EXPECT_FALSE(newHost.readFrameOfKind(WireFrameKind::ping, 200ms));
        if (oldHost) {
            EXPECT_FALSE(oldHost->hasPendingConnection(100ms));
        }
        newHost.approve();
        ASSERT_TRUE(harness.until([&] { return engine.connectionState.value() == DeviceStatus::connected; }));
        EXPECT_EQ(engine.activePeerID.value(), newHost.deviceID());
    }
}

// --- Clearing a shown error.

TEST(SessionControllerRecovery, ClearErrorStateClearsTheTextsAndOnlyAnError)
{
    enum class State { failed, awaitingApproval, connected };
    for (const auto state : {State::failed, State::awaitingApproval, State::connected}) {
        SCOPED_TRACE(static_cast<int>(state));
        EngineHarness harness(withoutListener());
        auto& engine = *harness.engine;
        ScriptedHost host(harness.pool, state != State::awaitingApproval);
        DeviceStatus expected = DeviceStatus::offline;
        switch (state) {
        case State::failed:
            host.stopListening();
            engine.connect(host.address());
            ASSERT_TRUE(harness.until([&] { return engine.connectionState.value() == DeviceStatus::error; }));
            expected = DeviceStatus::offline;
            break;
        case State::awaitingApproval:
            engine.connect(host.address());
            ASSERT_TRUE(host.accept() && host.answerHello() && host.readAuth());
            ASSERT_TRUE(harness.until([&] { return engine.isAwaitingHostApproval.value(); }));
            expected = DeviceStatus::connecting;
            break;
        case State::connected:
            engine.connect(host.address());
            ASSERT_TRUE(host.startSession());
            ASSERT_TRUE(harness.until([&] { return engine.connectionState.value() == DeviceStatus::connected; }));
            expected = DeviceStatus::connected;
            break;
        }
        ASSERT_FALSE(engine.connectionStatusDetail.value().empty());
        engine.clearErrorState();
        harness.runMain();
        EXPECT_EQ(engine.connectionState.value(), expected);
        EXPECT_EQ(engine.workingConnectionState(), expected);
        EXPECT_FALSE(engine.lastErrorMessage.value().has_value());
        EXPECT_EQ(engine.connectionStatusDetail.value(), "");
        EXPECT_FALSE(engine.isAwaitingHostApproval.value());
        EXPECT_EQ(engine.pendingOutgoingSAS.value(), "");
        if (state == State::awaitingApproval) {
            // The attempt itself goes on.
            host.approve();
            ASSERT_TRUE(harness.until([&] { return engine.connectionState.value() == DeviceStatus::connected; }));
        }
    }
}

// --- Keep-alive and telemetry.

TEST(SessionControllerRecovery, PingsInTheHandshakeAreAnswered)
{
    EngineHarness harness(withoutListener());
    ScriptedHost host(harness.pool);
    harness.engine->connect(host.address());
    ASSERT_TRUE(host.accept());
    ASSERT_TRUE(host.answerHello());
    ASSERT_TRUE(host.readAuth());
    // The controller waits for its result (a host user may take a while to approve).
    host.send(WireFrameKind::ping, Bytes{4, 5});
    const auto pong = host.readFrameOfKind(WireFrameKind::pong, 5s);
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->payload, (Bytes{4, 5}));
    host.sendResult();
    EXPECT_TRUE(harness.until([&] { return harness.engine->connectionState.value() == DeviceStatus::connected; }));
}

TEST(SessionControllerRecovery, PingsMeasureTheRoundTripAndSilenceEndsTheSession)
{
    EngineHarness harness(withoutListener());
    auto& engine = *harness.engine;
    harness.settings->autoReconnect.set(false);
    ScriptedHost host(harness.pool);
    engine.connect(host.address());
    ASSERT_TRUE(host.startSession());
    ASSERT_TRUE(harness.until([&] { return engine.connectionState.value() == DeviceStatus::connected; }));

    // The first ping goes 2 s after the start, and the round trip is the time to its pong.
    harness.scheduler->advance(1999ms);
    EXPECT_FALSE(host.readFrameOfKind(WireFrameKind::ping, 100ms));
    harness.scheduler->advance(1ms);
    auto ping = host.readFrameOfKind(WireFrameKind::ping, 5s);
    ASSERT_TRUE(ping);
    EXPECT_EQ(ping->payload, Bytes{1});
    harness.clock->advance(37ms);
    host.send(WireFrameKind::pong, ping->payload);
    ASSERT_TRUE(harness.until([&] { return engine.telemetry.value().rttMs > 0; }));
    EXPECT_DOUBLE_EQ(engine.telemetry.value().rttMs, 37.0);
    // A second pong for the same ping measures from that ping again.
    harness.clock->advance(13ms);
    host.send(WireFrameKind::pong, ping->payload);
    ASSERT_TRUE(harness.until([&] { return engine.telemetry.value().rttMs > 37.0; }));
    EXPECT_DOUBLE_EQ(engine.telemetry.value().rttMs, 50.0);
    // A ping from the host is answered with its own payload.
    host.send(WireFrameKind::ping, Bytes{7, 8, 9});
    const auto pong = host.readFrameOfKind(WireFrameKind::pong, 5s);
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->payload, (Bytes{7, 8, 9}));

    // From now on the host answers no ping but keeps sending now and then (a sealed
    // payload, then a ping of its own that shows the payload was read): the session stays
    // up. The clock stands at 2.05 s after the start.
    for (int tick = 0; tick < 5; ++tick) {
        host.sendSealed(SessionPayloadKind::sessionHeartbeat, Bytes{});
        host.send(WireFrameKind::ping, Bytes{1});
        ASSERT_TRUE(host.readFrameOfKind(WireFrameKind::pong, 5s)) << tick;
        harness.scheduler->advance(3s);
        ASSERT_TRUE(host.readFrameOfKind(WireFrameKind::ping, 5s)) << tick;
    }
    harness.runMain();
    EXPECT_EQ(engine.connectionState.value(), DeviceStatus::connected);
    // Then nothing, from 14.05 s on: the ticks at 20 and 23 s still ping, the one at 26 s
    // (11.95 s of silence) ends the session without a ping and without a reconnection
    // (automatic reconnection is off).
    int pings = 0;
    for (int tick = 0; tick < 3; ++tick) {
        harness.scheduler->advance(3s);
        if (host.readFrameOfKind(WireFrameKind::ping, 300ms)) {
            ++pings;
        }
    }
    EXPECT_EQ(pings, 2);
    EXPECT_TRUE(host.waitClosed(5s));
    ASSERT_TRUE(harness.audited("Session ended: Connection stalled (>10s silent) \u2014 auto-reconnecting"));
    ASSERT_TRUE(harness.until([&] { return engine.connectionState.value() == DeviceStatus::offline; }));
    EXPECT_EQ(engine.activeRole.value(), Role::idle);
    EXPECT_EQ(engine.telemetry.value().rttMs, 0.0);
    EXPECT_EQ(engine.reconnectAttempts(), 0);
}

TEST(SessionControllerRecovery, FrameRateAndThroughputArePublishedPerWindowOfAtLeastASecond)
{
    EngineHarness harness(withoutListener());
    auto& engine = *harness.engine;
    ScriptedHost host(harness.pool);
    const auto picture = test::quadrantPicture(64, 48);
    const auto jpeg = JPEGFrameCodec::encode(picture.view(), 0.8);
    ASSERT_TRUE(jpeg);
    std::uint32_t sequence = 0;
    const auto videoPayload = [&] {
        VideoFrameHeader header;
        header.codec = VideoCodecType::jpeg;
        header.isKeyframe = true;
        header.width = 64;
        header.height = 48;
        header.sequence = ++sequence;
        auto payload = header.encode();
        payload.insert(payload.end(), jpeg->begin(), jpeg->end());
        return payload;
    };
    std::atomic<std::int64_t> frames{0};
    Subscription counter = engine.latestFrame.subscribe([&](const auto& image) { frames += image ? 1 : 0; });

    // The window opened when the engine was made; the session starts 0.2 s later.
    harness.clock->advance(200ms);
    engine.connect(host.address());
    ASSERT_TRUE(host.startSession());
    ASSERT_TRUE(harness.until([&] { return engine.connectionState.value() == DeviceStatus::connected; }));
    std::size_t bytes = 0;
    for (int index = 0; index < 3; ++index) {
        bytes += host.sendSealed(SessionPayloadKind::videoFrame, videoPayload());
    }
    ASSERT_TRUE(harness.until([&] { return frames == 3; }));
    EXPECT_EQ(engine.telemetry.value().fps, 0.0); // a window of 0.2 s publishes nothing
    EXPECT_EQ(engine.telemetry.value().resolution, "640\u00d7480"); // the host's answer
    // A payload of another kind counts as received bytes too.
    bytes += host.sendSealed(SessionPayloadKind::sessionHeartbeat, Bytes{});
    // The frame that reaches 1.6 s closes the window over all four frames and their bytes.
    harness.clock->advance(1400ms);
    bytes += host.sendSealed(SessionPayloadKind::videoFrame, videoPayload());
    ASSERT_TRUE(harness.until([&] { return engine.telemetry.value().fps > 0; }));
    EXPECT_DOUBLE_EQ(engine.telemetry.value().fps, 4 / 1.6);
    EXPECT_DOUBLE_EQ(engine.telemetry.value().kbps, static_cast<double>(bytes) * 8 / 1000 / 1.6);
    EXPECT_EQ(engine.telemetry.value().resolution, "64\u00d748");
    EXPECT_EQ(engine.telemetry.value().droppedFrames, 0);
    // The next window starts from that frame: half a second later nothing is published.
    harness.clock->advance(500ms);
    const auto late = host.sendSealed(SessionPayloadKind::videoFrame, videoPayload());
    ASSERT_TRUE(harness.until([&] { return frames == 5; }));
    EXPECT_DOUBLE_EQ(engine.telemetry.value().fps, 4 / 1.6);
    harness.clock->advance(500ms);
    const auto closing = host.sendSealed(SessionPayloadKind::videoFrame, videoPayload());
    ASSERT_TRUE(harness.until([&] { return engine.telemetry.value().fps != 4 / 1.6; }));
    EXPECT_DOUBLE_EQ(engine.telemetry.value().fps, 2.0);
    EXPECT_DOUBLE_EQ(engine.telemetry.value().kbps, static_cast<double>(late + closing) * 8 / 1000);
}

// --- What the host tells and shows: its system, its pictures.

TEST(SessionControllerRecovery, EachSideSaysWhatItRunsAndTheSavedHostKeepsIt)
{
    // A host that says nothing of its system is saved with it unknown (empty), as it is.
    for (const std::string announced : {"Scripted OS 1.0", ""}) {
        SCOPED_TRACE("the host announces \"" + announced + "\"");
        EngineHarness harness(withoutListener());
        auto& engine = *harness.engine;
        ScriptedHost host(harness.pool);
        host.setOSVersion(announced);
        engine.connect(host.address());
        ASSERT_TRUE(host.startSession());
        ASSERT_TRUE(harness.until([&] { return engine.connectionState.value() == DeviceStatus::connected; }));
        ASSERT_TRUE(host.hello().has_value());
        EXPECT_EQ(host.hello()->osVersion, "Test OS"); // this machine's own description
        ASSERT_TRUE(harness.until([&] { return !harness.deviceStore->savedDevices().empty(); }));
        const auto saved = harness.deviceStore->savedDevices().front();
        EXPECT_EQ(saved.id, host.deviceID());
        EXPECT_EQ(saved.osVersion, announced);
        EXPECT_EQ(saved.architecture, ""); // no message carries the host's architecture
    }
}

// A video payload of a 64×48 JPEG picture (none: only the header).
Bytes jpegVideoPayload(const Bytes& jpeg, std::uint32_t sequence)
{
    VideoFrameHeader header;
    header.codec = VideoCodecType::jpeg;
    header.isKeyframe = true;
    header.width = 64;
    header.height = 48;
    header.sequence = sequence;
    auto payload = header.encode();
    payload.insert(payload.end(), jpeg.begin(), jpeg.end());
    return payload;
}

TEST(SessionControllerRecovery, AVideoPayloadOfOnlyItsHeaderIsDropped)
{
    EngineHarness harness(withoutListener());
    auto& engine = *harness.engine;
    ScriptedHost host(harness.pool);
    const auto jpeg = JPEGFrameCodec::encode(test::quadrantPicture(64, 48).view(), 0.8);
    ASSERT_TRUE(jpeg);
    std::atomic<std::int64_t> frames{0};
    Subscription counter = engine.latestFrame.subscribe([&](const auto& image) { frames += image ? 1 : 0; });
    test::LogCapture log(LogLevel::warning);
    engine.connect(host.address());
    ASSERT_TRUE(host.startSession());
    ASSERT_TRUE(harness.until([&] { return engine.connectionState.value() == DeviceStatus::connected; }));

    host.sendSealed(SessionPayloadKind::videoFrame, jpegVideoPayload({}, 1));
    host.sendSealed(SessionPayloadKind::videoFrame, jpegVideoPayload(*jpeg, 2));
    // Frames are decoded in order: once the whole one is shown, the empty one went before it.
    ASSERT_TRUE(harness.until([&] { return frames == 1; }));
    EXPECT_FALSE(log.contains({"not decoded"})) << ::testing::PrintToString(log.lines());
}

TEST(SessionControllerRecovery, TheDecodedPictureIsThereWithoutTheMainQueue)
{
    EngineHarness harness(withoutListener());
    auto& engine = *harness.engine;
    ScriptedHost host(harness.pool);
    const auto jpeg = JPEGFrameCodec::encode(test::quadrantPicture(64, 48).view(), 0.8);
    ASSERT_TRUE(jpeg);
    engine.connect(host.address());
    ASSERT_TRUE(host.startSession());
    ASSERT_TRUE(harness.until([&] { return engine.connectionState.value() == DeviceStatus::connected; }));
    host.sendSealed(SessionPayloadKind::videoFrame, jpegVideoPayload(*jpeg, 1));
    // The decoder leaves the picture in the slot itself: nothing waits for the main queue,
    // which does not run meanwhile.
    ASSERT_TRUE(test::eventually([&] { return engine.latestFrame.value() != nullptr; }));
    EXPECT_EQ(engine.latestFrame.value()->width, 64);
    EXPECT_EQ(engine.latestFrame.value()->height, 48);
}

// --- Network path changes.

TEST(SessionControllerRecovery, OnlyANewUsablePathDuringASessionReconnects)
{
    using Path = NetworkPath;
    const Path wired = EnginePair::wired();
    const Path wifi{NetworkPathStatus::satisfied, {{"wlan0", NetworkInterfaceType::wifi}}};
    const Path down{NetworkPathStatus::unsatisfied, {}};
    enum class Before { session, userEnded, neverConnected, autoReconnectOff };
    struct Row {
        const char* name;
        Before before;
        std::vector<Path> paths;
        bool reconnects;
    };
    const std::vector<Row> rows{
        {"the same path again", Before::session, {wired, wired}, false},
        {"a path that is down", Before::session, {down}, false},
        {"another usable path", Before::session, {wifi}, true},
        {"down, then back to the same path", Before::session, {down, wired}, true},
        {"another path after the user ended", Before::userEnded, {wifi}, false},
        {"another path before any connect", Before::neverConnected, {wifi}, false},
        {"another path with reconnection off", Before::autoReconnectOff, {wifi}, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EnginePair pair;
        auto& controller = *pair.controller.engine;
        pair.controller.settings->autoReconnect.set(row.before != Before::autoReconnectOff);
        pair.trustController();
        if (row.before != Before::neverConnected) {
            controller.connect(pair.address());
            ASSERT_TRUE(pair.connected());
            ASSERT_TRUE(pair.until([&] { return pair.hostSessions() == 1; }));
        }
        if (row.before == Before::userEnded) {
            controller.disconnect("User disconnected");
            ASSERT_TRUE(pair.until([&] { return pair.host.engine->connectionState.value() == DeviceStatus::offline; }));
        }
        const auto stateBefore = controller.connectionState.value();
        for (const auto& path : row.paths) {
            pair.pathMonitor->setPath(path);
        }
        // The updates, and what they lead to, run on the session queue first.
        settle(controller);
        const auto waitFiveSeconds = [&] {
            for (int step = 0; step < 10; ++step) {
                pair.controller.scheduler->advance(500ms);
                pair.until([] { return true; });
            }
        };
        if (row.reconnects) {
            ASSERT_TRUE(pair.until([&] { return controller.connectionState.value() == DeviceStatus::reconnecting; }));
            pair.controller.scheduler->advance(1800ms);
            ASSERT_TRUE(pair.until([&] { return pair.hostSessions() == 2; }));
            ASSERT_TRUE(pair.connected());
            // Once: a later wait brings no third session.
            waitFiveSeconds();
            EXPECT_EQ(pair.hostSessions(), 2U);
            EXPECT_EQ(controller.connectionState.value(), DeviceStatus::connected);
        } else {
            waitFiveSeconds();
            EXPECT_EQ(controller.connectionState.value(), stateBefore);
            EXPECT_EQ(pair.hostSessions(), row.before == Before::neverConnected ? 0U : 1U);
            EXPECT_EQ(countStartingWith(pair.controller.auditMessages(), "Session ended: "),
                row.before == Before::userEnded ? 1 : 0);
        }
    }
}

// --- Time limits of the handshake.

TEST(SessionControllerRecovery, AnswersHaveTimeLimitsButTheHostUsersDecisionHasNone)
{
    enum class Host { silentAfterHello, silentAfterAuth, approvesAfterFiveMinutes };
    for (const auto behaviour : {Host::silentAfterHello, Host::silentAfterAuth, Host::approvesAfterFiveMinutes}) {
        SCOPED_TRACE(static_cast<int>(behaviour));
        EngineHarness harness(withoutListener());
        auto& engine = *harness.engine;
        ScriptedHost host(harness.pool, behaviour != Host::approvesAfterFiveMinutes);
        engine.connect(host.address());
        ASSERT_TRUE(host.accept());
        if (behaviour == Host::silentAfterHello) {
            // No challenge comes: the hello's limit runs from the ready connection.
            ASSERT_TRUE(host.readFrameOfKind(WireFrameKind::handshakeHello, 5s));
        } else {
            ASSERT_TRUE(host.answerHello());
            ASSERT_TRUE(host.readAuth());
        }
        ASSERT_TRUE(harness.until([&] { return engine.connectionState.value() == DeviceStatus::connecting; }));
        if (behaviour == Host::approvesAfterFiveMinutes) {
            ASSERT_TRUE(harness.until([&] { return engine.isAwaitingHostApproval.value(); }));
            for (int second = 0; second < 300; ++second) {
                harness.scheduler->advance(1s);
            }
            harness.runMain();
            EXPECT_EQ(engine.connectionState.value(), DeviceStatus::connecting);
            EXPECT_TRUE(engine.isAwaitingHostApproval.value());
            EXPECT_FALSE(host.waitClosed(100ms));
            host.approve();
            ASSERT_TRUE(harness.until([&] { return engine.connectionState.value() == DeviceStatus::connected; }));
            continue;
        }
        harness.scheduler->advance(29s);
        harness.runMain();
        EXPECT_FALSE(host.waitClosed(100ms));
        EXPECT_EQ(engine.connectionState.value(), DeviceStatus::connecting);
        harness.scheduler->advance(1s);
        ASSERT_TRUE(harness.until([&] { return engine.connectionState.value() == DeviceStatus::error; }));
        EXPECT_EQ(engine.lastErrorMessage.value().value_or(""), "The host did not answer in time");
        EXPECT_EQ(engine.connectionStatusDetail.value(), "The host did not answer in time");
        EXPECT_TRUE(host.waitClosed(5s));
        // A result that comes after the limit is no longer read.
        host.sendResult();
        harness.scheduler->advance(1s);
        harness.runMain();
        EXPECT_EQ(engine.connectionState.value(), DeviceStatus::error);
    }
}

} // namespace
} // namespace zr
