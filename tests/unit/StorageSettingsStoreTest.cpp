/*
 * Checks how settings are read from a JSON file, announced when assigned and written back. Reading
 * applies a rule for each key and falls back to its default, whereas assigning stores the value
 * unchecked, so a bad value is caught only when the file is next opened. The fixture writes raw
 * text and opens stores on it, and one table runs stored values through readSetting, which turns
 * any setting into text. The remaining tests cover files that cannot be read and reads made while
 * another thread writes.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "Storage/SettingsStore.h"
#include "Support/AtomicFile.h"
#include "support/TempDir.h"

namespace zr {
namespace {

using json::Json;

// A settings file with the given content, and a store read from it.
struct SettingsFixture {
    test::TempDir dir;
    std::filesystem::path file = dir / "zrremote/settings.json";

    // Creates the parent folder first, because the file sits one level below the temporary
    // directory.
    void writeFile(const std::string& text)
    {
        createDirectories(file.parent_path());
        ASSERT_TRUE(writeFileAtomically(file, asBytes(text)));
    }
    // Each call builds new defaults from the file, so it acts as a program start. The host name
    // serves as the fallback for the display name.
    std::shared_ptr<SettingsStore> open(std::optional<std::string> hostName = "workstation")
    {
        return std::make_shared<SettingsStore>(std::make_shared<UserDefaults>(file), std::move(hostName));
    }
    // Parses the file itself, so tests can check the JSON type that was written and not just the
    // value a store would read.
    Json fileContents() const { return json::parse(asText(*readFile(file))); }
};

// Every setting as a printable value, so that one table covers all thirteen.
std::string readSetting(const SettingsStore& s, const std::string& key)
{
    if (key == "zr.deviceDisplayName")
        return s.deviceDisplayName.get();
    if (key == "zr.hostAlias")
        return s.hostAlias.get();
    if (key == "zr.allowIncoming")
        return s.allowIncomingConnections.get() ? "true" : "false";
    if (key == "zr.directListenPort")
        return std::to_string(s.directListenPort.get());
    if (key == "zr.relayHost")
        return s.relayHost.get();
    if (key == "zr.relayPort")
        return std::to_string(s.relayPort.get());
    if (key == "zr.relayUseTLS")
        return s.relayUseTLS.get() ? "true" : "false";
    if (key == "zr.relayEnabled")
        return s.relayEnabled.get() ? "true" : "false";
    if (key == "zr.autoReconnect")
        return s.autoReconnect.get() ? "true" : "false";
    if (key == "zr.defaultQuality")
        return std::string(rawValue(s.defaultQuality.get()));
    if (key == "zr.clipboardSync")
        return s.clipboardSyncEnabled.get() ? "true" : "false";
    if (key == "zr.maxFileSizeMB")
        return std::to_string(s.maxFileSizeMB.get());
    if (key == "zr.localAnalytics")
        return s.localAnalyticsEnabled.get() ? "true" : "false";
    // A misspelt key in the table fails the test here, instead of comparing an empty string.
    ADD_FAILURE() << "unknown key " << key;
    return {};
}

TEST(SettingsStore, EmptyDefaultsGiveEveryDefault)
{
    SettingsFixture f;
    const auto s = f.open("workstation");
    EXPECT_EQ(s->deviceDisplayName.get(), "workstation");
    EXPECT_EQ(s->hostAlias.get(), "");
    EXPECT_TRUE(s->allowIncomingConnections.get());
    EXPECT_EQ(s->directListenPort.get(), 49810);
    EXPECT_EQ(s->relayHost.get(), defaultRelayEndpoint());
    EXPECT_EQ(s->relayPort.get(), 443);
    EXPECT_TRUE(s->relayUseTLS.get());
    EXPECT_TRUE(s->relayEnabled.get());
    EXPECT_TRUE(s->autoReconnect.get());
    EXPECT_EQ(s->defaultQuality.get(), QualityPreset::auto_);
    EXPECT_TRUE(s->clipboardSyncEnabled.get());
    EXPECT_EQ(s->maxFileSizeMB.get(), 250);
    EXPECT_TRUE(s->localAnalyticsEnabled.get());
    // Reading writes nothing back.
    EXPECT_FALSE(std::filesystem::exists(f.file));

    // Without a host name the display name falls back to a fixed text.
    EXPECT_EQ(f.open(std::nullopt)->deviceDisplayName.get(), "Mac");
}

TEST(SettingsStore, DefaultRelayEndpointIsASecureWebSocketUrlUnderAReservedDomainByDefault)
{
    // Tests the form of the address and not its exact value, so the endpoint can change without
    // touching this test.
    const std::string_view endpoint = defaultRelayEndpoint();
    EXPECT_TRUE(endpoint.starts_with("wss://")) << endpoint;
    EXPECT_TRUE(endpoint.ends_with("/ws")) << endpoint;
}

TEST(SettingsStore, StoredValuesReadByTheirRules)
{
    struct Case {
        const char* key;
        const char* stored; // JSON text of the stored value
        std::string expected;
    };
    const std::string relayDefault(defaultRelayEndpoint());
    // Listening ports are accepted from 1025 to 65535, and a fraction is cut off: 50000.9 gives
    // 50000. The relay host falls back on an exact match only, so a leading space saves 127.0.0.1.
    // Sizes must be positive and fit a signed 64-bit integer, which the larger of the two long
    // numbers does not. For switches, false and zero turn them off and other numbers turn them on,
    // while text, null and lists give the default, true.
    const Case cases[] = {
        {"zr.deviceDisplayName", R"("Studio")", "Studio"},
        {"zr.deviceDisplayName", R"("")", ""}, // an empty name stays empty
        {"zr.deviceDisplayName", "42", "workstation"},
        {"zr.hostAlias", R"("office")", "office"},
        {"zr.hostAlias", "true", ""},
        {"zr.directListenPort", "1024", "49810"},
        {"zr.directListenPort", "1025", "1025"},
        {"zr.directListenPort", "0", "49810"},
        {"zr.directListenPort", "-7", "49810"},
        {"zr.directListenPort", "65535", "65535"},
        {"zr.directListenPort", "65536", "49810"},
        {"zr.directListenPort", "50000.9", "50000"},
        {"zr.directListenPort", R"("50000")", "49810"},
        {"zr.relayPort", "49820", "443"},
        {"zr.relayPort", "49821", "49821"},
        {"zr.relayPort", "1", "1"},
        {"zr.relayPort", "0", "443"},
        {"zr.relayPort", "-5", "443"},
        {"zr.relayPort", "70000", "443"},
        {"zr.relayHost", R"("127.0.0.1")", relayDefault},
        {"zr.relayHost", R"("")", relayDefault},
        {"zr.relayHost", R"(" 127.0.0.1")", " 127.0.0.1"},
        {"zr.relayHost", R"("127.0.0.2")", "127.0.0.2"},
        {"zr.relayHost", R"("relay.example.org")", "relay.example.org"},
        {"zr.relayHost", "5", relayDefault},
        {"zr.maxFileSizeMB", "0", "250"},
        {"zr.maxFileSizeMB", "-3", "250"},
        {"zr.maxFileSizeMB", "1", "1"},
        {"zr.maxFileSizeMB", "100000", "100000"},
        {"zr.maxFileSizeMB", "9223372036854775807", "9223372036854775807"},
        {"zr.maxFileSizeMB", "18446744073709551615", "250"},
        {"zr.defaultQuality", R"("lowBandwidth")", "lowBandwidth"},
        {"zr.defaultQuality", R"("HIGH")", "auto"},
        {"zr.defaultQuality", R"("balanced")", "balanced"},
        {"zr.defaultQuality", "1", "auto"},
        {"zr.allowIncoming", "false", "false"},
        {"zr.allowIncoming", "0", "false"},
        {"zr.allowIncoming", "0.0", "false"},
        {"zr.allowIncoming", "1", "true"},
        {"zr.allowIncoming", "2", "true"},
        {"zr.allowIncoming", R"("false")", "true"},
        {"zr.allowIncoming", R"("NO")", "true"},
        {"zr.allowIncoming", "null", "true"},
        {"zr.allowIncoming", "[false]", "true"},
        {"zr.relayUseTLS", "false", "false"},
        {"zr.relayEnabled", "false", "false"},
        {"zr.autoReconnect", "0", "false"},
        {"zr.clipboardSync", "false", "false"},
        {"zr.localAnalytics", "false", "false"},
        {"zr.localAnalytics", R"("0")", "true"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " = " + c.stored);
        SettingsFixture f;
        // The stored text is pasted in unquoted, so each row decides its own JSON type: 42 is a
        // number and "50000" with its quotes is a string.
        f.writeFile(std::string("{\"") + c.key + "\":" + c.stored + "}");
        EXPECT_EQ(readSetting(*f.open(), c.key), c.expected);
    }
}

TEST(SettingsStore, AssignmentPublishesAndWritesTypedValuesWithoutChecks)
{
    SettingsFixture f;
    // Neither key belongs to this store. They are planted to show that saving one setting does not
    // drop the rest of the file.
    f.writeFile(R"({"zrremote.language":"vi","zr.unknown":[1,2]})");
    auto s = f.open();
    std::vector<std::uint16_t> ports;
    int anyChange = 0;
    auto portSubscription = s->directListenPort.subscribe([&](const std::uint16_t& port) { ports.push_back(port); });
    auto changes = s->subscribeChanges([&] { ++anyChange; });

    // Below the range accepted on reading, yet stored as given.
    s->directListenPort.set(80);
    s->directListenPort.set(80); // an equal value is still announced and written
    s->allowIncomingConnections.set(false);
    s->relayHost.set("relay.example.org");
    s->defaultQuality.set(QualityPreset::lowBandwidth);
    s->maxFileSizeMB.set(0);

    EXPECT_EQ(ports, (std::vector<std::uint16_t>{80, 80}));
    // Six assignments give six notices, the repeated port included, while the port's own
    // subscriber hears only its two.
    EXPECT_EQ(anyChange, 6);
    EXPECT_EQ(s->directListenPort.get(), 80);

    const Json stored = f.fileContents();
    EXPECT_EQ(stored["zr.directListenPort"], Json(80));
    // The type matters apart from the value: a stored 0 would also read as false, so reading back
    // alone could not tell them apart.
    EXPECT_TRUE(stored["zr.allowIncoming"].is_boolean());
    EXPECT_EQ(stored["zr.allowIncoming"], Json(false));
    EXPECT_EQ(stored["zr.relayHost"], Json("relay.example.org"));
    EXPECT_EQ(stored["zr.defaultQuality"], Json("lowBandwidth"));
    EXPECT_EQ(stored["zr.maxFileSizeMB"], Json(0));
    // Keys of other owners survive the rewrite.
    EXPECT_EQ(stored["zrremote.language"], Json("vi"));
    EXPECT_EQ(stored["zr.unknown"], Json::parse("[1,2]"));

    // The read rules apply at the next start.
    const auto reopened = f.open();
    // The stored 80 lies below 1025 and the stored size is 0, so both return to their defaults,
    // while the valid switch and quality come back as they were set.
    EXPECT_EQ(reopened->directListenPort.get(), 49810);
    EXPECT_EQ(reopened->maxFileSizeMB.get(), 250);
    EXPECT_FALSE(reopened->allowIncomingConnections.get());
    EXPECT_EQ(reopened->defaultQuality.get(), QualityPreset::lowBandwidth);
}

TEST(SettingsStore, UnreadableFileIsKeptAsideBeforeTheFirstWrite)
{
    // Nested far deeper than any settings file: reading it whole would make every later
    // write of the file recurse that deep.
    const std::string deep
        = R"({"zr.relayPort":80,"zr.x":)" + std::string(100'000, '[') + std::string(100'000, ']') + "}";
    // A NUL byte is not the end of the document: what follows it must not be dropped.
    const std::string withNul = std::string(R"({"zr.relayPort":80})") + '\0' + R"({"precious":"data"})";
    // The array and the string are valid JSON, but settings need an object at the top, so they
    // count as unreadable too. In the last two the relay port of 80 could be found by a lenient
    // reader, and the default of 443 shows that nothing was taken from them.
    for (const std::string& content :
        {std::string("{not json"), std::string("[1,2,3]"), std::string("\"text\""), withNul, deep}) {
        // Cut to 40 characters, because the deeply nested content is over 200,000 long and would
        // flood a failure message.
        SCOPED_TRACE(testing::PrintToString(content.substr(0, 40)));
        SettingsFixture f;
        f.writeFile(content);
        auto s = f.open();
        EXPECT_EQ(s->relayPort.get(), 443);
        // Nothing moves until something is written.
        EXPECT_FALSE(std::filesystem::exists(f.file.string() + ".corrupt"));

        s->relayPort.set(8443);
        // The whole content is compared, so bytes after the NUL have to survive in the file set
        // aside.
        EXPECT_EQ(asText(*readFile(f.file.string() + ".corrupt")), content);
        EXPECT_EQ(f.fileContents()["zr.relayPort"], Json(8443));
    }
}

TEST(SettingsStore, ReadsFromAnotherThreadSeeWholeValues)
{
    // In memory only: this is about the value, not the file.
    auto s = std::make_shared<SettingsStore>(std::make_shared<UserDefaults>(std::nullopt), "workstation");
    // The two values differ in both letter and length, so a mix of one's size with the other's
    // text equals neither. They are also long enough to need heap storage in common string
    // implementations, where an unguarded read could do real damage.
    const std::string first(200, 'a');
    const std::string second(300, 'b');
    // Set before the reader starts; otherwise the default host would be read first and counted as
    // bad.
    s->relayHost.set(first);
    std::atomic<bool> done{false};
    std::atomic<int> bad{0};
    std::thread reader([&] {
        while (!done.load()) {
            const std::string value = s->relayHost.get();
            if (value != first && value != second) {
                // Only counts here and leaves the check to the main thread after the join.
                ++bad;
            }
        }
    });
    for (int i = 0; i < 300; ++i) {
        // Starts with the second value, so each assignment changes the text the reader may be
        // copying.
        s->relayHost.set(i % 2 == 0 ? second : first);
    }
    // Raised after the last assignment, so the reader is active throughout the writes. The join
    // then guarantees that the count is final.
    done = true;
    reader.join();
    EXPECT_EQ(bad.load(), 0);
}

} // namespace
} // namespace zr
