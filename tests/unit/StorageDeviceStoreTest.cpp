/*
 * Exercises the store of known devices, session history and host passwords, mostly by changing it
 * and then reading devices.json or sessions.json back. Devices and sessions live in files under
 * the fixture's folder, while passwords go to a separate keychain object that the fixture shares
 * with each store it opens. Reopening a store on the same folder stands for a program restart,
 * which is how damaged files, duplicates and sessions left open are tested. Time comes from a fake
 * clock, except where a test sets the history file's write time itself.
 */
#include <gtest/gtest.h>

#include "Storage/DeviceStore.h"
#include "Support/AtomicFile.h"
#include "support/TempDir.h"

namespace zr {
namespace {

// The secrets and the clock are shared by the stores opened from one fixture, so a later store
// sees the same passwords and the same time as an earlier one.
struct DeviceFixture {
    test::TempDir dir;
    std::filesystem::path folder = dir / "ZRRemote";
    std::shared_ptr<KeychainStore> secrets = std::make_shared<KeychainStore>("com.aldermoor.zrremote", true);
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();

    std::unique_ptr<DeviceStore> open(bool persist = true)
    {
        return std::make_unique<DeviceStore>(secrets, folder, persist, clock);
    }
    // Reads the disk and not the store, so a change that was never saved shows up as a difference.
    // The file must exist.
    std::vector<RemoteDevice> devicesFile() const
    {
        return json::decode<std::vector<RemoteDevice>>(*readFile(folder / "devices.json"));
    }
};

// Sets no key, host, port, notes or flags. Tests that need them fill them in afterwards, and the
// fixed last-seen time of 100 makes a later refresh by the clock easy to tell.
RemoteDevice device(std::string id, std::string name = "Studio")
{
    return RemoteDevice{.id = std::move(id),
        .name = std::move(name),
        .osVersion = "Debian 12",
        .architecture = "x86_64",
        .status = DeviceStatus::offline,
        .lastSeen = Date::fromSecondsSince2001(100)};
}

// The number serves as both the device suffix and the start time. The ID is random, so two calls
// with the same number make two different records, and no end time is set.
SessionRecord session(int n)
{
    return SessionRecord{.id = Uuid::random(),
        .remoteDeviceID = "ZN-" + std::to_string(n),
        .remoteDeviceName = "peer",
        .startedAt = Date::fromSecondsSince2001(n),
        .status = "completed"};
}

TEST(DeviceStore, UpsertMergesFieldByField)
{
    // Most fields hold a value that differs from a bare record, so a merge that wrongly overwrites
    // one of them is noticed.
    RemoteDevice old = device("ZN-1", "Studio");
    old.isFavorite = true;
    old.isTrusted = true;
    old.publicKeyBase64 = "OLDKEY";
    old.directHost = "10.0.0.5";
    old.directPort = 49810;
    old.notes = "desk";
    old.isLocalMachine = false;

    // The first function edits the record sent in the second upsert, the other edits a copy of the
    // old record to give the expected result. An empty second function means that the merge must
    // leave the old record as it was.
    struct Case {
        const char* name;
        std::function<void(RemoteDevice&)> incoming;
        std::function<void(RemoteDevice&)> expectedChange;
    };
    const Case cases[] = {
        {"empty name keeps the old name", [](RemoteDevice& d) { d.name = ""; }, [](RemoteDevice&) {}},
        {"new name wins", [](RemoteDevice& d) { d.name = "Laptop"; }, [](RemoteDevice& d) { d.name = "Laptop"; }},
        {"no key, host or port keeps the old ones",
            [](RemoteDevice& d) {
                d.publicKeyBase64.reset();
                d.directHost.reset();
                d.directPort.reset();
            },
            [](RemoteDevice&) {}},
        {"new key, host and port win",
            [](RemoteDevice& d) {
                d.publicKeyBase64 = "NEWKEY";
                d.directHost = "host.lan";
                d.directPort = 5000;
            },
            [](RemoteDevice& d) {
                d.publicKeyBase64 = "NEWKEY";
                d.directHost = "host.lan";
                d.directPort = 5000;
            }},
        {"untrusted never clears trust", [](RemoteDevice& d) { d.isTrusted = false; }, [](RemoteDevice&) {}},
        {"favourite, notes and local flag never change",
            [](RemoteDevice& d) {
                d.isFavorite = false;
                d.notes = "other";
                d.isLocalMachine = true;
            },
            [](RemoteDevice&) {}},
        {"status, OS, architecture and last seen are taken",
            [](RemoteDevice& d) {
                d.status = DeviceStatus::connected;
                d.osVersion = "Fedora 40";
                d.architecture = "aarch64";
                d.lastSeen = Date::fromSecondsSince2001(900);
            },
            [](RemoteDevice& d) {
                d.status = DeviceStatus::connected;
                d.osVersion = "Fedora 40";
                d.architecture = "aarch64";
                d.lastSeen = Date::fromSecondsSince2001(900);
            }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DeviceFixture f;
        auto store = f.open();
        store->upsertDevice(old);
        // Carries no key, host or port unless the case adds them, so the other cases also check
        // that absent values do not wipe the stored ones.
        RemoteDevice incoming = device("ZN-1", "Studio");
        incoming.status = old.status;
        incoming.lastSeen = old.lastSeen;
        c.incoming(incoming);
        store->upsertDevice(incoming);

        RemoteDevice expected = old;
        expected.osVersion = "Debian 12";
        expected.architecture = "x86_64";
        c.expectedChange(expected);
        // A known ID is merged into its entry, never added as a second one.
        ASSERT_EQ(store->savedDevices().size(), 1u);
        EXPECT_EQ(store->savedDevices()[0], expected);
        // The upsert has already written the merged list to disk, with no separate save call.
        EXPECT_EQ(f.devicesFile(), store->savedDevices());
    }
}

TEST(DeviceStore, UpsertOfANewIdAppendsItUnchanged)
{
    DeviceFixture f;
    auto store = f.open();
    store->upsertDevice(device("ZN-1"));
    RemoteDevice second = device("zn-1"); // IDs compare exactly
    second.isTrusted = true;
    // For an unknown ID the flags are taken as sent. This differs from a merge, where an incoming
    // favourite flag is ignored.
    second.isFavorite = true;
    store->upsertDevice(second);
    ASSERT_EQ(store->savedDevices().size(), 2u);
    EXPECT_EQ(store->savedDevices()[1], second);
}

TEST(DeviceStore, TrustNeedsTheFlagAndTheExactKey)
{
    DeviceFixture f;
    auto store = f.open();
    // Has the flag but no key. Asking with an empty key must not count as a match for the absent
    // one.
    RemoteDevice noKey = device("ZN-NOKEY");
    noKey.isTrusted = true;
    RemoteDevice untrusted = device("ZN-UNTRUSTED");
    untrusted.publicKeyBase64 = "KEY";
    store->upsertDevice(noKey);
    store->upsertDevice(untrusted);
    store->markTrusted("ZN-T", "Trusted", "KEY");

    struct Case {
        const char* id;
        const char* key;
        bool trusted;
    };
    // Each row that fails breaks one condition: the key's case or content, the ID's case, a
    // missing key, a missing flag, or an ID that was never stored.
    for (const Case c : {Case{"ZN-T", "KEY", true}, Case{"ZN-T", "key", false}, Case{"ZN-T", "OTHER", false},
             Case{"zn-t", "KEY", false}, Case{"ZN-NOKEY", "", false}, Case{"ZN-UNTRUSTED", "KEY", false},
             Case{"ZN-NONE", "KEY", false}}) {
        SCOPED_TRACE(std::string(c.id) + " " + c.key);
        EXPECT_EQ(store->isTrusted(c.id, c.key), c.trusted);
    }

    store->revokeTrust("ZN-T");
    EXPECT_FALSE(store->isTrusted("ZN-T", "KEY"));
    // Revoking clears the flag and leaves the key in place. The entry sits at index 2 because it
    // was added after the two others.
    EXPECT_EQ(store->savedDevices()[2].publicKeyBase64, "KEY");
}

TEST(DeviceStore, MarkTrustedUpdatesTheFirstEntryOrAppendsANewOne)
{
    DeviceFixture f;
    auto store = f.open();
    store->markTrusted("ZN-9", "Laptop", "K1");
    const RemoteDevice& added = store->savedDevices()[0];
    EXPECT_EQ(added.name, "Laptop");
    // A peer that says nothing of its system: unknown, not another platform's.
    EXPECT_EQ(added.osVersion, "");
    EXPECT_EQ(added.architecture, "");
    EXPECT_EQ(added.status, DeviceStatus::online);
    EXPECT_EQ(added.lastSeen, f.clock->now());
    EXPECT_TRUE(added.isTrusted);

    // Moves the clock so that a refreshed last-seen time differs from the one stamped five seconds
    // before.
    f.clock->advance(std::chrono::seconds(5));
    // For a known ID the call takes the new key and the current time but ignores the name, so a
    // name already saved is not lost when trust is renewed.
    store->markTrusted("ZN-9", "Another name", "K2");
    ASSERT_EQ(store->savedDevices().size(), 1u);
    EXPECT_EQ(store->savedDevices()[0].name, "Laptop");
    EXPECT_EQ(store->savedDevices()[0].publicKeyBase64, "K2");
    EXPECT_EQ(store->savedDevices()[0].lastSeen, f.clock->now());
}

TEST(DeviceStore, StatusRenameFavouriteAndRemove)
{
    DeviceFixture f;
    auto store = f.open();
    store->upsertDevice(device("ZN-1", "One"));
    store->upsertDevice(device("ZN-2", "Two"));

    // An error does not count as having seen the device: last seen stays at 100 until the
    // connected status stamps it with the clock.
    store->updateStatus("ZN-1", DeviceStatus::error);
    EXPECT_EQ(store->savedDevices()[0].lastSeen, Date::fromSecondsSince2001(100));
    store->updateStatus("ZN-1", DeviceStatus::connected);
    EXPECT_EQ(store->savedDevices()[0].lastSeen, f.clock->now());

    // A name that is blank after trimming is ignored, so the device keeps the old one.
    store->renameDevice("ZN-2", " \t\n ");
    EXPECT_EQ(store->savedDevices()[1].name, "Two");
    // The no-break space in front is trimmed along with the ordinary blanks, so trimming is not
    // limited to ASCII.
    store->renameDevice("ZN-2", "\u00A0 Desk  \n");
    EXPECT_EQ(store->savedDevices()[1].name, "Desk");
    store->toggleFavorite("ZN-2");
    EXPECT_TRUE(store->savedDevices()[1].isFavorite);

    // Unknown IDs change and write nothing.
    const auto before = *readFile(f.folder / "devices.json");
    // With the file gone, any write would create it again. That makes a needless save visible even
    // if its content were unchanged.
    std::filesystem::remove(f.folder / "devices.json");
    store->updateStatus("ZN-X", DeviceStatus::online);
    store->renameDevice("ZN-X", "name");
    store->toggleFavorite("ZN-X");
    store->revokeTrust("ZN-X");
    EXPECT_FALSE(std::filesystem::exists(f.folder / "devices.json"));

    // Removing an unknown ID still deletes its password and rewrites the file.
    store->saveHostPassword("secret", "ZN-X");
    store->removeDevice("ZN-X");
    EXPECT_FALSE(store->loadHostPassword("ZN-X"));
    // The content equals the earlier copy because no device was removed; only the password and the
    // act of writing differ.
    EXPECT_EQ(*readFile(f.folder / "devices.json"), before);

    // Upserting an ID that is present does not lengthen the list.
    store->upsertDevice(device("ZN-1"));
    EXPECT_EQ(store->savedDevices().size(), 2u);
}

TEST(DeviceStore, DuplicatesFromAFileAreAllRemoved)
{
    DeviceFixture f;
    createDirectories(f.folder);
    // The first and last entries share an ID. Loading keeps both, since the store does not remove
    // duplicates when it opens.
    const std::vector<RemoteDevice> onDisk{device("ZN-1", "a"), device("ZN-2"), device("ZN-1", "b")};
    ASSERT_TRUE(writeFileAtomically(f.folder / "devices.json", json::encode(onDisk)));
    auto store = f.open();
    // A rename stops at the first match, so the entry at index 2 keeps the name b.
    store->renameDevice("ZN-1", "first");
    EXPECT_EQ(store->savedDevices()[0].name, "first");
    EXPECT_EQ(store->savedDevices()[2].name, "b");
    // Removal takes each entry with the ID. Otherwise a second copy would bring the removed device
    // back into view.
    store->removeDevice("ZN-1");
    ASSERT_EQ(store->savedDevices().size(), 1u);
    EXPECT_EQ(store->savedDevices()[0].id, "ZN-2");
}

TEST(DeviceStore, HistoryKeepsTheNewest100AndUpdatesInPlace)
{
    DeviceFixture f;
    auto store = f.open();
    std::vector<SessionRecord> records;
    // Fills the history exactly to its limit, so the update below must not push anything out and
    // the next new record must.
    for (int i = 0; i < 100; ++i) {
        records.push_back(session(i));
        store->recordSession(records.back());
    }
    ASSERT_EQ(store->sessionHistory().size(), 100u);

    // The copy keeps the record's ID, which is what makes the store replace the entry instead of
    // adding one.
    SessionRecord updated = records[50];
    updated.endedAt = Date::fromSecondsSince2001(999);
    updated.status = "ended";
    store->recordSession(updated);
    ASSERT_EQ(store->sessionHistory().size(), 100u);
    EXPECT_EQ(store->sessionHistory()[49], updated); // newest first: record 50 sits at 99 - 50

    // The 101st record goes to the front and record 0 drops off the end, which leaves record 1 as
    // the oldest.
    store->recordSession(session(100));
    ASSERT_EQ(store->sessionHistory().size(), 100u);
    EXPECT_EQ(store->sessionHistory().front().remoteDeviceID, "ZN-100");
    EXPECT_EQ(store->sessionHistory().back(), records[1]); // the oldest went

    auto reopened = f.open();
    // The order survives a reload, so the file holds the newest first too.
    EXPECT_EQ(reopened->sessionHistory(), store->sessionHistory());

    store->clearSessionHistory();
    EXPECT_TRUE(store->sessionHistory().empty());
    // Clearing writes an empty list and does not delete the file.
    EXPECT_EQ(asText(*readFile(f.folder / "sessions.json")), "[]");
}

TEST(DeviceStore, AnUnreadableDevicesFileIsKeptAsideAndTheStoreStartsEmpty)
{
    DeviceFixture f;
    createDirectories(f.folder);
    // Built as a JSON value and not as text, so that one required key can be taken out of an
    // otherwise valid list.
    auto entries = json::Codec<std::vector<RemoteDevice>>::write({device("ZN-1"), device("ZN-2")});
    entries[1].erase("isTrusted"); // one malformed entry spoils the whole file
    const std::string original = json::dump(entries);
    ASSERT_TRUE(writeFileAtomically(f.folder / "devices.json", asBytes(original)));

    auto store = f.open();
    EXPECT_TRUE(store->savedDevices().empty());
    EXPECT_EQ(asText(*readFile(f.folder / "devices.json")), original); // untouched until a write

    store->markTrusted("ZN-3", "New", "K");
    // The first write moves the unreadable file aside before replacing it, so its bytes are
    // preserved exactly.
    EXPECT_EQ(asText(*readFile(f.folder / "devices.json.corrupt")), original);
    // Only the new device is in the file: the valid entry beside the malformed one is not
    // salvaged.
    EXPECT_EQ(f.devicesFile().size(), 1u);

    // A second bad file later does not replace the first one kept aside.
    ASSERT_TRUE(writeFileAtomically(f.folder / "devices.json", asBytes("{")));
    // The temporary store lives just for this statement, which is enough because the change is
    // written during the call.
    f.open()->markTrusted("ZN-4", "Newer", "K");
    EXPECT_EQ(asText(*readFile(f.folder / "devices.json.corrupt")), original);
    // The name already taken gets a number, so both bad files remain on disk.
    EXPECT_EQ(asText(*readFile(f.folder / "devices.json.2.corrupt")), "{");
}

TEST(DeviceStore, HostPasswordsAreTrimmedSecretsUnderTheLowerCasedId)
{
    DeviceFixture f;
    auto store = f.open();
    // The account name uses the ID in lower case, which lets differently cased spellings reach one
    // password. Device IDs in the list, by contrast, compare exactly.
    EXPECT_EQ(DeviceStore::hostPasswordAccount("ZN-ABC-123"), "saved.host.pass.zn-abc-123");

    store->saveHostPassword("  hunter2 \n", "ZN-ABC");
    EXPECT_EQ(store->loadHostPassword("zn-abc"), "hunter2");
    // Looks straight into the keychain, to show that the trimmed text is what was stored and not
    // something trimmed on loading.
    EXPECT_EQ(f.secrets->load("saved.host.pass.zn-abc"), toBytes("hunter2"));
    EXPECT_TRUE(store->hasSavedPassword("Zn-Abc"));

    store->saveHostPassword(" \t ", "ZN-ABC"); // blanks delete
    EXPECT_FALSE(store->loadHostPassword("ZN-ABC"));
    EXPECT_FALSE(store->hasSavedPassword("ZN-ABC"));

    // Saved around the store, under the account it would use for ZN-BIN. The bytes FF and FE never
    // occur in valid UTF-8, so loading gives no password rather than broken text.
    f.secrets->save(Bytes{0xFF, 0xFE}, "saved.host.pass.zn-bin");
    EXPECT_FALSE(store->loadHostPassword("ZN-BIN")); // not UTF-8

    store->saveHostPassword("x", "ZN-DEL");
    store->deleteHostPassword("ZN-DEL");
    EXPECT_FALSE(store->hasSavedPassword("ZN-DEL"));
}

TEST(DeviceStore, WithoutPersistNothingTouchesTheDisk)
{
    DeviceFixture f;
    auto store = f.open(false);
    store->markTrusted("ZN-1", "n", "k");
    store->recordSession(session(1));
    store->removeDevice("ZN-1");
    store->clearSessionHistory();
    // Covers both kinds of file: devices and sessions were each changed, and not even their folder
    // was made.
    EXPECT_FALSE(std::filesystem::exists(f.folder));
}

TEST(DeviceStore, ObserversSeeEveryChange)
{
    DeviceFixture f;
    auto store = f.open(false);
    // Stays empty until the first change, since subscribing does not report the current list. Two
    // additions and one removal then give the sizes 1, 2, 1, which shows the observer gets the
    // list after each change.
    std::vector<std::size_t> sizes;
    auto subscription = store->subscribeSavedDevices([&](const DeviceStore::Devices& d) { sizes.push_back(d.size()); });
    store->upsertDevice(device("ZN-1"));
    store->upsertDevice(device("ZN-2"));
    store->removeDevice("ZN-1");
    EXPECT_EQ(sizes, (std::vector<std::size_t>{1, 2, 1}));
}

TEST(DeviceStore, SessionsLeftOpenByAStoppedProgramAreClosedWhenTheStoreOpens)
{
    DeviceFixture f;
    const Date start = Date::fromSecondsSince1970(1'800'000'000);
    // Active and reconnecting records with no end time are the ones the next start has to close.
    auto open = session(1);
    open.startedAt = start;
    open.status = "active";
    auto waiting = session(2);
    waiting.startedAt = start + 10;
    waiting.status = "reconnecting";
    auto late = session(3); // started after the file's last write, by the file's clock
    late.startedAt = start + 500;
    late.status = "active";
    auto ended = session(4);
    ended.startedAt = start;
    ended.endedAt = start + 5;
    ended.status = "Peer disconnected";
    auto dropped = session(5); // its link dropped at +20, and it was waiting to come back
    dropped.startedAt = start + 2;
    dropped.endedAt = start + 20;
    dropped.status = "reconnecting";
    {
        auto store = f.open();
        // Recorded last to first, because the history puts the newest record at the front. Index 0
        // is then open, 1 waiting, 2 late, 3 ended and 4 dropped.
        for (const auto& record : {dropped, ended, late, waiting, open}) {
            store->recordSession(record);
        }
    }
    // The program was last heard of when it last wrote its history.
    const auto lastWrite
        = std::chrono::file_clock::from_sys(std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'090)));
    // Puts the last write 90 seconds after start. It must follow the final recordSession, as
    // another save would replace this time with the present one.
    std::filesystem::last_write_time(f.folder / "sessions.json", lastWrite);

    // Opening is what closes the leftovers, using the file's write time as their end.
    auto store = f.open();
    const auto& history = store->sessionHistory();
    ASSERT_EQ(history.size(), 5U);
    EXPECT_EQ(history[0].status, "Ended when the program stopped");
    EXPECT_EQ(history[0].endedAt, start + 90);
    EXPECT_EQ(history[1].status, "Ended when the program stopped");
    EXPECT_EQ(history[1].endedAt, start + 90);
    // Nothing says it lived after its start: its duration is unknown, not nought.
    EXPECT_EQ(history[2].status, "Ended when the program stopped");
    // The write at 90 seconds lies before this start at 500, and using it would give a negative
    // length. The end falls back to the start, and the equal times mark the duration as unknown.
    EXPECT_EQ(history[2].endedAt, late.startedAt);
    EXPECT_TRUE(DeviceStore::hasUnknownDuration(history[2]));
    EXPECT_FALSE(DeviceStore::hasUnknownDuration(history[0]));
    EXPECT_EQ(history[3], ended);
    EXPECT_FALSE(DeviceStore::hasUnknownDuration(history[3]));
    // A session that ended to be reconnected had ended when its link dropped, and says so.
    EXPECT_EQ(history[4], dropped);
    // Closed for good: the file says so too.
    EXPECT_EQ(f.open()->sessionHistory(), history);
}

TEST(DeviceStore, ASessionMarkedAliveEndsAtItsLastMarkWhenItsProgramStops)
{
    DeviceFixture f;
    auto running = session(1);
    running.startedAt = f.clock->now();
    running.status = "active";
    {
        auto store = f.open();
        store->recordSession(running);
        f.clock->advance(std::chrono::seconds(30));
        store->markSessionsAlive();
        f.clock->advance(std::chrono::seconds(30));
        store->markSessionsAlive();
        // Marks were made at 30 and 60 seconds and the program stops at 80 without one. The last
        // 20 seconds are not proven, so the session must end at 60.
        f.clock->advance(std::chrono::seconds(20)); // then the program is killed
    }
    const auto history = f.open()->sessionHistory();
    ASSERT_EQ(history.size(), 1U);
    EXPECT_EQ(history[0].status, "Ended when the program stopped");
    ASSERT_TRUE(history[0].endedAt);
    // Compares in seconds with a small tolerance, not for exact equality.
    EXPECT_NEAR(*history[0].endedAt - running.startedAt, 60.0, 0.01);
    EXPECT_FALSE(DeviceStore::hasUnknownDuration(history[0]));
}

TEST(DeviceStore, NothingIsMarkedAliveWhenNoSessionRuns)
{
    DeviceFixture f;
    auto finished = session(1);
    finished.startedAt = f.clock->now();
    // Already has an end, so nothing is left for a mark to keep alive.
    finished.endedAt = finished.startedAt + 5;
    auto store = f.open();
    store->recordSession(finished);
    const auto written = std::filesystem::last_write_time(f.folder / "sessions.json");
    // A jump of 400 days makes sure that a mark taken from the clock would visibly shift the
    // file's write time. An unwanted mark could otherwise pass unnoticed.
    f.clock->advance(std::chrono::hours(24 * 400));
    store->markSessionsAlive();
    EXPECT_EQ(std::filesystem::last_write_time(f.folder / "sessions.json"), written);
}

TEST(DeviceStore, ASavedDeviceWhoseAdvertisementIsGoneIsNoLongerOnline)
{
    DeviceFixture f;
    auto store = f.open();
    // Mixes online, connected and error, so the test shows which statuses a vanished advertisement
    // may change.
    const std::vector<std::pair<std::string, DeviceStatus>> saved{{"ZN-1", DeviceStatus::online},
        {"ZN-2", DeviceStatus::connected}, {"ZN-3", DeviceStatus::online}, {"ZN-4", DeviceStatus::error},
        {"ZN-5", DeviceStatus::online}};
    for (const auto& [id, status] : saved) {
        auto record = device(id);
        record.status = status;
        store->upsertDevice(record);
    }
    const auto statuses = [&] {
        std::vector<DeviceStatus> out;
        for (const auto& record : store->savedDevices()) {
            out.push_back(record.status);
        }
        return out;
    };
    using S = DeviceStatus;
    // The first call only sets what later calls are compared with, so no status changes. ZN-9 is
    // advertised but not saved, and it is not added: the list still has five entries.
    store->followAdvertisements({device("ZN-1"), device("ZN-2"), device("ZN-4"), device("ZN-9")});
    EXPECT_EQ(statuses(), (std::vector<S>{S::online, S::connected, S::online, S::error, S::online}));
    // Only what was advertised and is gone changes; ZN-3 and ZN-5 were never seen here.
    store->followAdvertisements({device("ZN-4")});
    // ZN-1 and ZN-2 were in the previous list and are missing from this one, so both go offline,
    // the connected one included.
    EXPECT_EQ(statuses(), (std::vector<S>{S::offline, S::offline, S::online, S::error, S::online}));
    // The change reaches the file as well, not just the list in memory.
    EXPECT_EQ(f.devicesFile()[0].status, S::offline);
    const auto seen = store->savedDevices()[0].lastSeen;
    store->followAdvertisements({});
    // Now ZN-4 has vanished too, but its error status stays: losing an advertisement does not hide
    // an error. The two devices already offline are not touched again.
    EXPECT_EQ(statuses(), (std::vector<S>{S::offline, S::offline, S::online, S::error, S::online}));
    EXPECT_EQ(store->savedDevices()[0].lastSeen, seen);
}

} // namespace
} // namespace zr
