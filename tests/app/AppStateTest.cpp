/*
 * Tests the application's state objects over a real engine: start-up, signals, the viewer, toasts,
 * connecting, hosting, quitting, permissions and the session history. Each test builds an AppRig,
 * acts through the state objects, then runs the main queue or moves the fake time on, and reads
 * properties, stores and the audit log. Where a live session is needed, a second EngineHarness
 * plays the other end and until drives both. Because posted work waits for the queue, a test can
 * look at the moment before a change is delivered as well as after it.
 */
#include <gtest/gtest.h>

#include <QDateTime>
#include <QLocale>

#include "AppRig.h"
#include "support/FakeSecretBackend.h"
#include "support/Sync.h"

namespace zr {
namespace {

using namespace std::chrono_literals;
using test::AppRig;
using test::EngineHarness;
using test::until;

// Counts a signal's emissions.
struct Emissions {
    // The slot holds this object's address, which is why copying is deleted and the destructor
    // disconnects. The count is declared before the connection, so it is already zero when the
    // first signal can come.
    template <class Sender, class Signal>
    Emissions(Sender& sender, Signal signal) : connection(QObject::connect(&sender, signal, [this] { ++count; }))
    {
    }
    ~Emissions() { QObject::disconnect(connection); }
    Emissions(const Emissions&) = delete;
    Emissions& operator=(const Emissions&) = delete;
    int count = 0;
    QMetaObject::Connection connection;
};

TEST(AppStateStartUp, RestoresSavedStatusesCountsTheLaunchAndStartsTheHostSide)
{
    // Passed to the rig as its hook before the start, so these records are what AppState finds
    // saved. The clock then moves on an hour, which keeps a time stamped at start-up apart from
    // any time taken while saving.
    const auto save = [](EngineHarness& harness) {
        for (const auto& [id, status] : std::vector<std::pair<std::string, DeviceStatus>>{
                 {"ZN-100-000-001", DeviceStatus::connected}, {"ZN-100-000-002", DeviceStatus::connecting},
                 {"ZN-100-000-003", DeviceStatus::reconnecting}, {"ZN-100-000-004", DeviceStatus::error}}) {
            RemoteDevice device;
            device.id = id;
            device.name = id;
            device.status = status;
            device.lastSeen = Date::fromSecondsSince1970(1000);
            harness.deviceStore->upsertDevice(device);
        }
        harness.clock->advance(1h);
    };
    // The whole start-up runs twice, since missing permissions must change the recorded completion
    // time and nothing else that is checked here.
    for (const bool granted : {true, false}) {
        SCOPED_TRACE(granted ? "permissions granted" : "permissions missing");
        AppRig rig({}, granted, save);
        const auto& saved = rig.harness.deviceStore->savedDevices();
        ASSERT_EQ(saved.size(), 4U);
        // A record left as connected cannot still be so after a restart: it becomes online and is
        // stamped with the current time. The other three keep the status they were saved with, and
        // the one in error also keeps its old last-seen time of 1000 s.
        EXPECT_EQ(saved[0].status, DeviceStatus::online);
        EXPECT_EQ(saved[0].lastSeen, rig.harness.clock->now());
        EXPECT_EQ(saved[1].status, DeviceStatus::connecting);
        EXPECT_EQ(saved[2].status, DeviceStatus::reconnecting);
        EXPECT_EQ(saved[3].status, DeviceStatus::error);
        EXPECT_EQ(saved[3].lastSeen, Date::fromSecondsSince1970(1000));

        EXPECT_EQ(rig.harness.analytics->summary().appLaunches, 1);
        // The launch counts either way, but the completion time is there only in the round where
        // both permissions are granted.
        EXPECT_EQ(rig.harness.analytics->summary().permissionsCompletedAt.has_value(), granted);
        {
            std::lock_guard lock(rig.browsers->mutex);
            EXPECT_EQ(rig.browsers->started, 1);
        }
        // The listener comes up after the constructor has returned, so the test waits for it
        // before it compares the port with the one in the settings.
        ASSERT_TRUE(rig.harness.until([&] { return rig.app->thisDevice().isHostListenerRunning(); }));
        EXPECT_EQ(rig.engine().listeningPort(), rig.harness.settings->directListenPort.get());
        const auto local = rig.app->thisDevice().localDevice();
        EXPECT_EQ(local.id, rig.harness.identity->deviceID());
        EXPECT_EQ(local.status, DeviceStatus::online);
        EXPECT_EQ(local.osVersion, "Debian GNU/Linux 12 (bookworm)");
        EXPECT_EQ(local.publicKeyBase64, rig.harness.identity->publicKeyBase64());
        EXPECT_TRUE(local.isLocalMachine && local.isTrusted);
    }
}

// Started with the keyring locked: no new identity and no host side, the reason where the ID
// is shown (in the chosen language), one request for the keyring's prompt; once the keyring is
// unlocked the start-up goes on by itself with the device it was, passphrase and all.
TEST(AppStateStartUp, ALockedKeyringHoldsTheStartUpUntilItIsUnlocked)
{
    const auto backend = std::make_shared<test::FakeSecretBackend>();
    std::string id;
    {
        // A manager of its own creates the identity and the passphrase in the backend the rig will
        // share. It is gone before the backend locks, so the rig can only get the same ID by
        // reading it from there.
        auto keychain = std::make_shared<KeychainStore>("test.engine", backend, std::nullopt);
        DeviceIdentityManager first(keychain);
        id = first.deviceID();
        first.setUnattendedPassphrase("ten letters or more");
    }
    backend->mode = test::FakeSecretBackend::Mode::locked;
    EngineHarness::Options options;
    options.secretBackend = backend;
    options.startAgent = false;
    AppRig rig(std::move(options));
    auto& device = rig.app->thisDevice();

    // While the identity is missing, the ID property carries the reason as text and the public key
    // stays empty, so neither can be taken for a real value.
    EXPECT_EQ(device.deviceID(), "Keyring locked: unlock it to load this device's ID");
    EXPECT_TRUE(device.publicKeyBase64().isEmpty());
    EXPECT_TRUE(rig.harness.audited(AppState::keyringLockedMessage));
    // The waiting text follows a change of language too, without another attempt at the keyring
    // having to succeed first.
    rig.app->services().l10n->setManualLanguage(AppLanguage::vi);
    rig.run();
    EXPECT_EQ(device.deviceID(), QStringLiteral("Keyring đang khóa: hãy mở khóa để nạp ID của máy này"));
    // Each round makes the next retry fall due. Waiting for more than eight backend calls shows
    // that several attempts have been made, which gives the later check for exactly one unlock
    // request its meaning: retries go on, but the prompt is not asked for again.
    ASSERT_TRUE(rig.harness.until([&] {
        rig.advance(IdentityWait::defaultInterval);
        return backend->unlockRequests > 0 && backend->calls > 8;
    }));
    EXPECT_FALSE(device.isHostListenerRunning());
    // Reading with the keyring locked must not end in a fresh identity, which would give this
    // device another ID.
    EXPECT_FALSE(rig.harness.identity->isIdentityLoaded());
    // Turning incoming access on meanwhile starts nothing either.
    device.toggleIncomingAccess(true);
    rig.run();
    EXPECT_FALSE(rig.harness.identity->isIdentityLoaded());
    EXPECT_EQ(backend->unlockRequests, 1);

    // From here the test only moves time on: the next retry has to load the old identity, start
    // the listener and find the passphrase by itself. The discovery service, built with an empty
    // ID, must have received the loaded one as well.
    backend->mode = test::FakeSecretBackend::Mode::answering;
    ASSERT_TRUE(rig.harness.until([&] {
        rig.advance(IdentityWait::defaultInterval);
        return device.deviceID() == QString::fromStdString(id) && device.isHostListenerRunning()
            && device.hasUnattendedPassphrase();
    }));
    EXPECT_TRUE(rig.harness.audited(AppState::keyringUnlockedMessage));
    EXPECT_EQ(rig.app->services().bonjour->localDeviceID(), id);
    EXPECT_EQ(device.localDevice().id, id);
}

TEST(AppStateForwarding, EachChangeReachesItsOwnSignalOnALaterTurn)
{
    AppRig rig;
    // Delivers what the start-up left in the queue, so that the counts below belong to the change
    // under test alone.
    rig.run();
    // Watches the expected signal and one that has nothing to do with it. After the change both
    // must still be at zero; after one run of the queue the expected one stands at exactly one, so
    // a change that is forwarded twice fails as much as one that is lost.
    const auto check = [&rig](const std::string& name, const std::function<void()>& change, auto& sender, auto signal) {
        SCOPED_TRACE(name);
        Emissions emitted(sender, signal);
        Emissions unrelated(rig.app->ui(), &UiState::selectedTabChanged);
        change();
        EXPECT_EQ(emitted.count, 0); // never inside the service's own change
        rig.run();
        EXPECT_EQ(emitted.count, 1);
        EXPECT_EQ(unrelated.count, 0);
    };
    struct Case {
        std::string name;
        std::function<void()> change;
        // A pointer to a signal belongs to one class, so the cases for the device state and those
        // for the session state need a table each.
        void (ThisDeviceState::*signal)();
    };
    const std::vector<Case> cases = {
        {"display name", [&] { rig.harness.settings->deviceDisplayName.set("Renamed"); },
            &ThisDeviceState::deviceDisplayNameChanged},
        {"allow incoming", [&] { rig.harness.settings->allowIncomingConnections.set(false); },
            &ThisDeviceState::allowIncomingConnectionsChanged},
        {"host alias", [&] { rig.harness.settings->hostAlias.set("studio"); }, &ThisDeviceState::hostAliasChanged},
    };
    for (const auto& c : cases) {
        check(c.name, c.change, rig.app->thisDevice(), c.signal);
    }
    struct SessionCase {
        std::string name;
        std::function<void()> change;
        void (SessionState::*signal)();
    };
    // The status text is made of an engine code and the language's words, so it has two sources:
    // both the first and the second case must reach the same signal.
    const std::vector<SessionCase> sessionCases = {
        {"language, the status's words", [&] { rig.app->services().l10n->setManualLanguage(AppLanguage::en); },
            &SessionState::connectionStatusTextChanged},
        {"engine status",
            [&] {
                rig.engine().connectionStatus.set({ConnectionStatusCode::openingTunnel, {}});
            },
            &SessionState::connectionStatusTextChanged},
        {"engine state", [&] { rig.engine().connectionState.set(DeviceStatus::connecting); },
            &SessionState::connectionStateChanged},
        {"telemetry, the figures and the code", [&] { rig.engine().telemetry.set({}); },
            &SessionState::telemetryChanged},
    };
    for (const auto& c : sessionCases) {
        check(c.name, c.change, rig.app->session(), c.signal);
    }
    {
        SCOPED_TRACE("language");
        Emissions emitted(rig.app->ui(), &UiState::languageChanged);
        rig.app->services().l10n->setManualLanguage(AppLanguage::vi);
        EXPECT_EQ(emitted.count, 0);
        rig.run();
        EXPECT_EQ(emitted.count, 1);
    }
    {
        SCOPED_TRACE("saved devices");
        Emissions emitted(rig.app->devices(), &DevicesState::devicesChanged);
        RemoteDevice device;
        device.id = "ZN-200-000-001";
        rig.harness.deviceStore->upsertDevice(device);
        EXPECT_EQ(emitted.count, 0);
        rig.run();
        EXPECT_EQ(emitted.count, 1);
        EXPECT_EQ(rig.app->devices().allModel()->count(), 1);
    }
    // Still Vietnamese from the language block above; the interface's text must agree with what
    // the localization manager gives for the same key.
    EXPECT_EQ(rig.app->ui().language(), "vi");
    EXPECT_EQ(rig.app->ui().text("nav.home"), QString::fromStdString(rig.app->services().l10n->t("nav.home")));
    EXPECT_EQ(rig.app->devices().allRemoteDevices().size(), 1U);
}

TEST(AppStateViewer, OpensForAControllerSessionAndClosesWhenTheEngineIsBackIdle)
{
    using Role = RemoteSessionEngine::Role;
    struct Case {
        std::string name;
        DeviceStatus state;
        Role roleAtDelivery;
        bool before;
        bool after;
    };
    // The two flags are the viewer before and after delivery. Connected opens it for a controller
    // only; offline closes it only once the role is idle, so with the role still controller an
    // open viewer stays. An error leaves it open, and reconnecting does not open it.
    const std::vector<Case> cases = {
        {"connected as controller", DeviceStatus::connected, Role::controller, false, true},
        {"connected as host", DeviceStatus::connected, Role::host, false, false},
        {"offline and idle", DeviceStatus::offline, Role::idle, true, false},
        {"offline, role not yet idle", DeviceStatus::offline, Role::controller, true, true},
        {"error", DeviceStatus::error, Role::idle, true, true},
        {"reconnecting", DeviceStatus::reconnecting, Role::idle, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AppRig rig;
        rig.run();
        rig.app->session().setShowRemoteViewer(c.before);
        // The role counts as it is when the state is delivered, not when it was published.
        rig.engine().activeRole.set(c.roleAtDelivery == Role::idle ? Role::host : Role::idle);
        // Published while the role is still the wrong one. In the first case the role is idle now
        // and controller when the queue runs; a handler that took the role at this moment would
        // leave the viewer shut.
        rig.engine().connectionState.set(c.state);
        rig.engine().activeRole.set(c.roleAtDelivery);
        rig.run();
        EXPECT_EQ(rig.app->session().showRemoteViewer(), c.after);
        // These values were set by hand with no session behind them, so the engine is put back to
        // idle and offline, and that is delivered, before the rig goes.
        rig.engine().activeRole.set(Role::idle);
        rig.engine().connectionState.set(DeviceStatus::offline);
        rig.run();
    }
}

TEST(AppStateToasts, ATimerHidesOnlyItsOwnTextAndTheCopiedMarkLastsTwoSeconds)
{
    AppRig rig;
    rig.run();
    auto& app = *rig.app;

    // The same text again: the first timer hides it, 3.2 s after the first.
    app.ui().showToast(std::string("Saved"), true);
    rig.advance(1000ms);
    app.ui().showToast(std::string("Saved"), false);
    // Counted from the first toast this is 1000 + 2199 = 3199 ms, one short of its timer. The next
    // millisecond hides the text, although the second call was only 2200 ms ago, and clears the
    // error flag with it.
    rig.advance(2199ms);
    EXPECT_EQ(app.ui().toastMessage(), "Saved");
    rig.advance(1ms);
    EXPECT_EQ(app.ui().toastMessage(), "");
    EXPECT_FALSE(app.ui().toastIsError());

    // Another text outlives the first timer and is not touched by its error flag.
    app.ui().showToast(std::string("First"), true);
    rig.advance(1000ms);
    app.ui().showToast(std::string("Second"), false);
    // At 3200 ms the timer of the first text falls due, finds another text and leaves it. The
    // second was shown at 1000 ms, so its own timer ends it at 4200 ms, which is the last step
    // below.
    rig.advance(2200ms);
    EXPECT_EQ(app.ui().toastMessage(), "Second");
    rig.advance(1000ms);
    EXPECT_EQ(app.ui().toastMessage(), "");

    // Two copies 1.5 s apart: the mark ends 2 s after the first, each shows its toast.
    const auto id = rig.harness.identity->deviceID();
    app.thisDevice().copyLocalDeviceID();
    EXPECT_EQ(rig.pasteboard->text(), id);
    EXPECT_TRUE(app.thisDevice().copiedDeviceIDToast());
    EXPECT_EQ(app.ui().toastMessage().toStdString(), "Copied " + id);
    rig.advance(1500ms);
    // With another language the second copy has another message, so the toast read below can only
    // come from that second call and not be left over from the first.
    rig.app->services().l10n->setManualLanguage(AppLanguage::vi);
    app.thisDevice().copyLocalDeviceID();
    EXPECT_EQ(app.ui().toastMessage().toStdString(), "\u0110\u00e3 sao ch\u00e9p m\u00e3 " + id);
    // 1500 + 499 = 1999 ms after the first copy the mark is still there, and at 2000 ms it goes.
    // The second copy, only 500 ms old by then, has not prolonged it.
    rig.advance(499ms);
    EXPECT_TRUE(app.thisDevice().copiedDeviceIDToast());
    rig.advance(1ms);
    EXPECT_FALSE(app.thisDevice().copiedDeviceIDToast());
}

TEST(AppStateActions, ABlankQuickTargetIsRefusedWithAnErrorToast)
{
    AppRig rig;
    rig.run();
    // Only white space, which trimming turns into nothing. The refusal comes before any attempt:
    // the engine stays offline and no device is remembered as the last one tried.
    rig.app->session().setQuickConnectInput(QStringLiteral(" \t\n "));
    rig.app->session().connectToQuickTarget();
    rig.run();
    EXPECT_EQ(rig.app->ui().toastMessage().toStdString(), rig.app->services().l10n->t("err.invalid_id"));
    EXPECT_TRUE(rig.app->ui().toastIsError());
    EXPECT_EQ(rig.engine().connectionState.value(), DeviceStatus::offline);
    EXPECT_EQ(rig.app->session().lastAttemptedDevice(), std::nullopt);
}

TEST(AppStateActions, AQuickConnectionOpensTheViewerAndTheTrayEndsIt)
{
    EngineHarness host;
    AppRig rig;
    // The host knows the controller's ID and key beforehand, so the session opens without anyone
    // having to approve it.
    host.trust(rig.harness.identity->deviceID(), "Viewer", rig.harness.identity->publicKeyBase64());
    const std::string target = "127.0.0.1:" + std::to_string(host.port());
    // The spaces and the line break around the address must be gone by the time it is used: the
    // remembered device's ID is compared with the bare address below.
    rig.app->session().setQuickConnectInput(QString::fromStdString("  " + target + "\n"));
    rig.app->session().connectToQuickTarget();
    ASSERT_TRUE(until(rig, host, [&] { return rig.app->session().showRemoteViewer(); }));
    EXPECT_EQ(rig.app->session().connectionState(), "connected");
    ASSERT_TRUE(rig.app->session().lastAttemptedDevice());
    EXPECT_EQ(rig.app->session().lastAttemptedDevice()->id, target);
    // The remembered record describes what was tried and does not follow the live session, so it
    // still says offline while connected.
    EXPECT_EQ(rig.app->session().lastAttemptedDevice()->status, DeviceStatus::offline);

    // The device already controlled, named in another case: only the viewer comes back.
    rig.app->session().setShowRemoteViewer(false);
    // The session was opened by address, yet this record carries the host's real ID in small
    // letters. The request must recognise the peer regardless of case; that the last attempted
    // device is still the address shows that no second connection was begun.
    auto same = rig.hostRecord(host);
    std::transform(same.id.begin(), same.id.end(), same.id.begin(), [](unsigned char c) { return std::tolower(c); });
    rig.app->session().requestConnect(same);
    EXPECT_TRUE(rig.app->session().showRemoteViewer());
    EXPECT_EQ(rig.app->session().lastAttemptedDevice()->id, target);
    EXPECT_FALSE(rig.app->ui().connectPromptDevice());

    // The reason given for this way of ending goes into the audit log, and the session leaves a
    // single row in the history.
    rig.app->session().emergencyDisconnect();
    ASSERT_TRUE(until(rig, host, [&] { return !rig.app->session().showRemoteViewer(); }));
    EXPECT_EQ(rig.app->session().connectionState(), "offline");
    EXPECT_TRUE(rig.harness.audited("Session ended: Emergency disconnect from tray"));
    EXPECT_EQ(rig.harness.deviceStore->sessionHistory().size(), 1U);
}

// Which passphrase reaches the host decides whether its user is asked: a right passphrase
// admits an untrusted controller at once.
TEST(AppStateActions, ThePassphraseChoiceAndTheQuickPassphraseStaysWithItsTarget)
{
    const std::string passphrase = "correct horse battery";
    struct Case {
        std::string name;
        std::string saved;
        std::string quickInput; // the target the quick passphrase was typed for; "host" for the host's ID
        bool force;
        bool admitted;
    };
    // The force flag skips the saved password. A quick passphrase counts only if the target it was
    // typed for is the device being connected to; the last two rows show that this holds with the
    // flag and without it, so a passphrase never goes to a host it was not meant for.
    const std::vector<Case> cases = {
        {"the saved password", passphrase, "", false, true},
        {"saved password skipped, no quick passphrase", passphrase, "", true, false},
        {"quick passphrase typed for this host", "", "host", true, true},
        {"quick passphrase typed for another target", "", "ZN-999-999-999", true, false},
        {"quick passphrase typed for another target, saved password empty", "", "ZN-999-999-999", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EngineHarness host;
        // The host has a passphrase but does not trust the controller, so there are two outcomes
        // to tell apart: connected at once, or a request waiting for its user.
        host.setPassphrase(passphrase);
        AppRig rig;
        const auto device = rig.hostRecord(host);
        if (!c.saved.empty()) {
            rig.harness.deviceStore->saveHostPassword(c.saved, device.id);
        }
        if (!c.quickInput.empty()) {
            rig.app->session().setQuickConnectInput(
                QString::fromStdString(c.quickInput == "host" ? device.id : c.quickInput));
            rig.app->session().setQuickConnectPassphrase(QString::fromStdString(passphrase));
        }
        rig.app->session().connectToDevice(device, std::nullopt, c.force);
        // Waits for either outcome, so a wrong one ends the wait too and is reported by the
        // comparison below instead of running into the time limit.
        ASSERT_TRUE(until(rig, host, [&] {
            return host.engine->connectionState.value() == DeviceStatus::connected
                || host.engine->pendingIncomingRequest.value().has_value();
        }));
        EXPECT_EQ(host.engine->connectionState.value() == DeviceStatus::connected, c.admitted);
        EXPECT_EQ(rig.app->session().lastAttemptedDevice(), device);
    }
}

TEST(AppStateActions, RequestConnectUsesASavedPasswordOrAsksForOne)
{
    for (const std::string saved : {"correct horse battery", ""}) {
        SCOPED_TRACE(saved.empty() ? "no saved password" : "saved password");
        EngineHarness host;
        host.setPassphrase("correct horse battery");
        AppRig rig;
        const auto device = rig.hostRecord(host);
        // The empty round stores a password as well, only an empty one, and it must count as
        // having none.
        rig.harness.deviceStore->saveHostPassword(saved, device.id);
        rig.app->session().requestConnect(device);
        EXPECT_EQ(rig.app->session().lastAttemptedDevice(), device);
        if (saved.empty()) {
            // The prompt names the device it asks for. The queue runs once more afterwards, so
            // that a connection begun alongside the prompt would show in the engine's state.
            ASSERT_TRUE(rig.harness.until([&] { return rig.app->ui().connectPromptDevice() == device; }));
            rig.run();
            EXPECT_EQ(rig.engine().connectionState.value(), DeviceStatus::offline);
            continue;
        }
        // With a password at hand the request goes straight to connecting and the prompt stays
        // closed.
        EXPECT_FALSE(rig.app->ui().connectPromptDevice());
        ASSERT_TRUE(until(rig, host, [&] { return host.engine->connectionState.value() == DeviceStatus::connected; }));
    }
}

TEST(AppStateHosting, ARequestIsAnnouncedOnceAndPausingAccessEndsTheHostedSession)
{
    AppRig rig;
    EngineHarness::Options controllerSide;
    // Here the rig is the host and the harness the controller. The controller only dials out, so
    // its own host agent is not started.
    controllerSide.startAgent = false;
    EngineHarness controller(controllerSide);
    ASSERT_TRUE(rig.harness.until([&] { return rig.app->thisDevice().isHostListenerRunning(); }));
    Emissions announced(rig.app->session(), &SessionState::incomingRequestArrived);
    controller.engine->connect("127.0.0.1:" + std::to_string(rig.engine().listeningPort()));
    ASSERT_TRUE(until(rig, controller, [&] { return rig.app->session().pendingIncomingRequest().isValid(); }));
    // One more turn after the request is visible, to catch a second announcement; the count is
    // read again once the session is connected, since accepting must not announce it anew.
    rig.run();
    EXPECT_EQ(announced.count, 1);
    EXPECT_EQ(rig.app->session().pendingIncomingRequest().toMap().value("peerName").toString(), "Engine Host");

    rig.app->session().respondToIncomingRequest(true, false);
    ASSERT_TRUE(until(rig, controller, [&] { return rig.app->session().connectionState() == "connected"; }));
    EXPECT_EQ(rig.app->session().activeRole(), "host");
    EXPECT_FALSE(rig.app->session().showRemoteViewer()); // a hosted session never opens the viewer
    EXPECT_EQ(announced.count, 1);

    // The toast and the stored setting are there as soon as the call returns, while the end of the
    // session needs both sides' queues. Pausing has to do all of it: end the hosted session with
    // its own reason and stop the listener.
    rig.app->thisDevice().toggleIncomingAccess(false);
    EXPECT_EQ(rig.app->ui().toastMessage(), "Incoming remote access paused");
    EXPECT_FALSE(rig.harness.settings->allowIncomingConnections.get());
    ASSERT_TRUE(until(rig, controller, [&] { return rig.app->session().connectionState() == "offline"; }));
    EXPECT_TRUE(rig.harness.audited("Session ended: Host disabled remote access"));
    EXPECT_FALSE(rig.app->thisDevice().isHostListenerRunning());

    rig.app->services().l10n->setManualLanguage(AppLanguage::vi);
    // Access can be turned on again in the same run of the program, and the listener returns. The
    // message already uses the language chosen one line earlier, before the queue has run.
    rig.app->thisDevice().toggleIncomingAccess(true);
    EXPECT_EQ(rig.app->ui().toastMessage().toStdString(),
        "\u0110\u00e3 b\u1eadt nh\u1eadn k\u1ebft n\u1ed1i \u0111i\u1ec1u khi\u1ec3n t\u1eeb xa");
    ASSERT_TRUE(rig.harness.until([&] { return rig.app->thisDevice().isHostListenerRunning(); }));
}

TEST(AppStateQuit, QuittingEndsTheSessionWithItsReasonAndStopsTheHostSideOnce)
{
    EngineHarness host;
    AppRig rig;
    host.trust(rig.harness.identity->deviceID(), "Viewer", rig.harness.identity->publicKeyBase64());
    rig.app->session().connectToDevice(rig.hostRecord(host), std::nullopt, false);
    ASSERT_TRUE(until(rig, host, [&] { return rig.app->session().connectionState() == "connected"; }));
    rig.app->prepareToQuit();
    // The second call must add nothing: the audit log is searched below for exactly one entry with
    // the quit reason.
    rig.app->prepareToQuit();
    ASSERT_TRUE(until(rig, host, [&] { return rig.app->session().connectionState() == "offline"; }));
    EXPECT_FALSE(rig.app->thisDevice().isHostListenerRunning());
    const auto messages = rig.harness.auditMessages();
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "Session ended: Application quit"), 1);
    // The other end is told as well, and logs the same reason instead of a lost connection.
    ASSERT_TRUE(until(rig, host, [&] { return host.engine->connectionState.value() == DeviceStatus::offline; }));
    EXPECT_TRUE(host.audited("Session ended: Application quit"));
}

// --- Settings and permission pages.

TEST(AppStatePermissions, ARecheckCountsTheStatesItReadsOnceAndOnlyWhileCounting)
{
    AppRig rig({}, false);
    rig.run();
    const auto completedAt = [&] { return rig.harness.analytics->summary().permissionsCompletedAt; };
    ASSERT_FALSE(completedAt());
    Emissions rechecks(rig.app->security(), &SecurityState::permissionsRechecked);
    // The result arrives on a later turn, so each recheck runs the queue until one more signal
    // than before has been counted. Comparing with the count at the start lets the helper be used
    // repeatedly.
    const auto recheck = [&] {
        const int before = rechecks.count;
        rig.app->security().recheckPermissions();
        return test::eventually([&] {
            rig.run();
            return rechecks.count == before + 1;
        });
    };

    // Granted meanwhile, while the published flags still say missing: what the check reads counts.
    rig.screenRecording->store(true);
    rig.accessibility->store(true);
    // The published flag is still the old one here, so the completion time found after the recheck
    // must come from the states the check itself has read.
    ASSERT_FALSE(rig.app->security().screenRecordingGranted());
    ASSERT_TRUE(recheck());
    ASSERT_TRUE(completedAt());
    const auto first = *completedAt();
    // Five seconds later a newly written time would differ from the first; equality shows that the
    // completion is recorded once and then kept.
    rig.harness.clock->advance(5s);
    ASSERT_TRUE(recheck());
    EXPECT_EQ(*completedAt(), first);
    EXPECT_TRUE(rig.app->security().screenRecordingGranted());

    // A second rig with local analytics turned off. The recheck still runs and signals, but no
    // completion time may be stored although both permissions are granted.
    AppRig quiet({}, false);
    quiet.harness.settings->localAnalyticsEnabled.set(false);
    quiet.screenRecording->store(true);
    quiet.accessibility->store(true);
    Emissions quietRechecks(quiet.app->security(), &SecurityState::permissionsRechecked);
    quiet.app->security().recheckPermissions();
    ASSERT_TRUE(test::eventually([&] {
        quiet.run();
        return quietRechecks.count == 1;
    }));
    EXPECT_FALSE(quiet.harness.analytics->summary().permissionsCompletedAt);
}

// The sessions page's Disconnect ends the session with its reason, which its history row then
// shows; Clear History empties the history and leaves the audit log.
TEST(AppStateSessions, DisconnectEndsWithItsReasonAndClearingKeepsTheAuditLog)
{
    EngineHarness host;
    AppRig rig;
    host.trust(rig.harness.identity->deviceID(), "Viewer", rig.harness.identity->publicKeyBase64());
    rig.app->session().setQuickConnectInput(QString::fromStdString("127.0.0.1:" + std::to_string(host.port())));
    rig.app->session().connectToQuickTarget();
    ASSERT_TRUE(until(rig, host, [&] { return rig.app->session().connectionState() == "connected"; }));

    rig.app->session().disconnectSession();
    ASSERT_TRUE(until(rig, host, [&] { return rig.app->session().connectionState() == "offline"; }));
    // The history row has its own wait, because it need not be there yet when the state turns
    // offline.
    ASSERT_TRUE(until(rig, host, [&] { return rig.app->sessionHistory().count() == 1; }));
    EXPECT_EQ(rig.app->sessionHistory().get(0).value("status").toString(), "User disconnected");
    // The reason travels to the host too, so both ends keep the same status in their history.
    ASSERT_TRUE(until(rig, host, [&] {
        return host.deviceStore->sessionHistory().size() == 1
            && host.deviceStore->sessionHistory()[0].status == "User disconnected";
    }));

    // Taken before clearing and required to be above zero; otherwise an audit log emptied along
    // with the history could still compare equal.
    const auto audited = rig.app->security().recentAuditEventsValue().size();
    ASSERT_GT(audited, 0U);
    rig.app->security().clearSessionHistory();
    rig.run();
    EXPECT_EQ(rig.app->sessionHistory().count(), 0);
    EXPECT_EQ(rig.app->security().recentAuditEventsValue().size(), audited);
}

// Dates are written as the interface's language writes them, month names included, even on a
// system whose own locale is C (which names months in English); a change of language rewrites
// the rows.
TEST(AppStateSessions, HistoryDatesFollowTheInterfaceLanguage)
{
    // The default locale belongs to the whole process. A QLocale made without arguments takes the
    // current default, which is kept here and set again at the end for the tests that follow.
    const QLocale before;
    QLocale::setDefault(QLocale::c());
    AppRig rig;
    SessionRecord record;
    record.id = Uuid::random();
    record.remoteDeviceID = "ZN-111-222-333";
    record.remoteDeviceName = "Studio";
    record.startedAt = Date::fromSecondsSince1970(1'797'000'000); // in December 2026
    record.endedAt = record.startedAt + 42;
    record.status = "User disconnected";
    rig.harness.deviceStore->recordSession(record);
    rig.run();
    ASSERT_EQ(rig.app->sessionHistory().count(), 1);
    const QDateTime started = QDateTime::fromSecsSinceEpoch(1'797'000'000);
    // Builds the expected text the way the row should have it: short date, a space, short time, in
    // the local time zone.
    const auto written = [](const QLocale& locale, const QDateTime& time) {
        return locale.toString(time.date(), QLocale::ShortFormat) + " "
            + locale.toString(time.time(), QLocale::ShortFormat);
    };
    // Vietnamese comes twice so that each round is a real change of language, and the last one
    // shows that rows already rewritten in English are rewritten again.
    const std::pair<AppLanguage, QLocale::Language> cases[] = {{AppLanguage::vi, QLocale::Vietnamese},
        {AppLanguage::en, QLocale::English}, {AppLanguage::vi, QLocale::Vietnamese}};
    for (const auto& [language, localeLanguage] : cases) {
        rig.app->services().l10n->setManualLanguage(language);
        rig.run();
        const auto text = rig.app->sessionHistory().get(0).value("startText").toString();
        EXPECT_EQ(text.toStdString(), written(rig.app->ui().locale(), started).toStdString());
        // The text check alone would pass if the interface's locale were wrong in the same way as
        // the row, so the locale's language is checked on its own.
        EXPECT_EQ(rig.app->ui().locale().language(), localeLanguage) << text.toStdString();
        EXPECT_FALSE(text.contains("Dec") && language == AppLanguage::vi) << text.toStdString();
    }
    QLocale::setDefault(before);
}

TEST(AppStateSessions, ASessionItsProgramLeftRunningSaysSoInTheChosenLanguageWithItsDurationOrNone)
{
    AppRig rig;
    const Date start = rig.harness.clock->now() - 600;
    // Builds a record with the status the store uses for sessions cut off by the program's end.
    // Its argument is the seconds between the start and the last sign of life, and becomes the
    // duration.
    const auto interrupted = [&](double ranFor) {
        SessionRecord record;
        record.id = Uuid::random();
        record.remoteDeviceID = "ZN-111-222-333";
        record.remoteDeviceName = "Studio";
        record.startedAt = start;
        record.endedAt = start + ranFor;
        record.status = std::string(DeviceStore::interruptedStatus);
        return record;
    };
    rig.harness.deviceStore->recordSession(interrupted(75)); // its last sign of life 75 s in
    rig.harness.deviceStore->recordSession(interrupted(0)); // none after its start
    rig.run();
    ASSERT_EQ(rig.app->sessionHistory().count(), 2);
    const auto row = [&](int index, const char* field) {
        return rig.app->sessionHistory().get(index).value(QLatin1String(field)).toString();
    };
    // The session recorded last comes first, so row 0 is the one that ran for 0 s and shows a
    // dash, since its real length is unknown. Row 1 ended 75 s after its start and shows 75.
    EXPECT_EQ(row(0, "durationText"), QStringLiteral("\u2014"));
    EXPECT_EQ(row(1, "durationText"), "75");
    EXPECT_EQ(row(0, "status"), "Ended when the program stopped");

    // The store keeps one fixed status and the words are chosen when the row is written, so
    // records saved earlier change with the language.
    rig.app->services().l10n->setManualLanguage(AppLanguage::vi);
    rig.run();
    EXPECT_EQ(
        row(0, "status"), QStringLiteral("\u0110\u00e3 k\u1ebft th\u00fac khi ch\u01b0\u01a1ng tr\u00ecnh d\u1eebng"));
    EXPECT_EQ(row(1, "status"), row(0, "status"));
}

} // namespace
} // namespace zr
