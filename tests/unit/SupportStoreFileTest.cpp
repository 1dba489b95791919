/*
 * Checks how a store file treats contents it cannot read and how failed writes are reported. The
 * first tests put a FIFO, an oversized file, a folder or a file exactly at the limit at the path,
 * then read it. The later ones put a regular file where the parent folder belongs, which makes
 * every write fail, and count the captured log lines. The last test repeats this for each store
 * built on top, through a table that hides their types.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>

#include "Security/AuditLogger.h"
#include "Storage/AnalyticsTracker.h"
#include "Storage/DeviceStore.h"
#include "Storage/UserDefaults.h"
#include "Support/AtomicFile.h"
#include "Support/StoreFile.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace zr {
namespace {

namespace fs = std::filesystem;

// Reads the store file on another thread: a read that blocks fails the test instead of
// hanging it, and is released by opening the FIFO's other end.
std::optional<Bytes> readWithoutBlocking(StoreFile& file)
{
    // The future from std::async waits for its thread when destroyed, so a blocked read has to be
    // released below before this function can return.
    auto result = std::async(std::launch::async, [&file] { return file.read(); });
    if (result.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        ADD_FAILURE() << "reading " << file.path() << " blocked";
        // A non-blocking open for writing succeeds on a FIFO only when a reader is there. It lets
        // the reader's open complete, and closing it again gives the reader end of file. Without a
        // reader it fails at once instead of blocking here too.
        const int writer = ::open(file.path().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (writer >= 0) {
            ::close(writer);
        }
    }
    return result.get();
}

TEST(StoreFile, WhatIsNoRegularFileOfASaneSizeIsUnreadableAndKeptAside)
{
    const struct {
        const char* name;
        std::function<void(const fs::path&)> make;
    } cases[] = {
        {"FIFO", [](const fs::path& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0); }},
        {"larger than the limit",
            [](const fs::path& path) {
                ASSERT_TRUE(writeFileAtomically(path, asBytes("[]")));
                // Extends the two-byte file to one byte past the limit without writing that much
                // data.
                ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(StoreFile::maxSize + 1)), 0);
            }},
        {"folder", [](const fs::path& path) { ASSERT_TRUE(createDirectories(path)); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const fs::path path = dir / "devices.json";
        c.make(path);
        // Remembered so that the entry set aside can be shown to be the original one, for example
        // still a FIFO. symlink_status looks at the entry itself and does not open it.
        const auto before = fs::symlink_status(path).type();
        test::LogCapture log;
        StoreFile file(path);
        EXPECT_EQ(readWithoutBlocking(file), std::nullopt);
        EXPECT_TRUE(log.contains({"storage", "devices.json"}));

        // An unreadable entry does not stop later writes: the new contents take over the path, and
        // the old entry is found under the added suffix.
        ASSERT_TRUE(file.write(asBytes("[1]")));
        EXPECT_EQ(readFile(path), toBytes("[1]"));
        EXPECT_EQ(fs::symlink_status(dir / "devices.json.corrupt").type(), before);
    }
}

TEST(StoreFile, AFileAtTheLimitIsRead)
{
    test::TempDir dir;
    const fs::path path = dir / "sessions.json";
    ASSERT_TRUE(writeFileAtomically(path, asBytes("[]")));
    // Grows the file with zero bytes to exactly the limit. Together with the case one byte larger,
    // this pins the limit as inclusive.
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(StoreFile::maxSize)), 0);
    StoreFile file(path);
    const auto contents = file.read();
    ASSERT_TRUE(contents);
    EXPECT_EQ(contents->size(), StoreFile::maxSize);
}

TEST(StoreFile, AFailingWriteIsReportedOncePerStreak)
{
    test::TempDir dir;
    const fs::path folder = dir / "ZRRemote";
    // A regular file where the folder should be: the write fails even for root.
    ASSERT_TRUE(writeFileAtomically(folder, asBytes("not a folder")));
    test::LogCapture log(LogLevel::warning);
    StoreFile file(folder / "analytics_local.json");
    EXPECT_FALSE(file.write(asBytes("{}")));
    EXPECT_FALSE(file.write(asBytes("{}")));
    // Two failures in a row leave one line; the second stays silent because no write has succeeded
    // in between.
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_TRUE(log.contains({"zorvane[storage] error", "analytics_local.json", "Not a directory"}));

    // Swapping the file for a real folder lets one write succeed, which ends the streak. The next
    // failure is then reported, bringing the total to two lines.
    fs::remove(folder);
    ASSERT_TRUE(createDirectories(folder));
    EXPECT_TRUE(file.write(asBytes("{}")));
    // The folder now holds the written file, so a plain remove would fail on it.
    fs::remove_all(folder);
    ASSERT_TRUE(writeFileAtomically(folder, asBytes("not a folder")));
    EXPECT_FALSE(file.write(asBytes("{}")));
    EXPECT_EQ(log.lines().size(), 2u) << "a new streak is reported again";
}

// Every store that writes says so when its writes fail, once until one succeeds again.
TEST(StoreFile, EveryStoreReportsItsFailedWrites)
{
    // Each entry returns its change as a plain function and hands ownership to an untyped pointer,
    // so one loop can drive unrelated stores. The first two entries build the same store and
    // differ in the change made and the file it writes.
    const struct {
        const char* name;
        const char* fileName;
        // Makes the store in `folder` and returns a change that writes it.
        std::function<std::function<void()>(const fs::path& folder, std::shared_ptr<void>& keep)> open;
    } cases[] = {
        {"devices", "devices.json",
            [](const fs::path& folder, std::shared_ptr<void>& keep) -> std::function<void()> {
                auto store = std::make_shared<DeviceStore>(
                    std::make_shared<KeychainStore>("test.storage", true), folder, true);
                keep = store;
                return [store] { store->markTrusted("ZN-1", "one", "key"); };
            }},
        {"sessions", "sessions.json",
            [](const fs::path& folder, std::shared_ptr<void>& keep) -> std::function<void()> {
                auto store = std::make_shared<DeviceStore>(
                    std::make_shared<KeychainStore>("test.storage", true), folder, true);
                keep = store;
                return [store] { store->clearSessionHistory(); };
            }},
        {"analytics", "analytics_local.json",
            [](const fs::path& folder, std::shared_ptr<void>& keep) -> std::function<void()> {
                // The settings are given no path, so only the tracker works in the folder under
                // test.
                auto settings = std::make_shared<SettingsStore>(std::make_shared<UserDefaults>(std::nullopt), "host");
                auto tracker = std::make_shared<AnalyticsTracker>(settings, folder, true);
                keep = std::make_shared<std::pair<decltype(settings), decltype(tracker)>>(settings, tracker);
                return [tracker] { tracker->trackLaunch(); };
            }},
        {"settings", "settings.json",
            [](const fs::path& folder, std::shared_ptr<void>& keep) -> std::function<void()> {
                auto defaults = std::make_shared<UserDefaults>(folder / "settings.json");
                keep = defaults;
                return [defaults] { defaults->set("zr.relayPort", 443); };
            }},
        {"audit log", "security_audit.json",
            [](const fs::path& folder, std::shared_ptr<void>& keep) -> std::function<void()> {
                auto queue = std::make_shared<ManualMainQueue>();
                auto logger = SecurityAuditLogger::create(queue, folder);
                // A pair keeps both objects alive behind the single pointer. The test never runs
                // this queue, so the expected report cannot depend on a task posted to it.
                keep = std::make_shared<std::pair<decltype(queue), decltype(logger)>>(queue, logger);
                return [logger] { logger->log(SecurityAuditEvent::Severity::info, "agent", "event"); };
            }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const fs::path folder = dir / "ZRRemote";
        std::shared_ptr<void> keep;
        // The store is opened while the path is still usable and the folder is replaced only
        // afterwards, so the failures come from the changes and not from opening.
        const auto change = c.open(folder, keep);
        fs::remove_all(folder);
        ASSERT_TRUE(writeFileAtomically(folder, asBytes("not a folder")));

        // Capturing starts after the setup, so messages from opening the store are not counted.
        test::LogCapture log;
        change();
        change();
        std::size_t reports = 0;
        for (const auto& line : log.lines()) {
            // Counts only lines that name this store's file, so unrelated messages do not disturb
            // the result. Two failing changes must add up to one.
            reports += line.find(c.fileName) != std::string::npos ? 1 : 0;
        }
        EXPECT_EQ(reports, 1u);
        EXPECT_TRUE(log.contains({"error", c.fileName}));
    }
}

} // namespace
} // namespace zr
