/*
 * Drives a whole engine through EngineHarness, with scripted controllers that speak the wire
 * protocol to it over loopback. A controller sends a hello, reads the challenge and sends its
 * auth; a trusted device then gets its result, while an unknown one first puts a request before
 * the local user. The tests follow that path through approval, replaced sessions, limits on peers
 * not yet admitted, and the listener with its advertisement. The engine publishes its state
 * through the harness's main queue, so a test waits with until() or calls runMain() before it
 * reads a published value.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include <boost/asio/ip/tcp.hpp>

#include "Models/CaptureError.h"
#include "Network/FrameReader.h"
#include "Session/HostHandshake.h"
#include "support/EngineHarness.h"
#include "support/ScriptedController.h"
#include "support/Sync.h"

namespace zr {
namespace {

using namespace std::chrono_literals;
using test::EngineHarness;
using test::ScriptedController;

// Waits until a controller's hello has put a request before the local user.
void waitForRequest(EngineHarness& host, const ScriptedController& controller)
{
    // The device ID is compared because another controller's request may already be waiting. A
    // failed ASSERT leaves only this helper, not the test that called it.
    ASSERT_TRUE(host.until([&] {
        const auto& request = host.engine->pendingIncomingRequest.value();
        return request && request->peerDeviceID == controller.deviceID();
    }));
}

// Takes an unknown controller to the point where its auth is sent and the request is published. No
// result is read here, because none comes before the user answers or the request is displaced.
void startWaiting(EngineHarness& host, ScriptedController& controller)
{
    controller.sendHello();
    ASSERT_TRUE(controller.readChallenge().has_value());
    controller.sendAuth();
    waitForRequest(host, controller);
}

TEST(SessionHostApproval, ARequestIsWithdrawnWhenItsConnectionCloses)
{
    EngineHarness host;
    ScriptedController controller(host.pool, host.port());
    startWaiting(host, controller);
    controller.close();
    // The controller only closed its socket; the request has to go without any answer from the
    // user.
    ASSERT_TRUE(host.until([&] { return !host.engine->pendingIncomingRequest.value().has_value(); }));
    // The late answer finds nothing to admit.
    host.engine->respondToIncomingRequest(true, true);
    host.runMain();
    EXPECT_EQ(host.engine->workingRole(), RemoteSessionEngine::Role::idle);
    EXPECT_EQ(host.engine->activeRole.value(), RemoteSessionEngine::Role::idle);
    // The same answer given to a live request makes the device trusted, as the next test shows, so
    // a late one must leave no trust behind.
    EXPECT_FALSE(host.deviceStore->isTrusted(controller.deviceID(), controller.identityPublicKeyBase64()));
}

// Two unknown controllers ask one after the other. The engine holds a single request, so the
// second displaces the first, and then has to wait before it can be approved.
TEST(SessionHostApproval, ANewerRequestDeniesTheWaitingOne)
{
    EngineHarness host;
    ScriptedController first(host.pool, host.port());
    ScriptedController second(host.pool, host.port());
    startWaiting(host, first);
    startWaiting(host, second);
    // The displaced controller is told why before its connection closes, so the result is read
    // first and the close awaited after it.
    auto result = first.readResult();
    ASSERT_TRUE(result.has_value());
    EXPECT_FALSE(result->accepted);
    EXPECT_EQ(result->reason.value_or(""), "Denied by host user");
    EXPECT_TRUE(first.waitClosed());
    EXPECT_TRUE(host.audited("Host denied incoming request"));
    EXPECT_EQ(host.engine->pendingIncomingRequest.value()->peerDeviceID, second.deviceID());

    // It took the waiting one's place: it cannot be approved in its first second.
    EXPECT_TRUE(host.engine->pendingIncomingRequest.value()->followsAnother);
    // This approval comes too early and is ignored, not kept for later: the same request is still
    // pending after the main queue has run.
    host.engine->respondToIncomingRequest(true, true);
    host.runMain();
    EXPECT_EQ(host.engine->pendingIncomingRequest.value()->peerDeviceID, second.deviceID());
    // Once the holding time has passed in fake time, the very same call is accepted.
    host.advanceSettled(RemoteSessionEngine::approvalHeldFor);
    host.engine->respondToIncomingRequest(true, true);
    auto accepted = second.readResult();
    ASSERT_TRUE(accepted.has_value());
    EXPECT_TRUE(accepted->accepted);
    // The result can reach the controller before the engine has published its new state, so the
    // state is waited for before the checks that follow from it.
    ASSERT_TRUE(host.until([&] { return host.engine->connectionState.value() == DeviceStatus::connected; }));
    EXPECT_FALSE(host.engine->pendingIncomingRequest.value().has_value());
    EXPECT_TRUE(host.deviceStore->isTrusted(second.deviceID(), second.identityPublicKeyBase64()));
    // Saved with the system its hello announced; no message says its architecture.
    const auto saved = host.deviceStore->savedDevices().front();
    EXPECT_EQ(saved.osVersion, "Scripted OS");
    EXPECT_EQ(saved.architecture, "");
}

TEST(SessionHostApproval, AControllerThatSaysNothingOfItsSystemIsSavedWithItUnknown)
{
    EngineHarness host;
    ScriptedController controller(host.pool, host.port());
    // An empty text is how this hello leaves its system unsaid; the saved device must carry the
    // same empty text and no made-up name.
    controller.sendHello({.osVersion = ""});
    ASSERT_TRUE(controller.readChallenge().has_value());
    controller.sendAuth();
    waitForRequest(host, controller);
    host.engine->respondToIncomingRequest(true, true);
    ASSERT_TRUE(controller.readResult().value_or(HandshakeResult{}).accepted);
    // Waits for the device to be saved instead of assuming that it is when the result arrives;
    // front() needs a list that is not empty.
    ASSERT_TRUE(host.until([&] { return !host.deviceStore->savedDevices().empty(); }));
    EXPECT_EQ(host.deviceStore->savedDevices().front().osVersion, "");
}

TEST(SessionHostApproval, AnsweringWithNoWaitingRequestOnlyClearsIt)
{
    EngineHarness host;
    // An approval with nothing to approve must not start a session, so the role is checked as well
    // as the request.
    host.engine->respondToIncomingRequest(true, false);
    host.runMain();
    EXPECT_FALSE(host.engine->pendingIncomingRequest.value().has_value());
    EXPECT_EQ(host.engine->workingRole(), RemoteSessionEngine::Role::idle);
}

// Both controllers are trusted beforehand, so each is admitted without the user. The second
// admission must end the first session with its own reason, and the close of the old connection,
// which comes later, must not touch the new session.
TEST(SessionHostSessions, ANewSessionTearsTheActiveOneDown)
{
    EngineHarness host;
    ScriptedController first(host.pool, host.port());
    ScriptedController second(host.pool, host.port());
    host.trust(first.deviceID(), "First", first.identityPublicKeyBase64());
    host.trust(second.deviceID(), "Second", second.identityPublicKeyBase64());
    ASSERT_TRUE(first.handshake().value_or(HandshakeResult{}).accepted);
    // The first session has to be in the history before the second begins, or the order checked
    // below would not be certain.
    ASSERT_TRUE(host.until([&] { return host.deviceStore->sessionHistory().size() == 1; }));
    ASSERT_TRUE(second.handshake().value_or(HandshakeResult{}).accepted);
    EXPECT_TRUE(first.waitClosed());
    EXPECT_TRUE(host.audited("Session ended: Replaced by a new incoming session"));
    ASSERT_TRUE(host.until([&] {
        const auto& history = host.deviceStore->sessionHistory();
        return history.size() == 2 && history[1].endedAt.has_value();
    }));
    // The newest session comes first: index 0 is the second controller's, still open, and index 1
    // the first controller's, ended.
    const auto& history = host.deviceStore->sessionHistory();
    EXPECT_EQ(history[1].remoteDeviceID, first.deviceID());
    EXPECT_EQ(history[1].status, "Replaced by a new incoming session");
    EXPECT_EQ(history[0].remoteDeviceID, second.deviceID());
    EXPECT_FALSE(history[0].endedAt.has_value());
    ASSERT_TRUE(host.until([&] { return host.engine->activePeerID.value() == second.deviceID(); }));
    EXPECT_EQ(host.engine->connectionState.value(), DeviceStatus::connected);

    // The replaced connection's close does not end the new session.
    EXPECT_EQ(host.engine->workingRole(), RemoteSessionEngine::Role::host);
    second.sendSealed(SessionPayloadKind::keyframeRequest, Bytes{1});
    // This time the close belongs to the session in place, so it does end it, and with a different
    // reason from the replacement.
    second.close();
    EXPECT_TRUE(host.audited("Session ended: Peer disconnected"));
    ASSERT_TRUE(host.until([&] { return host.engine->connectionState.value() == DeviceStatus::offline; }));
    EXPECT_EQ(host.engine->activeRole.value(), RemoteSessionEngine::Role::idle);
}

TEST(SessionHostSessions, ACaptureThatCannotStartLeavesTheSessionUp)
{
    EngineHarness::Options options;
    ScreenCaptureEngine::Environment capture;
    // Throws where the capture source would be made, as when the system refuses permission to
    // record the screen.
    capture.sourceFactory = []() -> std::unique_ptr<CaptureSource> { throw CaptureError::permissionDenied(); };
    options.capture = capture;
    EngineHarness host(options);
    ScriptedController controller(host.pool, host.port());
    host.trust(controller.deviceID(), "Viewer", controller.identityPublicKeyBase64());
    auto result = controller.handshake();
    ASSERT_TRUE(result && result->accepted);
    EXPECT_EQ(result->screenWidth, 0); // no display to measure
    const std::string text = CaptureError::permissionDenied().what();
    EXPECT_TRUE(host.audited("ScreenCaptureKit unavailable: " + text));
    // The user sees the bare text of the error, while the audit log puts a prefix before it.
    ASSERT_TRUE(host.until([&] { return host.engine->lastErrorMessage.value() == std::optional<std::string>(text); }));
    EXPECT_EQ(host.engine->connectionState.value(), DeviceStatus::connected);
    // A published state could be out of date, so a ping shows that the connection itself still
    // works after the failed capture.
    controller.sendFrame(WireFrameKind::ping, Bytes{2});
    EXPECT_TRUE(controller.readFrameOfKind(WireFrameKind::pong).has_value());
}

// One controller has the session while another, stopped after its challenge, sends packets that
// only an admitted peer may send. They must neither reach the session nor close the sender's
// connection.
TEST(SessionHostSessions, PacketsFromAConnectionInItsHandshakeAreDropped)
{
    EngineHarness host;
    ScriptedController active(host.pool, host.port());
    host.trust(active.deviceID(), "Active", active.identityPublicKeyBase64());
    ASSERT_TRUE(active.handshake().value_or(HandshakeResult{}).accepted);

    ScriptedController intruder(host.pool, host.port());
    intruder.sendHello();
    ASSERT_TRUE(intruder.readChallenge().has_value());
    // Its own cipher's packets, and a copy of a terminate message: none reaches the session.
    intruder.sendSealed(SessionPayloadKind::sessionTerminate, json::encode(SessionTerminateMessage{"hijack"}));
    intruder.sendFrame(WireFrameKind::encryptedPacket, Bytes(64, 0xEE));
    // A ping in the handshake is answered, byte for byte, and is not the session's activity.
    intruder.sendFrame(WireFrameKind::ping, Bytes{1, 2, 3});
    // Frames on one connection are read in order, so this pong also shows that the two packets
    // before it have been dealt with.
    const auto pong = intruder.readFrame(5s);
    ASSERT_TRUE(pong.has_value());
    EXPECT_EQ(pong->kind, WireFrameKind::pong);
    EXPECT_EQ(pong->payload, (Bytes{1, 2, 3}));
    // Dropping a packet of permitted size is not a reason to close; the next test sends one that
    // is too large, and that does close the connection.
    EXPECT_TRUE(intruder.stillOpen(100ms));
    EXPECT_EQ(host.engine->workingRole(), RemoteSessionEngine::Role::host);
    EXPECT_EQ(host.engine->workingConnectionState(), DeviceStatus::connected);
}

// The first half sends frames that must end a connection at once. The second half lets time run
// out for peers that send nothing wrong but stop halfway.
TEST(SessionHostLimits, UnauthenticatedPeersCannotHoldLargeFramesOrLinger)
{
    EngineHarness host;
    struct Case {
        std::string name;
        std::function<void(ScriptedController&)> send;
    };
    const std::vector<Case> closedAtOnce = {
        {"a frame header announcing 16 MiB",
            [](ScriptedController& c) {
                // The header announces almost 16 MiB and only 1000 bytes follow. A host that
                // waited for the rest would keep the connection open, so it has to decide from the
                // header alone.
                FrameHeader header{static_cast<std::uint8_t>(WireFrameKind::handshakeHello), 16 * 1024 * 1024 - 1};
                const auto head = header.encode();
                c.sendRaw(Bytes(head.begin(), head.end()));
                c.sendRaw(Bytes(1000, '{'));
            }},
        {"an encrypted packet just over the limit",
            [](ScriptedController& c) {
                // One byte more than a handshake frame may have. It is the size that counts here,
                // since a small packet of this kind is merely dropped.
                c.sendFrame(WireFrameKind::encryptedPacket, Bytes(HostHandshake::maxHandshakeFrameBytes + 1, 0));
            }},
        {"a malformed hello",
            [](ScriptedController& c) { c.sendFrame(WireFrameKind::handshakeHello, toBytes("{nope")); }},
        {"an auth before a hello",
            [](ScriptedController& c) { c.sendFrame(WireFrameKind::handshakeAuth, toBytes("{}")); }},
        {"an unknown frame kind",
            [](ScriptedController& c) {
                // A complete frame: one byte for the kind and four for a length of zero. With no
                // payload to object to, only the kind can be the reason for the close.
                c.sendRaw(Bytes{0x77, 0, 0, 0, 0});
            }},
    };
    for (const auto& c : closedAtOnce) {
        SCOPED_TRACE(c.name);
        ScriptedController controller(host.pool, host.port());
        c.send(controller);
        // The connection ends without a handshake result, so the peer is not told what was wrong.
        EXPECT_FALSE(controller.readFrameOfKind(WireFrameKind::handshakeResult, 2s).has_value());
        EXPECT_TRUE(controller.waitClosed());
    }

    // A peer that stalls in its handshake is closed at the time limit; one that waits for
    // the local user's answer is not.
    ScriptedController idle(host.pool, host.port());
    ScriptedController challenged(host.pool, host.port());
    ScriptedController waiting(host.pool, host.port());
    challenged.sendHello();
    ASSERT_TRUE(challenged.readChallenge().has_value());
    startWaiting(host, waiting);
    // Fake time may move only once the limits are scheduled. One scheduled after the 29 s step
    // would start from there, and the closes expected at 30 s would not come.
    ASSERT_TRUE(test::eventually([&] { return host.scheduler->pendingCount() >= 3; }));
    host.scheduler->advance(std::chrono::seconds(29));
    EXPECT_TRUE(idle.stillOpen(100ms));
    // This makes 30 s in all, the limit the engine uses when the test sets none.
    host.scheduler->advance(std::chrono::seconds(1));
    EXPECT_TRUE(idle.waitClosed());
    EXPECT_TRUE(challenged.waitClosed());
    EXPECT_TRUE(waiting.stillOpen(200ms));
    EXPECT_TRUE(host.engine->pendingIncomingRequest.value().has_value());
}

TEST(SessionHostLimits, AnAdmittedPeerMaySendLargeFrames)
{
    EngineHarness host;
    ScriptedController controller(host.pool, host.port());
    host.trust(controller.deviceID(), "Controller", controller.identityPublicKeyBase64());
    ASSERT_TRUE(controller.handshake().value_or(HandshakeResult{}).accepted);
    // A clipboard text of 200 KB, over the handshake limit, within the session's.
    ClipboardMessage message{std::string(200'000, 'x'), 0};
    controller.sendSealed(SessionPayloadKind::clipboardText, json::encode(message));
    // The ping follows the large frame on the same connection, so its pong shows that the frame
    // was read and did not close it.
    controller.sendFrame(WireFrameKind::ping, Bytes{9});
    auto pong = controller.readFrameOfKind(WireFrameKind::pong);
    ASSERT_TRUE(pong.has_value());
    EXPECT_EQ(host.engine->workingConnectionState(), DeviceStatus::connected);
}

// Keeps each advertisement whole for the test to examine and puts nothing on the network. The
// handler is never called, so the engine has to manage without hearing that the service is
// established. The log is shared because the engine owns the publisher while the test reads what
// it recorded.
class RecordingPublisher final : public ServicePublisher {
public:
    explicit RecordingPublisher(std::shared_ptr<test::EventQueue<ServiceAdvertisement>> log) : log_(std::move(log)) { }
    void publish(ServiceAdvertisement advertisement, EstablishedHandler) override
    {
        log_->push(std::move(advertisement));
    }
    void withdraw() override { }

private:
    std::shared_ptr<test::EventQueue<ServiceAdvertisement>> log_;
};

// Follows one listener from its first advertisement through a restart to being switched off, with
// a second engine trying to take its port in between.
TEST(SessionHostAgent, ListensAdvertisesAndReportsAPortInUse)
{
    auto advertisements = std::make_shared<test::EventQueue<ServiceAdvertisement>>();
    EngineHarness::Options options;
    options.servicePublisher = [advertisements] { return std::make_unique<RecordingPublisher>(advertisements); };
    EngineHarness host(options);
    auto advertisement = advertisements->pop();
    ASSERT_TRUE(advertisement.has_value());
    EXPECT_EQ(advertisement->type, "_zrremote._tcp");
    EXPECT_EQ(advertisement->name, "Engine Host");
    EXPECT_EQ(advertisement->port, host.port());
    EXPECT_EQ(advertisement->txt.text("id"), host.identity->deviceID());
    EXPECT_EQ(advertisement->txt.text("name"), "Engine Host");
    EXPECT_EQ(advertisement->txt.text("os"), "Test OS");
    EXPECT_EQ(advertisement->txt.text("port"), std::to_string(host.port()));
    EXPECT_EQ(advertisement->txt.text("ip"), "192.0.2.7");
    // The five entries read above are the whole record, so anything added to what the host tells
    // the network fails here.
    EXPECT_EQ(advertisement->txt.entries().size(), 5U);

    // Starting again replaces the listener; the old one's cancellation changes nothing.
    host.engine->startHostAgent();
    ASSERT_TRUE(host.until([&] { return host.engine->listeningPort() == host.port(); }));
    host.runMain();
    EXPECT_TRUE(host.engine->isHostListenerRunning.value());
    ScriptedController controller(host.pool, host.port());
    // A challenge shows that the new listener serves connections and does not merely report that
    // it runs.
    controller.sendHello();
    EXPECT_TRUE(controller.readChallenge().has_value());

    // A second engine on the same port reports failure through its published state.
    EngineHarness::Options quiet;
    // The agent must not start with the harness, because the port it is to fail on is set only
    // afterwards.
    quiet.startAgent = false;
    EngineHarness other(quiet);
    other.settings->directListenPort.set(host.port());
    other.engine->startHostAgent();
    ASSERT_TRUE(other.until([&] { return other.engine->hostListenerFailure.value().has_value(); }));
    // It never said it listened.
    EXPECT_EQ(
        std::ranges::count(other.auditMessages(), "Host agent listening on port " + std::to_string(host.port())), 0);
    EXPECT_FALSE(other.engine->isHostListenerRunning.value());
    EXPECT_EQ(other.engine->listeningPort(), 0);

    // With incoming connections off nothing listens.
    host.settings->allowIncomingConnections.set(false);
    // The listener stays as it is until the agent is started again; that start finds the setting
    // off and leaves nothing listening.
    host.engine->startHostAgent();
    ASSERT_TRUE(host.until([&] { return !host.engine->isHostListenerRunning.value(); }));
}

// Publishes and withdrawals in order, as "publish <port>" and "withdraw".
class LoggingPublisher final : public ServicePublisher {
public:
    explicit LoggingPublisher(std::shared_ptr<test::EventQueue<std::string>> log) : log_(std::move(log)) { }
    void publish(ServiceAdvertisement advertisement, EstablishedHandler) override
    {
        log_->push("publish " + std::to_string(advertisement.port));
    }
    void withdraw() override { log_->push("withdraw"); }
    // Letting the publisher go takes its advertisement back too, so it is logged the same way. One
    // publisher can therefore log more than one withdrawal.
    ~LoggingPublisher() override { log_->push("withdraw"); }

private:
    std::shared_ptr<test::EventQueue<std::string>> log_;
};

// The port is held by another acceptor at first. The failed start must be logged and published
// with its reason and leave nothing advertised; once the port is released, the same engine must
// listen, advertise and clear the failure.
TEST(SessionHostAgent, AListenerThatCannotBindIsNotAdvertised)
{
    boost::asio::io_context context;
    // Bound to a port of the system's choosing and kept open, so the engine's own bind on that
    // port fails until taken.close().
    boost::asio::ip::tcp::acceptor taken(context, {boost::asio::ip::tcp::v6(), 0});
    const auto port = taken.local_endpoint().port();
    auto events = std::make_shared<test::EventQueue<std::string>>();
    EngineHarness::Options quiet;
    quiet.startAgent = false;
    quiet.servicePublisher = [events] { return std::make_unique<LoggingPublisher>(events); };
    EngineHarness host(quiet);
    host.settings->directListenPort.set(port);
    host.engine->startHostAgent();
    ASSERT_TRUE(host.until([&] {
        const auto messages = host.auditMessages();
        return std::ranges::any_of(
            messages, [](const std::string& message) { return message.starts_with("Direct listener start failed: "); });
    }));
    // Kept in a local because failed points into it and is read again further down. The wait above
    // guarantees that there is such a message.
    const auto messages = host.auditMessages();
    const auto failed = std::ranges::find_if(
        messages, [](const std::string& message) { return message.starts_with("Direct listener start failed: "); });
    // Longer than the prefix alone, so the message does give a reason.
    EXPECT_GT(failed->size(), std::string_view("Direct listener start failed: ").size()) << *failed;
    // A listener that never listened is not said to listen.
    const std::string listening = "Host agent listening on port " + std::to_string(port);
    EXPECT_EQ(std::ranges::count(host.auditMessages(), listening), 0);
    EXPECT_FALSE(host.engine->isHostListenerRunning.value());
    // The screens can say why, in the audit log's words.
    host.runMain();
    // The published failure is the log message without its prefix: "Direct listener start failed:
    // X" is published as "X".
    EXPECT_EQ(host.engine->hostListenerFailure.value(),
        failed->substr(std::string_view("Direct listener start failed: ").size()));
    // Turned off, nothing is said to have failed.
    host.settings->allowIncomingConnections.set(false);
    host.engine->startHostAgent();
    ASSERT_TRUE(host.until([&] { return !host.engine->hostListenerFailure.value(); }));
    // Only the setting is put back; the agent is not started again until the port is free.
    host.settings->allowIncomingConnections.set(true);

    // Whatever was said on the network was taken back: the last word is a withdrawal, if any.
    std::vector<std::string> said;
    // Takes what is there without waiting. It also empties the queue, so the next event read must
    // come from the start that succeeds.
    while (auto event = events->pop(std::chrono::milliseconds(0))) {
        said.push_back(*event);
    }
    EXPECT_TRUE(said.empty() || said.back() == "withdraw") << ::testing::PrintToString(said);

    // Once the port is free the next start listens, and advertises only then.
    taken.close();
    host.engine->startHostAgent();
    ASSERT_TRUE(host.until([&] { return events->size() > 0; }));
    auto published = events->pop();
    ASSERT_TRUE(published.has_value());
    EXPECT_EQ(*published, "publish " + std::to_string(port));
    EXPECT_EQ(host.engine->listeningPort(), port);
    ASSERT_TRUE(host.until([&] { return host.engine->isHostListenerRunning.value(); }));
    EXPECT_FALSE(host.engine->hostListenerFailure.value());
    // Only now does it say it listens, once, after every failure (the log lists the newest first).
    const auto listened = host.auditMessages();
    // The count covers the whole log, so a failed start that had claimed to listen would make it
    // two.
    EXPECT_EQ(std::ranges::count(listened, listening), 1);
    // With the newest first, a smaller position means later: the listening message must stand
    // before the most recent failure.
    EXPECT_LT(std::ranges::find(listened, listening), std::ranges::find_if(listened, [](const std::string& message) {
        return message.starts_with("Direct listener start failed: ");
    }));
}

// Start, stop and start follow one another without the main queue running in between, so reports
// of listeners already replaced may still be on their way when the last one starts.
TEST(SessionHostAgent, AReplacedListenersReportsChangeNothing)
{
    EngineHarness host;
    std::vector<bool> published;
    // Records each value as it is published, because a brief wrong state would not show in the
    // final value. The agent was already started with the harness.
    auto subscription = host.engine->isHostListenerRunning.subscribe([&](bool value) { published.push_back(value); });
    host.engine->startHostAgent();
    host.engine->stopHostAgent();
    host.engine->startHostAgent();
    // Waits for the newest listener's report, whatever it says, not for a state by a time.
    ASSERT_TRUE(host.until([&] { return published.size() == 2; }));
    // Runs the queue once more after the second value, to give a late report the chance to show
    // itself.
    host.runMain();
    // One stop and one start are all that may be seen; a report from a replaced listener would add
    // a value or change the order.
    EXPECT_EQ(published, (std::vector<bool>{false, true}));
    EXPECT_NE(host.engine->listeningPort(), 0);
}

TEST(SessionHostAgent, ConnectionsAreClosedWhenIncomingConnectionsAreOff)
{
    EngineHarness host;
    // The agent is not started again after this change, so the new connection has to be judged by
    // the setting as it is now.
    host.settings->allowIncomingConnections.set(false);
    ScriptedController controller(host.pool, host.port());
    EXPECT_TRUE(controller.waitClosed());
}

// The agent is left off, so the values are those the engine itself begins with and none comes from
// a listener's report.
TEST(SessionEngineState, ANewEnginePublishesItsInitialState)
{
    EngineHarness::Options quiet;
    quiet.startAgent = false;
    EngineHarness host(quiet);
    host.runMain();
    const auto& engine = *host.engine;
    EXPECT_EQ(engine.connectionState.value(), DeviceStatus::offline);
    EXPECT_EQ(engine.activeRole.value(), RemoteSessionEngine::Role::idle);
    EXPECT_TRUE(engine.activePeerName.value().empty());
    EXPECT_TRUE(engine.activePeerID.value().empty());
    EXPECT_TRUE(engine.connectionStatusDetail.value().empty());
    EXPECT_TRUE(engine.pendingOutgoingSAS.value().empty());
    EXPECT_FALSE(engine.latestFrame.value());
    EXPECT_FALSE(engine.lastErrorMessage.value().has_value());
    EXPECT_FALSE(engine.pendingIncomingRequest.value().has_value());
    EXPECT_FALSE(engine.isHostListenerRunning.value());
    EXPECT_EQ(engine.telemetry.value(), SessionTelemetry{});
    EXPECT_EQ(engine.telemetry.value().activeCodec, "H.264 HW");
    // The escape is an em dash, which takes the place of a size as long as there is no picture.
    EXPECT_EQ(engine.telemetry.value().resolution, "\u2014");

    struct Case {
        std::int64_t setting;
        std::uint64_t bytes;
    };
    // The setting counts units of 1,048,576 bytes: 250 gives 262,144,000. Zero and negative values
    // count as 1. The last setting is 2^44, and times 2^20 that is 2^64, one more than 64 bits can
    // hold, so the result stays at the maximum instead of wrapping round to 0.
    for (const auto& c : {Case{0, 1'048'576}, Case{-5, 1'048'576}, Case{250, 262'144'000},
             Case{17'592'186'044'416, std::numeric_limits<std::uint64_t>::max()}}) {
        EXPECT_EQ(RemoteSessionEngine::maxFileSizeBytes(c.setting), c.bytes) << c.setting;
    }
}

TEST(SessionEngineState, SettingsAreReadOnceAtConstruction)
{
    EngineHarness::Options quiet;
    quiet.startAgent = false;
    EngineHarness host(quiet);
    EXPECT_EQ(host.engine->enableClipboardSync(), host.settings->clipboardSyncEnabled.get());
    // Taking the opposite of the current value makes the test work whichever way the setting
    // starts.
    const bool before = host.engine->enableClipboardSync();
    host.settings->clipboardSyncEnabled.set(!before);
    // The engine keeps the value it read when it was made; a change in the store alone does not
    // reach it.
    EXPECT_EQ(host.engine->enableClipboardSync(), before);
    EXPECT_FALSE(host.engine->syncClipboardNow(true)); // not connected
}

} // namespace
} // namespace zr
