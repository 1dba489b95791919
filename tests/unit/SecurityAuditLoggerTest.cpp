#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <map>
#include <thread>

#include "Security/AuditLogger.h"
#include "Support/AtomicFile.h"
#include "Support/FileDescriptor.h"
#include "support/LogCapture.h"
#include "support/Sync.h"
#include "support/TempDir.h"

namespace zr {
namespace {

using Severity = SecurityAuditEvent::Severity;

struct AuditFixture {
    test::TempDir dir;
    std::shared_ptr<ManualMainQueue> mainQueue = std::make_shared<ManualMainQueue>();
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    std::shared_ptr<FakeScheduler> scheduler = std::make_shared<FakeScheduler>(clock);

    std::filesystem::path file() const { return dir / "ZRRemote/security_audit.json"; }
    // Delayed writes run on the main queue here, so running it settles both.
    std::shared_ptr<SecurityAuditLogger> open()
    {
        auto logger = SecurityAuditLogger::create(mainQueue, dir / "ZRRemote", clock, scheduler, mainQueue);
        mainQueue->runPending();
        return logger;
    }
    // Moves time on by `by` and runs what fell due: publications and delayed writes.
    void pass(Duration by)
    {
        scheduler->advance(by);
        mainQueue->runPending();
    }
    void settle() { pass(SecurityAuditLogger::writeInterval); }
    SecurityAuditLogger::Events fileEvents() const
    {
        return json::decode<SecurityAuditLogger::Events>(*readFile(file()));
    }
    void writeEvents(std::size_t count)
    {
        SecurityAuditLogger::Events events;
        for (std::size_t i = 0; i < count; ++i) {
            events.push_back({.id = Uuid::random(),
                .timestamp = Date::fromSecondsSince2001(static_cast<double>(i)),
                .severity = Severity::info,
                .category = "agent",
                .message = "old " + std::to_string(i)});
        }
        createDirectories(file().parent_path());
        ASSERT_TRUE(writeFileAtomically(file(), json::encode(events)));
    }
};

TEST(SecurityAuditLogger, EventJsonHasTheDocumentedForm)
{
    const SecurityAuditEvent event{.id = *Uuid::parse("7d444840-9dc0-11d1-b245-5ffdce74fad2"),
        .timestamp = Date::fromSecondsSince2001(12.5),
        .severity = Severity::critical,
        .category = "security",
        .message = "Invalid signature"};
    const auto encoded = event.toJson();
    EXPECT_EQ(encoded, json::Json::parse(R"({"id":"7D444840-9DC0-11D1-B245-5FFDCE74FAD2","timestamp":12.5,
        "severity":"critical","category":"security","message":"Invalid signature"})"));
    EXPECT_EQ(SecurityAuditEvent::fromJson(encoded), event);

    auto withPeer = event;
    withPeer.peerID = "ZN-761-709-175";
    EXPECT_EQ(SecurityAuditEvent::fromJson(withPeer.toJson()), withPeer);
    auto badSeverity = encoded;
    badSeverity["severity"] = "notice";
    EXPECT_THROW(SecurityAuditEvent::fromJson(badSeverity), json::JsonError);
}

TEST(SecurityAuditLogger, KeepsTheNewest200NewestFirstInMemoryAndFile)
{
    AuditFixture f;
    auto logger = f.open();
    for (int i = 0; i < 201; ++i) {
        logger->log(Severity::info, "session", "event " + std::to_string(i),
            i % 2 ? std::optional<std::string>("ZN-1") : std::nullopt);
    }
    const Date loggedAt = f.clock->now();
    f.settle();
    const auto& events = logger->events();
    ASSERT_EQ(events.size(), 200u);
    EXPECT_EQ(events.front().message, "event 200");
    EXPECT_EQ(events.back().message, "event 1");
    EXPECT_EQ(f.fileEvents(), events);
    EXPECT_EQ(events.front().timestamp, loggedAt);

    // No "peerID" key for an event without one.
    const auto raw = json::parse(asText(*readFile(f.file())));
    EXPECT_FALSE(raw[0].contains("peerID"));
    EXPECT_EQ(raw[1]["peerID"], "ZN-1");
}

TEST(SecurityAuditLogger, ALongerFileIsLoadedWholeAndCutAtTheNextEvent)
{
    AuditFixture f;
    f.writeEvents(250);
    auto logger = f.open();
    EXPECT_EQ(logger->events().size(), 250u);
    logger->log(Severity::warning, "agent", "new");
    f.mainQueue->runPending();
    ASSERT_EQ(logger->events().size(), 200u);
    EXPECT_EQ(logger->events()[0].message, "new");
    EXPECT_EQ(logger->events()[1].message, "old 0");
    EXPECT_EQ(logger->events()[199].message, "old 198");
}

TEST(SecurityAuditLogger, AnUndecodableFileStartsEmptyAndIsKeptAside)
{
    AuditFixture f;
    createDirectories(f.file().parent_path());
    const std::string bad
        = R"([{"id":"7D444840-9DC0-11D1-B245-5FFDCE74FAD2","timestamp":1,"severity":"notice","category":"a","message":"m"}])";
    ASSERT_TRUE(writeFileAtomically(f.file(), asBytes(bad)));
    auto logger = f.open();
    EXPECT_TRUE(logger->events().empty());
    logger->log(Severity::info, "agent", "first");
    f.mainQueue->runPending();
    EXPECT_EQ(f.fileEvents().size(), 1u);
    EXPECT_EQ(asText(*readFile(f.file().string() + ".corrupt")), bad);
}

// A full disk or a broken folder loses no event: the next write that succeeds carries every
// event kept in memory, and the failure is reported once, not at every event.
TEST(SecurityAuditLogger, EventsLoggedWhileTheFileCannotBeWrittenReachItAtTheNextWrite)
{
    AuditFixture f;
    auto logger = f.open();
    const auto folder = f.file().parent_path();
    std::filesystem::remove_all(folder);
    ASSERT_TRUE(writeFileAtomically(folder, asBytes("not a folder")));
    {
        test::LogCapture log(LogLevel::warning);
        logger->log(Severity::warning, "security", "one");
        logger->log(Severity::info, "agent", "two");
        ASSERT_EQ(log.lines().size(), 1u);
        EXPECT_TRUE(log.contains({"error", "security_audit.json"}));
    }
    std::filesystem::remove(folder);
    ASSERT_TRUE(createDirectories(folder));
    logger->log(Severity::info, "agent", "three");
    f.settle();
    const auto written = f.fileEvents();
    ASSERT_EQ(written.size(), 3u);
    EXPECT_EQ(written[0].message, "three");
    EXPECT_EQ(written[2].message, "one");
    EXPECT_EQ(written, logger->events());
}

TEST(SecurityAuditLogger, ConcurrentLoggingLeavesFileAndListEqual)
{
    AuditFixture f;
    auto logger = f.open();
    constexpr int threads = 4;
    constexpr int perThread = 60;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            for (int i = 0; i < perThread; ++i) {
                logger->log(Severity::info, "relay", std::to_string(t) + ":" + std::to_string(i));
            }
        });
    }
    for (auto& worker : workers) {
        worker.join();
    }
    f.settle();
    const auto& events = logger->events();
    ASSERT_EQ(events.size(), 200u);
    EXPECT_EQ(f.fileEvents(), events);
    // Each thread's events stay in its own order, newest first.
    for (int t = 0; t < threads; ++t) {
        int previous = perThread;
        for (const auto& event : events) {
            if (event.message.starts_with(std::to_string(t) + ":")) {
                const int index = std::stoi(event.message.substr(event.message.find(':') + 1));
                EXPECT_LT(index, previous);
                previous = index;
            }
        }
    }
}

// Refusals of one kind are one entry a minute however many addresses and identities they come
// from; the same texts without an address (an admission, this machine's own) are each an entry.
TEST(SecurityAuditLogger, RefusalsFoldByKindForAMinuteWhateverTheirSource)
{
    AuditFixture f;
    auto logger = f.open();
    const std::string wrong = "Invalid unattended passphrase";
    for (int index = 0; index < 1000; ++index) {
        logger->log(Severity::critical, "security", wrong, "ZN-F" + std::to_string(index),
            "192.0.2." + std::to_string(index % 40));
    }
    logger->log(Severity::critical, "security", "Rate-limited connection attempt blocked", "ZN-F1", "192.0.2.1");
    // One device asking three times from one address: its entry keeps its identity.
    for (int index = 0; index < 3; ++index) {
        logger->log(Severity::info, "session", "Host denied incoming request", "ZN-2", "198.51.100.7");
    }
    f.settle();
    auto events = logger->events();
    ASSERT_EQ(events.size(), 3U);
    EXPECT_EQ(events[0].count, 3);
    EXPECT_EQ(events[0].peerID, "ZN-2");
    EXPECT_EQ(events[1].count, 1);
    EXPECT_EQ(events[2].message, wrong);
    EXPECT_EQ(events[2].count, 1000);
    EXPECT_EQ(events[2].peerID, std::nullopt); // it counts many identities and names none
    EXPECT_EQ(f.fileEvents(), events);

    // A minute later the same refusal starts an entry of its own.
    f.pass(SecurityAuditLogger::foldWindow);
    logger->log(Severity::critical, "security", wrong, "ZN-F1", "192.0.2.9");
    f.settle();
    events = logger->events();
    ASSERT_EQ(events.size(), 4U);
    EXPECT_EQ(events[0].count, 1);
    EXPECT_EQ(events[3].count, 1000);

    // Events without an address are each written down, repeated texts and peers included.
    for (int index = 0; index < 2; ++index) {
        logger->log(Severity::info, "security", "Unattended passphrase updated (PBKDF2-SHA256)");
        logger->log(Severity::info, "session", "Session ended: Controller exited viewer", "ZN-2");
    }
    f.settle();
    events = logger->events();
    ASSERT_EQ(events.size(), 8U);
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(events[i].count, 1);
    }
}

// Inotify tells every replacement of the file, so the test counts the writes a flood causes
// without any hook in the logger.
class FileReplacements {
public:
    explicit FileReplacements(const std::filesystem::path& file)
        : file_(file)
        , fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
    {
        EXPECT_TRUE(fd_.valid());
        EXPECT_GE(::inotify_add_watch(fd_.get(), file.parent_path().c_str(), IN_MOVED_TO), 0);
    }

    // Counts the replacements since the last call and the bytes they wrote. Called after each
    // step of a test in which the file is written at most once, so its size now is what that
    // write wrote.
    void take()
    {
        alignas(inotify_event) char buffer[64 * 1024];
        std::size_t replaced = 0;
        for (;;) {
            const ssize_t n = ::read(fd_.get(), buffer, sizeof buffer);
            if (n <= 0) {
                break;
            }
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                if ((event->mask & IN_MOVED_TO) != 0 && event->len > 0 && file_.filename() == event->name) {
                    ++replaced;
                }
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        writes += replaced;
        if (replaced > 0) {
            const auto size = std::filesystem::file_size(file_);
            bytes += replaced * size;
            largest = std::max(largest, size);
        }
    }

    std::size_t writes = 0;
    std::uintmax_t bytes = 0;
    std::uintmax_t largest = 0;

private:
    std::filesystem::path file_;
    FileDescriptor fd_;
};

// A flood of forged hellos and wrong passphrases at 98 a second, while the owner's device comes
// and goes every ten seconds: every admission and every session end stays an entry of its own,
// the refusals are a handful of entries whose counts add up to the flood, and the full file is
// rewritten a few times a second at most, not once per refusal.
TEST(SecurityAuditLogger, AFloodKeepsEverySessionEntryAndWritesTheFileAFewTimesASecond)
{
    struct Kind {
        Severity severity;
        const char* category;
        const char* message;
    };
    // The host's refusals of a party not yet admitted.
    const Kind kinds[] = {
        {Severity::critical, "security", "Invalid client signature rejected"},
        {Severity::critical, "security", "Rate-limited connection attempt blocked"},
        {Severity::critical, "security", "Invalid unattended passphrase"},
        {Severity::info, "session", "Host denied incoming request"},
    };
    struct Case {
        const char* name;
        int addresses;
        bool oneIdentity;
        int seconds;
    };
    const Case cases[] = {
        {"40 addresses, a new identity each time, 2 minutes", 40, false, 120},
        {"one address, one identity, 30 seconds", 1, true, 30},
    };
    constexpr int perSecond = 98;
    const std::string owner = "ZN-100-200-300";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AuditFixture f;
        f.writeEvents(SecurityAuditLogger::maxEvents); // a full log, as on a host used for a while
        auto logger = f.open();
        FileReplacements replacements(f.file());

        const int total = c.seconds * perSecond;
        std::map<std::string, std::int64_t> refused;
        int sessions = 0;
        for (int i = 0; i < total; ++i) {
            if (i % (10 * perSecond) == 0) {
                ++sessions;
                logger->log(Severity::info, "session",
                    "Authorized incoming session started (SAS 100 " + std::to_string(100 + sessions) + ")", owner);
            } else if (i % (10 * perSecond) == 5 * perSecond) {
                logger->log(Severity::info, "session", "Session ended: Controller exited viewer", owner);
            } else {
                const auto& kind = kinds[i % std::size(kinds)];
                logger->log(kind.severity, kind.category, kind.message,
                    c.oneIdentity ? "ZN-666-000-001" : "ZN-666-" + std::to_string(i),
                    // Each address sends every kind in turn.
                    "198.51.100." + std::to_string(i / std::size(kinds) % c.addresses));
                ++refused[kind.message];
            }
            replacements.take();
            f.pass(Duration(std::chrono::seconds(1)) / perSecond);
            replacements.take();
        }
        f.settle();
        replacements.take();

        const auto& events = logger->events();
        EXPECT_EQ(f.fileEvents(), events);
        int starts = 0;
        int ends = 0;
        std::size_t refusalEntries = 0;
        std::map<std::string, std::int64_t> counted;
        for (const auto& event : events) {
            if (event.message.starts_with("Authorized incoming session started")) {
                ++starts;
                EXPECT_EQ(event.count, 1);
            } else if (event.message.starts_with("Session ended")) {
                ++ends;
                EXPECT_EQ(event.count, 1);
            } else if (refused.contains(event.message)) {
                ++refusalEntries;
                counted[event.message] += event.count;
                EXPECT_EQ(event.peerID, c.oneIdentity ? std::optional<std::string>("ZN-666-000-001") : std::nullopt);
            }
        }
        EXPECT_EQ(starts, sessions);
        EXPECT_EQ(ends, sessions);
        EXPECT_EQ(counted, refused);
        // One entry per kind and minute begun.
        EXPECT_LE(refusalEntries, std::size(kinds) * static_cast<std::size_t>(c.seconds / 60 + 1));

        // The first write is at once, then at most one per interval.
        const auto interval = std::chrono::duration<double>(SecurityAuditLogger::writeInterval).count();
        const auto mostWrites = static_cast<std::size_t>(c.seconds / interval) + 2;
        EXPECT_GT(replacements.writes, 0U);
        EXPECT_LE(replacements.writes, mostWrites);
        EXPECT_LE(replacements.bytes, mostWrites * replacements.largest);
    }
}

// However long a flood lasts, its entries never push the other half of the log out.
TEST(SecurityAuditLogger, RefusalEntriesNeverTakeMoreThanHalfTheLog)
{
    AuditFixture f;
    f.writeEvents(SecurityAuditLogger::maxEvents);
    auto logger = f.open();
    for (int minute = 0; minute < 150; ++minute) {
        logger->log(Severity::critical, "security", "Invalid unattended passphrase", "ZN-9", "192.0.2.1");
        f.pass(SecurityAuditLogger::foldWindow);
    }
    const auto& events = logger->events();
    ASSERT_EQ(events.size(), SecurityAuditLogger::maxEvents);
    const auto refusals = static_cast<std::size_t>(std::count_if(events.begin(), events.end(),
        [](const SecurityAuditEvent& e) { return e.message == "Invalid unattended passphrase"; }));
    EXPECT_EQ(refusals, SecurityAuditLogger::maxRefusalEntries);
    // The newest refusals and the newest of the others, newest first.
    EXPECT_EQ(events.front().message, "Invalid unattended passphrase");
    EXPECT_EQ(events[SecurityAuditLogger::maxRefusalEntries].message, "old 0");
    EXPECT_EQ(events.back().message, "old 99");
    EXPECT_EQ(f.fileEvents(), events);
}

// Refusals read back from the file count as if they had been logged now: a file full of them,
// written one by one, comes back folded by kind and minute and held to its share, so the
// entries logged after the restart keep their place.
TEST(SecurityAuditLogger, RefusalsReadBackFoldAndKeepTheirShare)
{
    const std::array<std::pair<std::string, std::string>, 5> kinds{{
        {"security", "Invalid client signature rejected"},
        {"security", "Rate-limited connection attempt blocked"},
        {"security", "Invalid unattended passphrase"},
        {"security", "Unattended passphrase failed \u2014 peer locked out"},
        {"session", "Host denied incoming request"},
    }};
    const auto isRefusal = [&](const SecurityAuditEvent& e) {
        return std::any_of(kinds.begin(), kinds.end(), [&](const auto& k) { return e.message == k.second; });
    };
    struct Case {
        std::string name;
        double spacingSeconds; // between the file's refusals
        std::size_t refusalsAfterLoad;
    };
    for (const Case& c : std::vector<Case>{
             {"one a minute: none fold, the newest half stay", 61.0, SecurityAuditLogger::maxRefusalEntries},
             {"all within a minute: one entry per kind", 0.25, 5},
         }) {
        SCOPED_TRACE(c.name);
        AuditFixture f;
        SecurityAuditLogger::Events events;
        for (std::size_t i = 0; i < SecurityAuditLogger::maxEvents; ++i) {
            const auto& kind = kinds[i % kinds.size()];
            events.insert(events.begin(),
                {.id = Uuid::random(),
                    .timestamp = Date::fromSecondsSince2001(static_cast<double>(i) * c.spacingSeconds),
                    .severity = kind.first == "session" ? Severity::info : Severity::critical,
                    .category = kind.first,
                    .message = kind.second,
                    .peerID = "ZN-" + std::to_string(i)});
        }
        createDirectories(f.file().parent_path());
        ASSERT_TRUE(writeFileAtomically(f.file(), json::encode(events)));

        auto logger = f.open();
        const auto& loaded = logger->events();
        ASSERT_EQ(loaded.size(), c.refusalsAfterLoad);
        std::int64_t counted = 0;
        for (const auto& e : loaded) {
            counted += e.count;
        }
        EXPECT_EQ(counted, static_cast<std::int64_t>(c.spacingSeconds > 60 ? c.refusalsAfterLoad : events.size()));
        if (c.refusalsAfterLoad == kinds.size()) {
            EXPECT_FALSE(loaded.front().peerID) << "an entry counting several peers names none";
        } else {
            EXPECT_EQ(loaded.front().id, events.front().id) << "the newest refusal stays";
        }

        // Sessions after the restart, and a new refusal each minute: the refusals, old and new,
        // keep no more than their share, the sessions the rest.
        for (int index = 0; index < 150; ++index) {
            logger->log(Severity::info, "session", "Session started with ZN-" + std::to_string(index));
            logger->log(Severity::critical, "security", "Invalid unattended passphrase", "ZN-X", "192.0.2.7");
            f.pass(SecurityAuditLogger::foldWindow);
        }
        const auto& after = logger->events();
        const auto refusals = static_cast<std::size_t>(std::count_if(after.begin(), after.end(), isRefusal));
        EXPECT_EQ(refusals, SecurityAuditLogger::maxRefusalEntries);
        EXPECT_EQ(after.size() - refusals, SecurityAuditLogger::maxEvents - SecurityAuditLogger::maxRefusalEntries);
        EXPECT_EQ(f.fileEvents(), after);
    }
}

// The count is kept in the file and read back; the changes a delayed write would have carried
// are written when the log is destroyed, as at quit.
TEST(SecurityAuditLogger, AFoldedCountIsWrittenAtDestructionAndReadBack)
{
    AuditFixture f;
    auto logger = f.open();
    logger->log(Severity::info, "agent", "Host agent listening on port 0");
    for (int index = 0; index < 5; ++index) {
        logger->log(Severity::critical, "security", "Invalid unattended passphrase", "ZN-F" + std::to_string(index),
            "192.0.2." + std::to_string(index));
    }
    EXPECT_EQ(f.fileEvents().size(), 1U); // the refusals wait for the interval to pass
    logger.reset();
    const auto written = f.fileEvents();
    ASSERT_EQ(written.size(), 2U);
    EXPECT_EQ(written[0].count, 5);
    EXPECT_EQ(json::parse(asText(*readFile(f.file())))[0]["count"], 5);

    logger = f.open();
    ASSERT_EQ(logger->events().size(), 2U);
    EXPECT_EQ(logger->events()[0].count, 5);
    EXPECT_EQ(logger->events()[1].count, 1);
}

// The real timer and queue: a write held back by the interval lands in the file by itself.
TEST(SecurityAuditLogger, AHeldBackWriteLandsOnTheRealScheduler)
{
    test::TempDir dir;
    const auto file = dir / "ZRRemote/security_audit.json";
    auto mainQueue = std::make_shared<ManualMainQueue>();
    auto logger = SecurityAuditLogger::create(mainQueue, dir / "ZRRemote");
    logger->log(Severity::info, "agent", "first");
    for (int index = 0; index < 3; ++index) {
        logger->log(Severity::critical, "security", "Invalid client signature rejected", std::nullopt, "192.0.2.1");
    }
    const auto landed = [&] {
        const auto contents = readFile(file);
        const auto events = contents ? json::tryDecode<SecurityAuditLogger::Events>(*contents) : std::nullopt;
        return events && events->size() == 2 && (*events)[0].count == 3;
    };
    EXPECT_TRUE(test::eventually(landed));

    // A write still waiting when the log goes is made then. The log goes with its last holder,
    // which may be its own timer firing at that moment, on the timer's thread.
    logger->log(Severity::info, "agent", "last");
    logger.reset();
    SecurityAuditLogger::Events events;
    EXPECT_TRUE(test::eventually([&] {
        events = json::decode<SecurityAuditLogger::Events>(*readFile(file));
        return events.size() == 3;
    }));
    ASSERT_EQ(events.size(), 3U);
    EXPECT_EQ(events[0].message, "last");
}

TEST(SecurityAuditLogger, ClearEmptiesListAndFile)
{
    AuditFixture f;
    auto logger = f.open();
    logger->log(Severity::info, "agent", "one");
    logger->clear();
    f.settle();
    EXPECT_TRUE(logger->events().empty());
    EXPECT_EQ(asText(*readFile(f.file())), "[]");
}

TEST(SecurityAuditLogger, WithoutAFolderNothingIsWritten)
{
    AuditFixture f;
    auto logger = SecurityAuditLogger::create(f.mainQueue, std::nullopt, f.clock);
    logger->log(Severity::info, "agent", "memory");
    f.mainQueue->runPending();
    EXPECT_EQ(logger->events().size(), 1u);
    EXPECT_FALSE(logger->storageFile());
    EXPECT_TRUE(std::filesystem::is_empty(f.dir.path()));
}

} // namespace
} // namespace zr
