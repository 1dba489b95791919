// The parts of the interface's state that hold logic of their own, each through the
// application's state over a real engine with in-memory stores.

#include <gtest/gtest.h>

#include <QDir>

#include "AppRig.h"
#include "support/Sync.h"

namespace zr {
namespace {

using test::AppRig;

// Counts a signal's emissions.
struct PartSignals {
    template <class Sender, class Signal>
    PartSignals(Sender& sender, Signal signal) : connection(QObject::connect(&sender, signal, [this] { ++count; }))
    {
    }
    ~PartSignals() { QObject::disconnect(connection); }
    PartSignals(const PartSignals&) = delete;
    PartSignals& operator=(const PartSignals&) = delete;
    int count = 0;
    QMetaObject::Connection connection;
};

// Lets the background reads finish and delivers their answers.
void settleParts(AppRig& rig)
{
    for (int round = 0; round < 3; ++round) {
        rig.app->waitForBackgroundWork();
        rig.run();
    }
}

TEST(TransferActivityFolders, AFolderUnderTheHomeFolderIsNamedFromTildeAndAnyOtherWhole)
{
    const QString home = QDir::homePath();
    ASSERT_NE(home, QDir::rootPath());
    const struct {
        const char* name;
        QString path;
        QString shown;
    } cases[] = {
        {"the home folder", home, QStringLiteral("~")},
        {"under it", home + "/Downloads/ZR Remote", QStringLiteral("~/Downloads/ZR Remote")},
        {"a sibling sharing its name's start", home + "2/Downloads", home + "2/Downloads"},
        {"elsewhere", QStringLiteral("/srv/drop"), QStringLiteral("/srv/drop")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(TransferActivity::shownFolder(c.path), c.shown);
    }
}

TEST(SecurityState, TheHistoryCountFollowsTheStoreOnALaterTurnAndHostingNeedsBothPermissions)
{
    AppRig rig;
    rig.run();
    auto& security = rig.app->security();
    {
        SCOPED_TRACE("history");
        PartSignals counted(security, &SecurityState::sessionHistoryCountChanged);
        SessionRecord record;
        record.id = Uuid::random();
        record.remoteDeviceID = "ZN-111-222-333";
        record.remoteDeviceName = "Studio";
        record.startedAt = rig.harness.clock->now();
        record.endedAt = record.startedAt + 5;
        record.status = "User disconnected";
        rig.harness.deviceStore->recordSession(record);
        EXPECT_EQ(counted.count, 0); // never inside the store's own change
        rig.run();
        EXPECT_EQ(counted.count, 1);
        EXPECT_EQ(security.sessionHistoryCount(), 1);
        EXPECT_EQ(rig.app->sessionHistory().count(), 1);
        security.clearSessionHistory();
        rig.run();
        EXPECT_EQ(counted.count, 2);
        EXPECT_EQ(security.sessionHistoryCount(), 0);
    }
    {
        SCOPED_TRACE("permissions");
        EXPECT_TRUE(security.hostPermissionsGranted());
        const struct {
            bool screen;
            bool accessibility;
            bool hosting;
        } cases[] = {{false, true, false}, {true, false, false}, {true, true, true}};
        for (const auto& c : cases) {
            rig.screenRecording->store(c.screen);
            rig.accessibility->store(c.accessibility);
            security.refreshPermissions();
            settleParts(rig);
            EXPECT_EQ(security.screenRecordingGranted(), c.screen);
            EXPECT_EQ(security.accessibilityGranted(), c.accessibility);
            EXPECT_EQ(security.hostPermissionsGranted(), c.hosting);
        }
    }
}

// The device actions name a device by its ID: a listed one, or the one a sheet shows (a typed
// target no list holds); an ID neither knows does nothing.
TEST(DevicesByID, AnIDNoListOrSheetHoldsDoesNothing)
{
    AppRig rig;
    rig.run();
    auto& devices = rig.app->devices();
    auto& ui = rig.app->ui();
    const QString unknown = QStringLiteral("ZN-000-000-404");

    devices.editDevice(unknown);
    EXPECT_FALSE(ui.editingDevice());
    devices.promptForPassword(unknown);
    EXPECT_FALSE(ui.connectPromptDevice());
    devices.requestConnectTo(unknown);
    settleParts(rig);
    EXPECT_FALSE(rig.app->session().lastAttemptedDevice());
    EXPECT_FALSE(devices.connectWithPassword(unknown, QStringLiteral("secret"), true));
    EXPECT_TRUE(rig.harness.deviceStore->savedDevices().empty());

    // The sheet shows another device: its ID is not this one's either.
    RemoteDevice shown;
    shown.id = "ZN-300-400-500";
    shown.name = "Found Nearby";
    ui.setConnectPromptDevice(shown);
    devices.requestManualApproval(unknown);
    settleParts(rig);
    EXPECT_FALSE(rig.app->session().lastAttemptedDevice());
    EXPECT_FALSE(ui.connectPromptDevice()); // the sheet closes all the same

    // A listed device is found by its ID, as the list holds it.
    RemoteDevice saved;
    saved.id = "ZN-123-456-789";
    saved.name = "Office";
    saved.notes = "by the window";
    rig.harness.deviceStore->upsertDevice(saved);
    rig.run();
    devices.editDevice(QString::fromStdString(saved.id));
    ASSERT_TRUE(ui.editingDevice());
    EXPECT_EQ(ui.editingDevice()->name, "Office");
    EXPECT_EQ(ui.editingDevice()->notes, "by the window");
}

} // namespace
} // namespace zr
