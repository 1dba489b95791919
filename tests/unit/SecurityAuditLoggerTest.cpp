#include <gtest/gtest.h>

#include <thread>

#include "Security/AuditLogger.h"
#include "Support/AtomicFile.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace zr {
namespace {

using Severity = SecurityAuditEvent::Severity;

struct AuditFixture {
    test::TempDir dir;
    std::shared_ptr<ManualMainQueue> mainQueue = std::make_shared<ManualMainQueue>();
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();

    std::filesystem::path file() const { return dir / "ZRRemote/security_audit.json"; }
    std::shared_ptr<SecurityAuditLogger> open()
    {
        auto logger = SecurityAuditLogger::create(mainQueue, dir / "ZRRemote", clock);
        mainQueue->runPending();
        return logger;
    }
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
    f.mainQueue->runPending();
    const auto& events = logger->events();
    ASSERT_EQ(events.size(), 200u);
    EXPECT_EQ(events.front().message, "event 200");
    EXPECT_EQ(events.back().message, "event 1");
    EXPECT_EQ(f.fileEvents(), events);
    EXPECT_EQ(events.front().timestamp, f.clock->now());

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
    f.mainQueue->runPending();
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
    f.mainQueue->runPending();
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

TEST(SecurityAuditLogger, RepeatsFromOneSourceAreCountedOncePerMinute)
{
    AuditFixture f;
    auto logger = f.open();
    logger->log(Severity::critical, "security", "Unattended passphrase failed \u2014 peer locked out", "ZN-1");
    // A flood of failures from one address, each with another identity, and one from elsewhere.
    for (int index = 0; index < 1000; ++index) {
        logger->log(Severity::critical, "security", "Invalid unattended passphrase", "ZN-F" + std::to_string(index),
            "192.0.2.9");
    }
    logger->log(Severity::critical, "security", "Invalid unattended passphrase", "ZN-2", "192.0.2.10");
    f.mainQueue->runPending();
    auto events = logger->events();
    ASSERT_EQ(events.size(), 3U);
    EXPECT_EQ(events[0].peerID, "ZN-2");
    EXPECT_EQ(events[0].count, 1);
    EXPECT_EQ(events[1].peerID, "ZN-F0");
    EXPECT_EQ(events[1].count, 1000);
    EXPECT_EQ(events[2].message, "Unattended passphrase failed \u2014 peer locked out");
    EXPECT_EQ(f.fileEvents(), events);
    EXPECT_EQ(SecurityAuditEvent::fromJson(events[1].toJson()), events[1]);

    // A minute later the same failure starts an entry of its own.
    f.clock->advance(std::chrono::seconds(60));
    logger->log(Severity::critical, "security", "Invalid unattended passphrase", "ZN-F1", "192.0.2.9");
    f.mainQueue->runPending();
    events = logger->events();
    ASSERT_EQ(events.size(), 4U);
    EXPECT_EQ(events[0].count, 1);
    EXPECT_EQ(events[2].count, 1000);

    // This machine's own events, from no peer or address, are each written down.
    logger->log(Severity::info, "security", "Unattended passphrase updated (PBKDF2-SHA256)");
    logger->log(Severity::info, "security", "Unattended passphrase updated (PBKDF2-SHA256)");
    f.mainQueue->runPending();
    events = logger->events();
    ASSERT_EQ(events.size(), 6U);
    EXPECT_EQ(events[0].count, 1);
    EXPECT_EQ(events[1].count, 1);
}

TEST(SecurityAuditLogger, ClearEmptiesListAndFile)
{
    AuditFixture f;
    auto logger = f.open();
    logger->log(Severity::info, "agent", "one");
    logger->clear();
    f.mainQueue->runPending();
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
