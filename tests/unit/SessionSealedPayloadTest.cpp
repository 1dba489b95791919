/*
 * These tests run a whole host engine against a scripted controller and check what happens to
 * sealed packets after admission. Packets that fail to open end the session with a stated reason,
 * while packets that open but carry an unusable body are dropped. Clipboard text is followed in
 * both directions, and several threads send at once to show that the peer can still open
 * everything in order. Most tests begin with a trusted handshake, and where nothing visible should
 * happen they send a ping and wait for the pong before checking.
 */
#include <gtest/gtest.h>

#include <thread>

#include "support/EngineHarness.h"
#include "support/LogCapture.h"
#include "support/ScriptedController.h"
#include "support/Sync.h"

namespace zr {
namespace {

using namespace std::chrono_literals;
using test::EngineHarness;
using test::ScriptedController;

// The controller's identity is put in the host's trust store before the handshake, which is
// expected to be accepted on that basis. It then waits for the engine to report connected, so
// callers can send at once. The checks are EXPECTs, so a failed admission is recorded but the
// controller is still returned.
std::unique_ptr<ScriptedController> admitTrusted(EngineHarness& host)
{
    auto controller = std::make_unique<ScriptedController>(host.pool, host.port());
    host.trust(controller->deviceID(), "Viewer", controller->identityPublicKeyBase64());
    auto result = controller->handshake();
    EXPECT_TRUE(result && result->accepted);
    EXPECT_TRUE(host.until([&] { return host.engine->connectionState.value() == DeviceStatus::connected; }));
    return controller;
}

// The terminate message the host sends before it closes, skipping video.
std::optional<std::string> terminateReason(ScriptedController& controller)
{
    // Packets of any other kind are read and discarded. The loop ends with nullopt when readSealed
    // has nothing more to give, which callers see as a missing reason.
    while (auto opened = controller.readSealed()) {
        if (opened->kind == SessionPayloadKind::sessionTerminate) {
            return json::decode<SessionTerminateMessage>(opened->payload).reason;
        }
    }
    return std::nullopt;
}

TEST(SessionSealedPayloads, APacketThatFailsToOpenEndsTheSession)
{
    struct Case {
        std::string name;
        std::function<void(ScriptedController&)> send;
        std::string reason;
        std::string auditMessage;
    };
    const std::vector<Case> cases = {
        {"replayed packet",
            [](ScriptedController& c) {
                // The packet is sealed once and sent twice. The first copy is a valid heartbeat,
                // so it is the second that has to be recognised as a replay.
                const Bytes packet = c.seal(SessionPayloadKind::sessionHeartbeat, Bytes{1});
                c.sendFrame(WireFrameKind::encryptedPacket, packet);
                c.sendFrame(WireFrameKind::encryptedPacket, packet);
            },
            "Security violation: replay detected", "Replay packet detected \u2014 terminating session"},
        {"corrupted tag",
            [](ScriptedController& c) {
                Bytes packet = c.seal(SessionPayloadKind::sessionHeartbeat, Bytes{1});
                // Flipping a single bit is enough for authentication to fail, while the length and
                // the rest of the packet stay valid.
                packet.back() ^= 0x01;
                c.sendFrame(WireFrameKind::encryptedPacket, packet);
            },
            "Security violation: packet integrity failed", "AEAD decryption failure \u2014 terminating session"},
        {"short packet", [](ScriptedController& c) { c.sendFrame(WireFrameKind::encryptedPacket, Bytes(5, 0)); },
            "Security violation: packet integrity failed", "AEAD decryption failure \u2014 terminating session"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case ends its session, so the next one needs a fresh host and a new handshake.
        EngineHarness host;
        auto controller = admitTrusted(host);
        c.send(*controller);
        // The reason is read before waiting for the close because it arrives as a sealed packet on
        // the same connection. The "none" fallback makes a close without a terminate message fail
        // the comparison.
        EXPECT_EQ(terminateReason(*controller).value_or("none"), c.reason);
        EXPECT_TRUE(controller->waitClosed());
        EXPECT_TRUE(host.audited(c.auditMessage));
        EXPECT_TRUE(host.audited("Session ended: " + c.reason));
        ASSERT_TRUE(host.until([&] { return host.engine->activeRole.value() == RemoteSessionEngine::Role::idle; }));
    }
}

TEST(SessionSealedPayloads, MalformedOrMisplacedPayloadsAreDroppedAndTheSessionGoesOn)
{
    // Declared before the host, so it is destroyed after it and covers the engine's whole life.
    test::LogCapture logs;
    EngineHarness host;
    auto controller = admitTrusted(host);
    // Two sorts of payload are mixed here: bodies that do not decode for their kind, such as an
    // unknown input kind or an empty fileComplete, and kinds that pass without a decoding
    // complaint, such as video sent to a host or an empty heartbeat. The log checks at the end
    // tell them apart.
    const std::vector<std::pair<SessionPayloadKind, Bytes>> payloads = {
        {SessionPayloadKind::videoFrame, Bytes(40, 1)}, // a host has no decoder
        {SessionPayloadKind::inputEvent, toBytes("{\"kind\":\"teleport\"}")},
        {SessionPayloadKind::inputEvent, toBytes("not json")},
        {SessionPayloadKind::clipboardText, toBytes("[]")},
        {SessionPayloadKind::fileOffer, toBytes("{}")},
        {SessionPayloadKind::fileChunk, toBytes("{\"transferID\":\"x\"}")},
        {SessionPayloadKind::fileAccept, toBytes("null")},
        {SessionPayloadKind::fileComplete, Bytes{}},
        {SessionPayloadKind::fileCancel, Bytes(3, 0xFF)},
        {SessionPayloadKind::qualityChange, toBytes("{\"preset\":\"ultra\"}")},
        {SessionPayloadKind::sessionHeartbeat, Bytes{}},
        {SessionPayloadKind::keyframeRequest, Bytes{}},
    };
    for (const auto& [kind, payload] : payloads) {
        controller->sendSealed(kind, payload);
    }
    // A later hello or auth on the admitted connection is ignored too.
    controller->sendHello();
    // The pong is taken as the sign that the host has worked through what was sent before the
    // ping, so the state can be read directly afterwards without polling. It also shows that the
    // connection still answers.
    controller->sendFrame(WireFrameKind::ping, Bytes{4});
    auto pong = controller->readFrameOfKind(WireFrameKind::pong);
    ASSERT_TRUE(pong.has_value());
    EXPECT_EQ(host.engine->workingConnectionState(), DeviceStatus::connected);
    EXPECT_EQ(host.engine->workingRole(), RemoteSessionEngine::Role::host);

    // A terminate that is not JSON still ends the session, with the default reason.
    controller->sendSealed(SessionPayloadKind::sessionTerminate, toBytes("bye"));
    EXPECT_TRUE(controller->waitClosed());
    EXPECT_TRUE(host.audited("Session ended: Terminated by peer"));

    // Each one whose body does not decode leaves a line naming its kind; a misplaced one does not.
    for (const std::string_view kind : {"inputEvent", "clipboardText", "fileOffer", "fileChunk", "fileAccept",
             "fileComplete", "fileCancel", "qualityChange", "sessionTerminate"}) {
        EXPECT_TRUE(logs.contains({kind, " payload", "does not decode"})) << kind;
    }
    for (const std::string_view kind : {"videoFrame", "sessionHeartbeat", "keyframeRequest"}) {
        // The session has already ended by now, so the absence of a line is judged after the
        // payloads were dealt with and not while they were still on their way.
        EXPECT_FALSE(logs.contains({kind, "does not decode"})) << kind;
    }
}

// The test's thread and the host's code share this object, so each method takes the mutex and text
// is returned as a copy. setText raises the count even when the text is unchanged, so a reader
// comparing counts sees every write.
class SealedTestPasteboard final : public Pasteboard {
public:
    std::int64_t changeCount() override
    {
        std::lock_guard lock(mutex);
        return count;
    }
    std::optional<std::string> text() override
    {
        std::lock_guard lock(mutex);
        return value;
    }
    void setText(const std::string& text) override
    {
        std::lock_guard lock(mutex);
        value = text;
        ++count;
    }

    std::mutex mutex;
    std::optional<std::string> value;
    std::int64_t count = 0;
};

// The order matters: the peer's text must have arrived before the local copy is made, or it could
// overwrite it. The last part repeats both directions with syncing switched off.
TEST(SessionSealedPayloads, ClipboardTextGoesBothWaysWhileConnected)
{
    auto pasteboard = std::make_shared<SealedTestPasteboard>();
    EngineHarness::Options options;
    options.pasteboard = pasteboard;
    EngineHarness host(options);
    host.engine->setEnableClipboardSync(true);
    auto controller = admitTrusted(host);

    controller->sendSealed(SessionPayloadKind::clipboardText, json::encode(ClipboardMessage{"from the viewer", 1.0}));
    ASSERT_TRUE(host.until([&] { return pasteboard->text() == std::optional<std::string>("from the viewer"); }));

    pasteboard->setText("copied on the host");
    bool synced = false;
    // The closure writes to a local by reference, which works because runMain runs the queue
    // before synced is read.
    host.mainQueue->post([&] { synced = host.engine->syncClipboardNow(true); }); // asked on the main queue
    host.runMain();
    EXPECT_TRUE(synced);
    std::optional<std::string> received;
    // Other kinds may arrive first and are skipped. If the connection ends before any clipboard
    // text, received stays empty and the comparison below fails.
    while (auto opened = controller->readSealed()) {
        if (opened->kind == SessionPayloadKind::clipboardText) {
            received = json::decode<ClipboardMessage>(opened->payload).text;
            break;
        }
    }
    EXPECT_EQ(received, "copied on the host");

    // Switched off, the peer's text is dropped.
    host.engine->setEnableClipboardSync(false);
    controller->sendSealed(SessionPayloadKind::clipboardText, json::encode(ClipboardMessage{"ignored", 2.0}));
    controller->sendFrame(WireFrameKind::ping, Bytes{1});
    ASSERT_TRUE(controller->readFrameOfKind(WireFrameKind::pong).has_value());
    // After the pong, running the main queue gives any clipboard write posted there its chance, so
    // the unchanged text shows a drop and not merely a delay.
    host.runMain();
    EXPECT_EQ(pasteboard->text(), "copied on the host");
    EXPECT_FALSE(host.engine->syncClipboardNow(true));
}

// Sealing and sending have to happen as one step across threads: if two packets swapped places
// between the two, the controller would receive them out of sequence. Four threads of 150 payloads
// each give 600, with video frames in between.
TEST(SessionSealedPayloads, ConcurrentSendersReachThePeerInSequence)
{
    // Real-time capture of a synthetic screen adds video frames from the encoder's thread.
    EngineHarness::Options options;
    ScreenCaptureEngine::Environment capture;
    auto screen = test::SyntheticCaptureSource::makeControl(test::quadrantPicture(320, 240));
    capture.sourceFactory = [screen] { return std::make_unique<test::SyntheticCaptureSource>(screen); };
    options.capture = capture;
    EngineHarness host(options);
    auto controller = admitTrusted(host);

    // A thread's index selects its kind, so a payload's thread number can be checked against the
    // kind it arrived under.
    const std::vector<SessionPayloadKind> kinds = {SessionPayloadKind::inputEvent, SessionPayloadKind::clipboardText,
        SessionPayloadKind::fileChunk, SessionPayloadKind::fileCancel};
    constexpr int perThread = 150;
    std::vector<std::thread> senders;
    for (std::size_t thread = 0; thread < kinds.size(); ++thread) {
        // The thread number is captured by value because the loop goes on changing its variable
        // while the senders run.
        senders.emplace_back([&, thread] {
            for (int index = 0; index < perThread; ++index) {
                Bytes payload;
                // Each body starts with two big-endian 32-bit numbers, sender and index, and is
                // padded to 1024 bytes. These bodies are not valid messages of their kinds, which
                // does not matter as the controller here reads them only as raw bytes.
                appendBigEndian(payload, static_cast<std::uint32_t>(thread));
                appendBigEndian(payload, static_cast<std::uint32_t>(index));
                payload.resize(1024, 0x5A);
                host.engine->sendEncrypted(kinds[thread], payload);
            }
        });
    }
    std::vector<int> next(kinds.size(), 0);
    int received = 0;
    int video = 0;
    bool failed = false;
    while (!failed && received < perThread * static_cast<int>(kinds.size())) {
        std::optional<OpenedPayload> opened;
        try {
            // An exception is caught here because letting it leave the test would destroy threads
            // that have not been joined, which terminates the process.
            opened = controller->readSealed(); // every packet opens, in order
        } catch (const std::exception& error) {
            ADD_FAILURE() << "packet " << received << " did not open: " << error.what();
            failed = true;
            break;
        }
        if (!opened) {
            ADD_FAILURE() << received << " payloads arrived";
            failed = true;
            break;
        }
        if (opened->kind == SessionPayloadKind::videoFrame) {
            ++video;
            continue;
        }
        ByteReader reader(opened->payload);
        std::uint32_t thread = 0;
        std::uint32_t index = 0;
        EXPECT_EQ(reader.get(thread), ByteStatus::ok);
        EXPECT_EQ(reader.get(index), ByteStatus::ok);
        // Checked before the number is used to index kinds and next.
        if (thread >= kinds.size()) {
            ADD_FAILURE() << "unknown sender " << thread;
            failed = true;
            break;
        }
        EXPECT_EQ(opened->kind, kinds[thread]);
        // Order is required within each sender only. Arrivals of sender 2 index 0, sender 0 index
        // 0, sender 2 index 1 pass, while sender 2 index 1 arriving first fails.
        EXPECT_EQ(static_cast<int>(index), next[thread]++);
        ++received;
    }
    // Reading has stopped early, so the connection is closed first to keep the joins below from
    // waiting on senders that nobody reads from.
    if (failed) {
        controller->close();
    }
    for (auto& sender : senders) {
        sender.join();
    }
    // A fatal assertion returns from the test, so it has to come after the joins.
    ASSERT_FALSE(failed);
    // Video keeps flowing alongside (the flow control lets frames through as they complete).
    while (video == 0) {
        // If no video came among the 600 payloads, reading goes on until one frame does. The
        // assertion ends the loop should the connection close first.
        auto opened = controller->readSealed();
        ASSERT_TRUE(opened.has_value());
        video += opened->kind == SessionPayloadKind::videoFrame ? 1 : 0;
    }
}

} // namespace
} // namespace zr
