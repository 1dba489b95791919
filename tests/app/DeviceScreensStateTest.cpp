/*
 * Drives the device, session and host set-up states of a whole app rig and checks what they leave
 * in the stores, the prompt and the engine. Where a session is needed, a second engine or a second
 * rig plays the host over loopback, and both sides are pumped until a condition holds. Work done
 * off the GUI thread shows only after it has finished and its answer has been delivered, so tests
 * either poll for it or call settle first.
 */
#include <gtest/gtest.h>

#include "AppRig.h"
#include "Support/Text.h"
#include "support/Sync.h"

namespace zr {
namespace {

using test::AppRig;
using test::EngineHarness;
using test::until;

// Lets the state's background reads finish and delivers their answers.
void settle(AppRig& rig)
{
    // Each round waits for background work, then delivers its answers. Repeating it also covers
    // work that a delivered answer starts, up to two steps deep.
    for (int round = 0; round < 3; ++round) {
        rig.app->waitForBackgroundWork();
        rig.run();
    }
}

TEST(DeviceScreensState, ConnectingWithAPasswordSavesItUnderTheNormalisedIDAndIsAdmitted)
{
    const std::string passphrase = "correct horse battery";
    EngineHarness host;
    host.setPassphrase(passphrase);
    AppRig rig;
    auto device = rig.hostRecord(host);
    const std::string id = device.id;
    device.id = asciiLowercased(id); // typed by hand
    // The name equals the typed ID, so it has to be normalised with it; the saved name is checked
    // for that below.
    device.name = device.id;

    const QString typedID = QString::fromStdString(device.id);
    rig.app->ui().setConnectPromptDevice(device);
    // A password of nothing but whitespace is refused: nothing is saved and the prompt stays open
    // for another try.
    EXPECT_FALSE(rig.app->devices().connectWithPassword(typedID, QStringLiteral(" \n "), true));
    EXPECT_TRUE(rig.harness.deviceStore->savedDevices().empty());

    EXPECT_TRUE(rig.app->ui().connectPromptDevice());
    // The padding must be trimmed before saving and sending, since the store is compared with the
    // bare passphrase and the host was given only that.
    ASSERT_TRUE(
        rig.app->devices().connectWithPassword(typedID, QString::fromStdString("  " + passphrase + "\n"), true));
    EXPECT_FALSE(rig.app->ui().connectPromptDevice());
    ASSERT_EQ(rig.harness.deviceStore->savedDevices().size(), 1U);
    EXPECT_EQ(rig.harness.deviceStore->savedDevices()[0].id, id);
    EXPECT_EQ(rig.harness.deviceStore->savedDevices()[0].name, id);
    // The secret store is written off the GUI thread.
    EXPECT_TRUE(rig.harness.until([&] { return rig.harness.deviceStore->loadHostPassword(id) == passphrase; }));
    ASSERT_TRUE(until(rig, host, [&] { return host.engine->connectionState.value() == DeviceStatus::connected; }));
    EXPECT_EQ(rig.app->session().lastAttemptedDevice()->id, id);

    // The key badge learns of the saved password from a read off the GUI thread.
    settle(rig);
    // The badge lookup normalises its argument too, so the ID as typed finds the password saved
    // under the normalised one.
    EXPECT_TRUE(rig.app->devices().hasSavedPassword(QString::fromStdString(id)));
    EXPECT_TRUE(rig.app->devices().hasSavedPassword(QString::fromStdString(asciiLowercased(id))));
}

// Both ends are full app rigs here, because the host's user has to answer the request and later
// end the session through the app's own state.
TEST(DeviceScreensState, ManualApprovalSendsNoPasswordAndTheHostUserEndsTheSession)
{
    const std::string passphrase = "correct horse battery";
    AppRig hostRig;
    hostRig.harness.setPassphrase(passphrase);
    ASSERT_TRUE(hostRig.harness.until([&] { return hostRig.app->thisDevice().isHostListenerRunning(); }));
    AppRig rig;
    RemoteDevice device;
    device.id = hostRig.harness.identity->deviceID();
    device.name = "Host";
    device.directHost = "127.0.0.1";
    device.directPort = hostRig.engine().listeningPort();
    // The viewer holds the right password for this host. Had it been sent, the host would have
    // admitted the viewer without asking, and the wait for a pending request below would fail.
    rig.harness.deviceStore->saveHostPassword(passphrase, device.id);

    rig.app->ui().setConnectPromptDevice(device); // the sheet's device, which no list holds
    rig.app->devices().requestManualApproval(QString::fromStdString(device.id));
    EXPECT_FALSE(rig.app->ui().connectPromptDevice());
    ASSERT_TRUE(until(rig, hostRig.harness, [&] {
        // The until helper is given only the host's harness, so the host's rig is run from inside
        // the condition.
        hostRig.run();
        return hostRig.app->session().pendingIncomingRequest().isValid();
    }));
    hostRig.app->session().respondToIncomingRequest(true, false);
    // Both ends must report connected before the host ends the session, so that the offline state
    // seen later comes from that ending.
    ASSERT_TRUE(until(rig, hostRig.harness, [&] {
        hostRig.run();
        return hostRig.app->session().connectionState() == "connected"
            && rig.app->session().connectionState() == "connected";
    }));

    hostRig.app->session().endHostedSession();
    ASSERT_TRUE(until(rig, hostRig.harness, [&] {
        hostRig.run();
        return hostRig.app->session().connectionState() == "offline";
    }));
    EXPECT_TRUE(hostRig.harness.audited("Session ended: Host terminated session"));
}

// A record made here, before the peer has said what it is, carries this machine's facts (the
// rig's), never another platform's; what a saved record already knows of its device stays.
TEST(DeviceScreensState, RecordsMadeHereCarryThisMachinesSystemUntilTheDeviceIsKnown)
{
    AppRig rig;
    const auto system = [](const RemoteDevice& device) { return device.osVersion + " / " + device.architecture; };
    const std::string thisMachine = "Debian GNU/Linux 12 (bookworm) / x86_64";

    rig.app->session().setQuickConnectInput(QStringLiteral("127.0.0.1:1"));
    rig.app->session().connectToQuickTarget();
    // The attempted record is there as soon as the call returns, so no peer has to answer on that
    // port.
    ASSERT_TRUE(rig.app->session().lastAttemptedDevice());
    EXPECT_EQ(system(*rig.app->session().lastAttemptedDevice()), thisMachine);

    // An empty first argument makes a new record; passing the existing ID, as further down, edits
    // that record.
    ASSERT_TRUE(rig.app->devices().saveDevice(
        {}, QStringLiteral("Office"), QStringLiteral("ZN-123-456-789"), {}, {}, {}, false));
    ASSERT_EQ(rig.harness.deviceStore->savedDevices().size(), 1U);
    EXPECT_EQ(system(rig.harness.deviceStore->savedDevices()[0]), thisMachine);

    RemoteDevice known = rig.harness.deviceStore->savedDevices()[0];
    // Stands for facts learned from the device itself, chosen to differ from the rig's so that an
    // overwrite would show.
    known.osVersion = "Fedora Linux 40 (Workstation Edition)";
    known.architecture = "aarch64";
    rig.harness.deviceStore->upsertDevice(known);
    ASSERT_TRUE(rig.app->devices().saveDevice(QString::fromStdString(known.id), QStringLiteral("Office 2"),
        QStringLiteral("ZN-123-456-789"), {}, {}, {}, false));
    // Still one record: the edit changed the name in place and left the system facts alone.
    ASSERT_EQ(rig.harness.deviceStore->savedDevices().size(), 1U);
    EXPECT_EQ(rig.harness.deviceStore->savedDevices()[0].name, "Office 2");
    EXPECT_EQ(system(rig.harness.deviceStore->savedDevices()[0]), "Fedora Linux 40 (Workstation Edition) / aarch64");
}

TEST(DeviceScreensState, HostSetUpStoresTheAliasAtOnceAndThePassphraseOffTheGuiThread)
{
    AppRig rig;
    QStringList outcomes;
    // Each finished attempt adds one entry, "ok" or the error text, so the list also shows how
    // many times the signal came.
    QObject::connect(&rig.app->thisDevice(), &ThisDeviceState::hostSetupFinished,
        [&](bool ok, const QString& message) { outcomes << (ok ? QStringLiteral("ok") : message); });

    // The two halves are independent: the alias is trimmed, lower-cased and stored before the call
    // returns, even though this passphrase is refused later.
    rig.app->thisDevice().saveHostSetup(QStringLiteral("  Studio-BOX \n"), QStringLiteral("short"));
    EXPECT_EQ(rig.harness.settings->hostAlias.get(), "studio-box");
    // Busy lasts from the call until the passphrase's outcome has been delivered, which settle
    // brings about.
    EXPECT_TRUE(rig.app->thisDevice().hostSetupBusy());
    settle(rig);
    EXPECT_FALSE(rig.app->thisDevice().hostSetupBusy());
    EXPECT_EQ(outcomes, QStringList{rig.app->ui().text("settings.passphrase_too_short")});
    EXPECT_FALSE(rig.harness.identity->hasUnattendedPassphrase());

    // Ten characters are enough where five were not. The empty alias clears the stored one instead
    // of leaving it as it was.
    rig.app->thisDevice().saveHostSetup(QString(), QStringLiteral("ten chars!"));
    settle(rig);
    EXPECT_EQ(outcomes.last(), "ok");
    EXPECT_EQ(rig.harness.settings->hostAlias.get(), "");
    EXPECT_TRUE(rig.harness.identity->hasUnattendedPassphrase());
    // The screen's state must agree with the identity once the answer is delivered.
    EXPECT_TRUE(rig.app->thisDevice().hasUnattendedPassphrase());
    EXPECT_EQ(rig.app->ui().toastMessage(), "Saved Host & 24/7 Password!");
}

} // namespace
} // namespace zr
