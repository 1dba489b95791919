/*
 * Runs a host engine and a controller engine against each other and checks what each user would
 * notice: clipboard text, files, session ends, reconnection, video and input. Most tests build a
 * fresh EnginePair, connect it through connectTrusted, act on one engine and wait with until for
 * the effect on the other. Work crosses sockets and two main queues, so a result is waited for, or
 * the queue is run, before it is checked. Things that must not happen are checked after something
 * later has arrived, such as the marker file of barrier, or after fake time has been advanced well
 * past the moment they were due.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <random>

#include "Input/VirtualKeyTable.h"
#include "Models/InputDevice.h"
#include "support/EngineHarness.h"
#include "support/EnginePair.h"
#include "support/FakePasteboard.h"
#include "support/LinkProxy.h"
#include "support/RecordingInputDevice.h"
#include "support/ScriptedController.h"
#include "support/Sync.h"
#include "support/TempDir.h"
#include "support/VideoSupport.h"

// A host engine and a controller engine talking over real loopback sockets with real
// ciphers; each side's timers run in its own fake time.

namespace zr {
namespace {

using namespace std::chrono_literals;
using test::EngineHarness;
using test::EnginePair;
using test::FakePasteboard;
using test::showColour;
using test::showsColour;
using Role = RemoteSessionEngine::Role;
using Status = FileTransferItem::Status;

// Trust is set up before connecting, so the host needs nobody to approve the controller. Waiting
// for the host's session count as well as the connection lets callers rely on exactly one recorded
// session. A failed ASSERT here returns only from this helper; the calling test goes on.
void connectTrusted(EnginePair& pair, const std::string& address)
{
    pair.trustController();
    pair.controller.engine->connect(address);
    ASSERT_TRUE(pair.connected());
    ASSERT_TRUE(pair.until([&] { return pair.hostSessions() == 1; }));
}

// Both sides list a transfer under the same id, so one id finds the sender's and the receiver's
// item. The result is a copy, unaffected by later progress, and is empty while that side has no
// such item.
std::optional<FileTransferItem> itemOf(EngineHarness& side, Uuid id)
{
    for (const auto& item : side.engine->fileTransfer()->items().value()) {
        if (item.id == id) {
            return item;
        }
    }
    return std::nullopt;
}

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened gives an empty
// string rather than an error.
std::string fileText(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeFile(const std::filesystem::path& path, const std::string& content)
{
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // file is complete before anyone sends it.
    std::ofstream(path, std::ios::binary) << content;
}

// Sends a file from one engine to the other and waits until both sides have finished it.
Uuid sendFile(EnginePair& pair, EngineHarness& from, EngineHarness& to, const std::filesystem::path& file)
{
    const auto started = from.engine->fileTransfer()->initiateSend(file);
    const Uuid* id = std::get_if<Uuid>(&started);
    // ADD_FAILURE is used because a fatal ASSERT cannot stand in a function that returns a value.
    // The caller gets a default Uuid and carries on with a test already marked as failed.
    if (id == nullptr) {
        ADD_FAILURE() << "the send did not start: " << std::get<Error>(started).description();
        return {};
    }
    // The two sides finish at different moments, and the receiver has no item at all at first, so
    // both must exist and both be finished. Finished is not taken as success: callers compare the
    // status with completed themselves.
    EXPECT_TRUE(pair.until([&] {
        const auto sent = itemOf(from, *id);
        const auto received = itemOf(to, *id);
        return sent && received && sent->isFinished() && received->isFinished();
    }));
    return *id;
}

// Something the sender sends after whatever it sent before, and the receiver hands to its
// main queue after whatever it received before: once it is in, so is all that went before.
void barrier(EnginePair& pair, EngineHarness& from, EngineHarness& to)
{
    // The counter lives for the whole process, so the markers are marker-1.txt, marker-2.txt and
    // so on, and no two barriers share a file name, even within one pair.
    static int next = 0;
    const auto file = from.folder / ("marker-" + std::to_string(++next) + ".txt");
    writeFile(file, "marker");
    const Uuid id = sendFile(pair, from, to, file);
    ASSERT_EQ(itemOf(to, id).value_or(FileTransferItem{}).status, Status::completed);
}

// Lets one side's clipboard manager poll once; a manager that is not running never polls.
void pollOnce(EnginePair& pair, EngineHarness& side, FakePasteboard& board)
{
    if (!side.engine->clipboard()->isActive()) {
        return;
    }
    // The count is taken before time moves, otherwise a quick poll could already be included and
    // the wait below would never see it grow. Advancing by exactly one interval makes one poll
    // due; the wait then covers the read itself, which happens on the main queue.
    const auto before = board.countReads();
    side.scheduler->advance(ClipboardManager::pollInterval);
    ASSERT_TRUE(pair.until([&] { return board.countReads() > before; }));
}

// Each direction follows the same order: set the text, poll the sending side, send a barrier
// behind it, run the receiving main queue, then compare. The barrier gives the cases where nothing
// may cross a definite point at which to look, instead of a guess at how long to wait.
TEST(SessionTwoEngines, ClipboardTextGoesBothWaysWhileSyncIsOn)
{
    struct Case {
        std::string name;
        bool hostSetting; // read by the host engine when it is made
        bool controllerSettingOffAfterStart; // too late: the engine read it at construction
        bool viewerSwitchesOff; // the controller's viewer turns sync off during the session
        bool crosses;
    };
    // Text crosses when the host's setting was on at construction and the viewer has not switched
    // sync off. The third case turns the controller's setting off too late and so still expects
    // text to cross.
    const std::vector<Case> cases = {
        {"both on", true, false, false, true},
        {"off in the host's settings", false, false, false, false},
        {"setting changed after the engine was made", true, true, false, true},
        {"switched off in the viewer", true, false, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case gets its own boards, so no text or read count carries over. The test shares
        // ownership with the engines because it sets text and counts reads and writes from
        // outside.
        auto hostBoard = std::make_shared<FakePasteboard>();
        auto controllerBoard = std::make_shared<FakePasteboard>();
        EngineHarness::Options hostOptions;
        hostOptions.pasteboard = hostBoard;
        // The setting has to go in through configure, because the host engine reads it while it is
        // being made; setting it once the pair exists would come too late.
        hostOptions.configure = [&](SettingsStore& settings) { settings.clipboardSyncEnabled.set(c.hostSetting); };
        EngineHarness::Options controllerOptions;
        controllerOptions.pasteboard = controllerBoard;
        EnginePair pair(hostOptions, controllerOptions);
        if (c.controllerSettingOffAfterStart) {
            pair.controller.settings->clipboardSyncEnabled.set(false);
        }
        connectTrusted(pair, pair.address());
        // Started, and each running manager has taken the text already there as old news
        // (a read of its board on the main queue).
        ASSERT_TRUE(pair.until([&] {
            // With the host's setting off its manager stays inactive and never reads, so the read
            // count is required only when the setting is on; otherwise this wait could not
            // succeed.
            return pair.host.engine->clipboard()->isActive() == c.hostSetting
                && (!c.hostSetting || hostBoard->countReads() > 0) && pair.controller.engine->clipboard()->isActive()
                && controllerBoard->countReads() > 0;
        }));
        if (c.viewerSwitchesOff) {
            // Only the controller's side is switched here, yet the case expects both directions to
            // stop: the controller neither sends its own text nor takes the host's.
            pair.controller.engine->setEnableClipboardSync(false);
        }
        auto& host = pair.host;
        auto& controller = pair.controller;

        // Copied on the controller.
        controllerBoard->setText("copied on the controller");
        pollOnce(pair, controller, *controllerBoard);
        barrier(pair, controller, host);
        host.runMain();
        EXPECT_EQ(hostBoard->text().value_or("nothing"), c.crosses ? "copied on the controller" : "nothing");
        // The host's next poll does not send the controller's own text back.
        const auto controllerWrites = controllerBoard->writes();
        // Writes are counted instead of comparing text, because an echo would put the same words
        // back on the board and the text alone would look unchanged.
        pollOnce(pair, host, *hostBoard);
        barrier(pair, host, controller);
        controller.runMain();
        EXPECT_EQ(controllerBoard->writes(), controllerWrites);

        // Copied on the host.
        hostBoard->setText("copied on the host");
        pollOnce(pair, host, *hostBoard);
        barrier(pair, host, controller);
        controller.runMain();
        // Where nothing crosses, the controller's board still holds the text it copied itself in
        // the first half, not an empty board.
        EXPECT_EQ(
            controllerBoard->text().value_or("nothing"), c.crosses ? "copied on the host" : "copied on the controller");
        const auto hostWrites = hostBoard->writes();
        // The same echo check in the other direction: the controller polls after taking the host's
        // text, and the host's board must not be written again.
        pollOnce(pair, controller, *controllerBoard);
        barrier(pair, controller, host);
        host.runMain();
        EXPECT_EQ(hostBoard->writes(), hostWrites);
    }
}

TEST(SessionTwoEngines, AFileGoesEachWayAndArrivesWhole)
{
    EnginePair pair;
    connectTrusted(pair, pair.address());
    struct Direction {
        std::string name;
        EngineHarness& from;
        EngineHarness& to;
    };
    const std::vector<Direction> directions = {
        {"controller to host", pair.controller, pair.host},
        {"host to controller", pair.host, pair.controller},
    };
    // A fixed seed gives the same bytes on every run. The generator is shared by both directions,
    // so the second file differs from the first.
    std::mt19937 random(7);
    for (const auto& direction : directions) {
        SCOPED_TRACE(direction.name);
        // Three chunks, the last one short.
        std::string content(600'000, '\0');
        for (auto& byte : content) {
            byte = static_cast<char>(random());
        }
        const auto file = direction.from.folder / "quarterly report.bin";
        writeFile(file, content);

        std::vector<FileTransferItem> sentSeen;
        std::vector<FileTransferItem> receivedSeen;
        // Builds a subscriber that appends to the vector it is given. It holds that vector by
        // reference, so the vector must outlive the subscription, and front() is reached only when
        // the list is not empty.
        const auto watch = [](std::vector<FileTransferItem>& seen) {
            return [&seen](const std::vector<FileTransferItem>& items) {
                if (!items.empty()) {
                    seen.push_back(items.front()); // the newest, the one under way
                }
            };
        };
        auto sentWatch = direction.from.engine->fileTransfer()->items().subscribe(watch(sentSeen));
        auto receivedWatch = direction.to.engine->fileTransfer()->items().subscribe(watch(receivedSeen));
        const Uuid id = sendFile(pair, direction.from, direction.to, file);
        // Both subscriptions end before the recorded items are examined, so nothing is appended to
        // the vectors while they are being read.
        sentWatch.reset();
        receivedWatch.reset();

        // A missing item becomes a default one, so the expectations below report the failure
        // instead of an empty optional being dereferenced.
        const auto sent = itemOf(direction.from, id).value_or(FileTransferItem{});
        const auto received = itemOf(direction.to, id).value_or(FileTransferItem{});
        EXPECT_EQ(sent.direction, FileTransferItem::Direction::send);
        EXPECT_EQ(sent.status, Status::completed);
        EXPECT_EQ(sent.progress, 1.0);
        EXPECT_EQ(received.direction, FileTransferItem::Direction::receive);
        EXPECT_EQ(received.status, Status::completed);
        EXPECT_EQ(received.progress, 1.0);
        EXPECT_EQ(received.fileName, "quarterly report.bin");
        EXPECT_EQ(received.fileSize, content.size());
        EXPECT_EQ(received.sha256Hex, sent.sha256Hex);

        // In the receiver's own download folder, equal, with nothing left behind.
        const auto downloads = direction.to.folder.path() / "downloads";
        EXPECT_EQ(direction.to.engine->fileTransfer()->destinationDirectory(), downloads);
        EXPECT_EQ(received.savedPath.value_or(""), (downloads / "quarterly report.bin").string());
        // Compared inside EXPECT_TRUE because EXPECT_EQ would print both 600,000-byte strings on a
        // mismatch.
        EXPECT_TRUE(fileText(downloads / "quarterly report.bin") == content);
        std::vector<std::string> names;
        // Listing the folder catches what a check of the one path would miss, such as a partial
        // file or a second copy under another name.
        for (const auto& entry : std::filesystem::directory_iterator(downloads)) {
            names.push_back(entry.path().filename().string());
        }
        EXPECT_EQ(names, std::vector<std::string>{"quarterly report.bin"});

        // What the screens saw: the sender went pending, transferring, completed; both
        // sides' progress only grew, through the chunks, to 1.
        const auto statuses = [](const std::vector<FileTransferItem>& seen) {
            std::vector<Status> order;
            for (const auto& item : seen) {
                if (order.empty() || order.back() != item.status) {
                    order.push_back(item.status);
                }
            }
            return order;
        };
        EXPECT_EQ(statuses(sentSeen), (std::vector<Status>{Status::pending, Status::transferring, Status::completed}));
        EXPECT_EQ(statuses(receivedSeen), (std::vector<Status>{Status::transferring, Status::completed}));
        // Progress may repeat but not fall. The partway flag is needed as well, because a jump
        // straight from 0 to 1 would also count as never falling.
        for (const auto* seen : {&sentSeen, &receivedSeen}) {
            double last = 0;
            bool partway = false;
            for (const auto& item : *seen) {
                EXPECT_GE(item.progress, last);
                last = item.progress;
                partway = partway || (item.progress > 0 && item.progress < 1);
            }
            EXPECT_TRUE(partway);
        }
    }
}

TEST(SessionTwoEngines, EitherUserEndingTheSessionEndsItOnBothSidesForGood)
{
    struct Case {
        std::string name;
        bool hostEnds;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"the host's user", true, "User disconnected"},
        {"the controller's user", false, "Controller exited viewer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EnginePair pair;
        // Automatic reconnection is on, so staying offline afterwards shows that a deliberate end
        // overrides it and not merely that the feature was disabled.
        pair.controller.settings->autoReconnect.set(true);
        connectTrusted(pair, pair.address());
        // Waiting for a frame gives the later checks something to prove: there is a picture to be
        // cleared, and traffic for the record's byte count.
        ASSERT_TRUE(pair.until([&] { return pair.controller.engine->latestFrame.value() != nullptr; }));

        (c.hostEnds ? pair.host : pair.controller).engine->disconnect(c.reason);
        ASSERT_TRUE(pair.until([&] {
            return pair.host.engine->connectionState.value() == DeviceStatus::offline
                && pair.controller.engine->connectionState.value() == DeviceStatus::offline;
        }));

        for (auto* side : {&pair.host, &pair.controller}) {
            const bool isHost = side == &pair.host;
            SCOPED_TRACE(isHost ? "host" : "controller");
            auto& engine = *side->engine;
            // The reason was given to one engine only, so finding it in the other's audit log and
            // history shows that it travelled to the peer.
            EXPECT_TRUE(side->audited("Session ended: " + c.reason));
            EXPECT_EQ(engine.activeRole.value(), Role::idle);
            EXPECT_EQ(engine.connectionStatusDetail.value(), "");
            EXPECT_FALSE(engine.lastErrorMessage.value().has_value());
            EXPECT_FALSE(engine.isAwaitingHostApproval.value());
            EXPECT_EQ(engine.latestFrame.value(), nullptr);
            EXPECT_FALSE(engine.telemetry.value().encrypted);
            EXPECT_EQ(engine.telemetry.value().sasCode, "");
            EXPECT_EQ(engine.telemetry.value().resolution, "\u2014");
            const auto history = side->deviceStore->sessionHistory();
            ASSERT_EQ(history.size(), 1U);
            EXPECT_EQ(history[0].status, c.reason);
            EXPECT_TRUE(history[0].endedAt.has_value());
            EXPECT_GT(history[0].bytesTransferred, 0U);
            EXPECT_EQ(history[0].direction,
                isHost ? SessionRecord::SessionDirection::incoming : SessionRecord::SessionDirection::outgoing);
            // Each side's record must name the opposite device, so the host is checked against the
            // controller's identity and the controller against the host's.
            const auto& peer = isHost ? pair.controller : pair.host;
            EXPECT_EQ(history[0].remoteDeviceID, peer.identity->deviceID());
        }
        // The controller's saved host is back to online.
        const auto& devices = pair.controller.deviceStore->savedDevices();
        const auto saved = std::find_if(devices.begin(), devices.end(),
            [&](const RemoteDevice& device) { return device.id == pair.host.identity->deviceID(); });
        ASSERT_NE(saved, devices.end());
        EXPECT_EQ(saved->status, DeviceStatus::online);

        // Nothing comes back, however long the controller waits.
        for (int second = 0; second < 20; ++second) {
            // Twenty seconds of fake time is far beyond the 1.5 s after which a dropped link is
            // first retried, so a reconnection wrongly scheduled would have come due.
            pair.controller.scheduler->advance(1s);
        }
        pair.controller.runMain();
        pair.host.runMain();
        EXPECT_EQ(pair.controller.engine->connectionState.value(), DeviceStatus::offline);
        EXPECT_EQ(pair.controller.engine->reconnectAttempts(), 0);
        EXPECT_EQ(pair.host.engine->connectionState.value(), DeviceStatus::offline);
        EXPECT_EQ(pair.hostSessions(), 1U);
    }
}

// Two trusted controllers must not take the host from each other in turn: the replaced one
// is told why and stays off.
TEST(SessionTwoEngines, AReplacedControllerIsToldWhyAndDoesNotReconnect)
{
    EnginePair pair;
    auto& controller = *pair.controller.engine;
    pair.controller.settings->autoReconnect.set(true);
    connectTrusted(pair, pair.address());

    // The second controller connects straight to the host's port. It is trusted before its
    // handshake, which can then be accepted with nobody approving it.
    test::ScriptedController other(pair.host.pool, pair.host.port());
    pair.host.trust(other.deviceID(), "Other", other.identityPublicKeyBase64());
    ASSERT_TRUE(other.handshake().value_or(HandshakeResult{}).accepted);
    // The count includes ended sessions: the replaced one and the new one make 2. It must still be
    // 2 at the end, since a return of the first controller would add a third.
    ASSERT_TRUE(pair.until([&] { return pair.hostSessions() == 2; }));

    const std::string reason = "Replaced by a new incoming session";
    ASSERT_TRUE(pair.until([&] { return controller.connectionState.value() == DeviceStatus::offline; }));
    EXPECT_TRUE(pair.controller.audited("Session ended: " + reason));
    EXPECT_EQ(controller.activeRole.value(), Role::idle);
    EXPECT_EQ(pair.controller.deviceStore->sessionHistory()[0].status, reason);
    for (int second = 0; second < 20; ++second) {
        pair.controller.scheduler->advance(1s);
    }
    EXPECT_TRUE(pair.until([&] { return controller.connectionState.value() == DeviceStatus::offline; }));
    EXPECT_EQ(controller.reconnectAttempts(), 0);
    EXPECT_EQ(pair.hostSessions(), 2U);
    EXPECT_EQ(pair.host.engine->activePeerID.value(), other.deviceID());
}

TEST(SessionTwoEngines, ADroppedLinkComesBackAndStreamsAgain)
{
    // A link can end in an orderly close or in a reset. Both have to lead to the same states, log
    // messages and retry timing.
    for (const bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "reset" : "closed");
        EnginePair pair;
        auto& controller = *pair.controller.engine;
        auto& host = *pair.host.engine;
        pair.controller.settings->autoReconnect.set(true);
        // The controller dials the proxy rather than the host, so the connection can be cut
        // without either engine having asked for an end.
        test::LinkProxy link(pair.host.port());
        connectTrusted(pair, "127.0.0.1:" + std::to_string(link.port()));
        ASSERT_TRUE(pair.until([&] { return controller.latestFrame.value() != nullptr; }));

        link.cut(reset);
        // The sides react differently: the controller keeps its role and prepares to retry, while
        // the host ends its session and goes idle, leaving the return to the controller.
        ASSERT_TRUE(pair.until([&] {
            return controller.connectionState.value() == DeviceStatus::reconnecting
                && host.connectionState.value() == DeviceStatus::offline;
        }));
        EXPECT_EQ(controller.connectionStatusDetail.value(),
            "\u0110ang t\u1ef1 \u0111\u1ed9ng k\u1ebft n\u1ed1i l\u1ea1i\u2026 (l\u1ea7n 1/15)");
        EXPECT_EQ(controller.activeRole.value(), Role::controller);
        // The attempt is counted when it is scheduled, not when it is made: the count is already
        // 1, matching the 1/15 in the status text, while the proxy has still accepted only the
        // first connection.
        EXPECT_EQ(controller.reconnectAttempts(), 1);
        EXPECT_TRUE(pair.controller.audited("Session ended: Connection closed"));
        EXPECT_TRUE(pair.host.audited("Session ended: Peer disconnected"));
        EXPECT_EQ(host.activeRole.value(), Role::idle);
        ASSERT_EQ(pair.controller.deviceStore->sessionHistory().size(), 1U);
        EXPECT_EQ(pair.controller.deviceStore->sessionHistory()[0].status, "reconnecting");
        EXPECT_EQ(pair.host.deviceStore->sessionHistory()[0].status, "Peer disconnected");

        // The first reconnection waits 1.5 s.
        pair.controller.scheduler->advance(1499ms);
        // At 1499 ms the queue is run so that a retry made too early would show. One more
        // millisecond completes the 1500 ms and the proxy's count goes from 1 to 2.
        pair.controller.runMain();
        EXPECT_EQ(link.accepted(), 1);
        EXPECT_EQ(controller.connectionState.value(), DeviceStatus::reconnecting);
        pair.controller.scheduler->advance(1ms);
        ASSERT_TRUE(pair.until([&] { return pair.hostSessions() == 2; }));
        ASSERT_TRUE(pair.connected());
        EXPECT_EQ(link.accepted(), 2);
        // Success clears the attempt count, so a later drop would start again from the first
        // attempt.
        EXPECT_EQ(controller.reconnectAttempts(), 0);
        EXPECT_EQ(controller.connectionStatusDetail.value(), "Connected");

        // The restored session streams: a change on the host's screen reaches the viewer.
        const test::Rgb green = test::quadrantColours[1];
        // Green must not be on the viewer before the change, or the wait below would pass at once.
        // A frame merely being present would not do either, as it could date from before the cut.
        ASSERT_FALSE(showsColour(controller.latestFrame.value(), green));
        showColour(pair.host, green);
        EXPECT_TRUE(pair.until([&] { return showsColour(controller.latestFrame.value(), green); }));
    }
}

TEST(SessionTwoEngines, AnAddressWithoutAPortIsReachedDirectlyOnTheListeningPort)
{
    EnginePair pair;
    auto& controller = *pair.controller.engine;
    // The controller's listening port is the one it assumes for others.
    pair.controller.settings->directListenPort.set(pair.host.port());
    // The address carries no port, so the controller fills in its own directListenPort. That
    // setting was changed after the engine was made and is still honoured, unlike the clipboard
    // setting, which is read at construction.
    connectTrusted(pair, "127.0.0.1");
    EXPECT_EQ(controller.telemetry.value().mode, ConnectionMode::directLAN);
    EXPECT_EQ(controller.connectionStatusDetail.value(), "Connected");
}

TEST(SessionTwoEngines, TheHostPublishesTheFramesItSendsPerSecond)
{
    EnginePair pair;
    connectTrusted(pair, pair.address());
    auto& host = *pair.host.engine;
    ASSERT_TRUE(pair.until([&] { return pair.controller.engine->latestFrame.value() != nullptr; }));
    // The host's screen keeps changing, so frames keep going out.
    int shown = 0;
    // The screen is changed inside the condition because until evaluates it repeatedly; the
    // colours go 1, 2, 3, 0 and round again, so each evaluation shows a different one from the
    // last.
    ASSERT_TRUE(pair.until([&] {
        showColour(pair.host, test::quadrantColours[++shown % 4]);
        return host.telemetry.value().fps > 0;
    }));
    EXPECT_LE(host.telemetry.value().fps, 60.0);
}

TEST(SessionTwoEngines, TheControllersInputReachesTheHostsInputDevice)
{
    auto posted = std::make_shared<test::EventQueue<std::string>>();
    EngineHarness::Options hostOptions;
    // The factory captures the queue by value, so the recording device and the test share it, and
    // it outlives the device.
    hostOptions.inputDevice = [posted] { return std::make_unique<test::RecordingInputDevice>(posted); };
    EnginePair pair(hostOptions);
    auto& controller = *pair.controller.engine;
    connectTrusted(pair, pair.address());

    const std::uint16_t keyA = 0; // the virtual key code of A
    // The remainder is taken before the addition, so the number lies between 8 and 247; a keysym
    // of 500, for example, would give 20 + 8 = 28. It has to match the number the recording device
    // writes for the key.
    const std::string keyADown = "key " + std::to_string(8 + keysymForVirtualKey(keyA).value() % 240) + " down";
    const std::string keyAUp = "key " + std::to_string(8 + keysymForVirtualKey(keyA).value() % 240) + " up";
    const auto event = [](RemoteInputEvent::Kind kind, double x, double y, std::uint16_t keyCode = 0) {
        RemoteInputEvent input;
        input.kind = kind;
        input.normalizedX = x;
        input.normalizedY = y;
        input.keyCode = keyCode;
        return input;
    };
    // Runs the host's queued work before taking one record. If none comes, the word "nothing"
    // stands in and fails the comparison.
    const auto next = [&] {
        pair.host.runMain();
        return posted->pop().value_or("nothing");
    };

    controller.sendInput(event(RemoteInputEvent::Kind::mouseMove, 0.5, 0.25));
    controller.sendInput(event(RemoteInputEvent::Kind::leftMouseDown, 0.5, 0.25));
    controller.sendInput(event(RemoteInputEvent::Kind::leftMouseUp, 0.5, 0.25));
    controller.sendInput(event(RemoteInputEvent::Kind::keyDown, 0, 0, keyA));
    controller.sendInput(event(RemoteInputEvent::Kind::keyUp, 0, 0, keyA));
    // Five events make seven records, because each button event first moves the pointer to its own
    // position. The point 0.5, 0.25 lands on pixel 160,60. The c_str() calls are needed because
    // the braced list must hold a single type, and the literals are const char pointers.
    for (const std::string expected : {"move 160,60", "move 160,60", "button 1 down", "move 160,60", "button 1 up",
             keyADown.c_str(), keyAUp.c_str()}) {
        EXPECT_EQ(next(), expected);
    }

    // Input switched off in the viewer is not sent; switched on again, it is.
    controller.setAllowControlInput(false);
    controller.sendInput(event(RemoteInputEvent::Kind::mouseMove, 0.0, 0.0));
    controller.setAllowControlInput(true);
    controller.sendInput(event(RemoteInputEvent::Kind::mouseMove, 1.0, 1.0));
    // Records arrive in the order sent, so a move to 0,0 that had slipped through would be read
    // here first. The point 1.0, 1.0 maps to the last pixel, 319,239, not one beyond it.
    EXPECT_EQ(next(), "move 319,239");

    // A key still held when the session ends is released on the host.
    controller.sendInput(event(RemoteInputEvent::Kind::keyDown, 0, 0, keyA));
    // The press must have reached the host before the session ends, otherwise there would be no
    // held key to release.
    EXPECT_EQ(next(), keyADown);
    controller.disconnect("Controller exited viewer");
    EXPECT_EQ(next(), keyAUp);
    // An empty queue shows that the key was released once and that nothing else was posted after
    // it.
    EXPECT_EQ(posted->size(), 0U);
}

} // namespace
} // namespace zr
