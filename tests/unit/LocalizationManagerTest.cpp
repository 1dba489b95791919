/*
 * Tests how the interface language is chosen, stored and changed, along with the translations and
 * the parsing behind the country look-up. A manager is built from stored settings, a fake
 * environment, a fetcher that keeps its completions and a main queue run by hand. The test
 * therefore decides when a reply arrives and when its effect is applied, and can put a user's pick
 * or the manager's destruction in between.
 */
#include "Localization/LocalizationManager.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "Storage/SettingsStore.h"

namespace zr {
namespace {

using Env = std::map<std::string, std::string>;

// The returned function owns its copy of the map, so it may outlive the argument. A variable set
// to empty text stays distinct from an unset one, which the LC_ALL="" case relies on.
XdgPaths::Environment environment(Env values)
{
    return [values = std::move(values)](std::string_view name) -> std::optional<std::string> {
        const auto found = values.find(std::string(name));
        return found == values.end() ? std::nullopt : std::optional(found->second);
    };
}

// Holds the request until the test answers it.
class FakeCountryFetcher final : public CountryFetcher {
public:
    // Returns without calling the completion, so creating a manager never gets its answer
    // synchronously.
    void fetch(Completion completion) override { pending.push_back(std::move(completion)); }
    std::vector<Completion> pending;
};

TEST(LocalizationManager, SystemDefaultFollowsTheRegionElseThePreferredLanguage)
{
    struct Case {
        Env env;
        AppLanguage expected;
    };
    // The locale comes from the first non-empty one of LC_ALL, LC_MESSAGES and LANG, and its
    // region decides if it has one: en_VN gives vi, while en_US gives en even with LANGUAGE=vi.
    // Without a region the first non-empty LANGUAGE entry decides, so ":vi" gives vi but "de:vi"
    // gives en. With no LANGUAGE the locale's own language counts, and anything other than
    // Vietnamese ends as en.
    const Case cases[] = {
        {{{"LANG", "vi_VN.UTF-8"}}, AppLanguage::vi},
        {{{"LANG", "en_vn"}}, AppLanguage::vi}, // the region in any letter case
        {{{"LC_ALL", "en_US.UTF-8"}, {"LANG", "vi_VN.UTF-8"}}, AppLanguage::en},
        {{{"LC_MESSAGES", "vi_VN"}, {"LANG", "en_US"}}, AppLanguage::vi},
        {{{"LC_ALL", ""}, {"LANG", "vi_VN"}}, AppLanguage::vi},
        {{{"LANG", "en_US"}, {"LANGUAGE", "vi"}}, AppLanguage::en}, // a region wins over preferences
        {{{"LANG", "C.UTF-8"}, {"LANGUAGE", "VI_VN:en"}}, AppLanguage::vi},
        {{{"LANG", "C"}, {"LANGUAGE", ":vi"}}, AppLanguage::vi},
        {{{"LANG", "fr"}, {"LANGUAGE", "vi:fr"}}, AppLanguage::vi},
        {{{"LANG", "vi"}}, AppLanguage::vi},
        {{{"LANG", "fr"}}, AppLanguage::en},
        {{{"LANGUAGE", "de:vi"}}, AppLanguage::en},
        {{}, AppLanguage::en},
    };
    for (const auto& c : cases) {
        std::string trace;
        for (const auto& [name, value] : c.env) {
            trace += name + "=" + value + " ";
        }
        SCOPED_TRACE(trace);
        EXPECT_EQ(systemDefaultLanguage(environment(c.env)), c.expected);
    }
}

TEST(LocalizationManager, LanguageMatrix)
{
    struct Case {
        const char* name;
        // Kept as raw JSON so that a row can leave the key out or store a value of the wrong type.
        std::optional<json::Json> overrideFlag;
        std::optional<json::Json> storedLanguage;
        Env env;
        AppLanguage initial;
        bool lookupSent;
        std::optional<std::string> reply; // body of the country reply, if one arrives
        std::optional<AppLanguage> pickedBeforeReply; // the user's pick while the reply travels
        AppLanguage final;
        int notificationsAfterStart;
    };
    const Env english{{"LANG", "en_US.UTF-8"}};
    const Env vietnamese{{"LANG", "vi_VN.UTF-8"}};
    // A flag that is boolean true suppresses the look-up, even when the stored language is
    // unusable. A reply with a country in text form notifies once even if the language stays the
    // same, as in the US row: en before, en after, one notification. A reply without a usable
    // country changes nothing and notifies nobody.
    const Case cases[] = {
        {"user's pick wins", true, "vi", english, AppLanguage::vi, false, std::nullopt, std::nullopt, AppLanguage::vi,
            0},
        {"a stored language without the flag is ignored", false, "vi", english, AppLanguage::en, true,
            R"({"country":"US"})", std::nullopt, AppLanguage::en, 1},
        {"flag with an unknown language: system, no look-up", true, "VI", vietnamese, AppLanguage::vi, false,
            std::nullopt, std::nullopt, AppLanguage::vi, 0},
        {"flag with another code", true, "fr", english, AppLanguage::en, false, std::nullopt, std::nullopt,
            AppLanguage::en, 0},
        {"flag alone", true, std::nullopt, english, AppLanguage::en, false, std::nullopt, std::nullopt, AppLanguage::en,
            0},
        {"a flag stored as text is no flag", json::Json("true"), "vi", english, AppLanguage::en, true, std::nullopt,
            std::nullopt, AppLanguage::en, 0},
        {"VN reply", std::nullopt, std::nullopt, english, AppLanguage::en, true, R"({"country":"VN"})", std::nullopt,
            AppLanguage::vi, 1},
        {"vn reply in lower case", std::nullopt, std::nullopt, english, AppLanguage::en, true, R"({"country":"vn"})",
            std::nullopt, AppLanguage::vi, 1},
        {"other country", std::nullopt, std::nullopt, vietnamese, AppLanguage::vi, true, R"({"country":"DE","x":1})",
            std::nullopt, AppLanguage::en, 1},
        {"reply without country", std::nullopt, std::nullopt, vietnamese, AppLanguage::vi, true, R"({"ip":"1.2.3.4"})",
            std::nullopt, AppLanguage::vi, 0},
        {"country as a number", std::nullopt, std::nullopt, vietnamese, AppLanguage::vi, true, R"({"country":84})",
            std::nullopt, AppLanguage::vi, 0},
        {"not JSON", std::nullopt, std::nullopt, vietnamese, AppLanguage::vi, true, "<html>VN</html>", std::nullopt,
            AppLanguage::vi, 0},
        {"not an object", std::nullopt, std::nullopt, vietnamese, AppLanguage::vi, true, R"(["VN"])", std::nullopt,
            AppLanguage::vi, 0},
        {"a pick before the reply wins", std::nullopt, std::nullopt, english, AppLanguage::en, true,
            R"({"country":"VN"})", AppLanguage::en, AppLanguage::en, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto defaults = std::make_shared<UserDefaults>(std::nullopt);
        // Settings have to be in place before create(), which reads them and sends the look-up
        // itself.
        if (c.overrideFlag) {
            defaults->set(LocalizationManager::userOverrideKey, *c.overrideFlag);
        }
        if (c.storedLanguage) {
            defaults->set(LocalizationManager::languageKey, *c.storedLanguage);
        }
        auto mainQueue = std::make_shared<ManualMainQueue>();
        auto fetcher = std::make_shared<FakeCountryFetcher>();
        auto manager = LocalizationManager::create(defaults, mainQueue, environment(c.env), fetcher);
        int notifications = 0;
        // Subscribing alone does not count as a notification: rows without a reply or a pick
        // expect 0.
        auto subscription = manager->subscribeLanguage([&](const AppLanguage&) { ++notifications; });

        EXPECT_EQ(manager->language(), c.initial);
        // Must be an ASSERT, because pending[0] is used further down.
        ASSERT_EQ(fetcher->pending.size(), c.lookupSent ? 1u : 0u);
        if (c.pickedBeforeReply) {
            manager->setManualLanguage(*c.pickedBeforeReply);
            // Drops the notification caused by the pick itself, so that the final count covers
            // just the late reply.
            notifications = 0;
        }
        if (c.lookupSent) {
            // The reply arrives on another thread, then hops to the main queue.
            std::thread([&] { fetcher->pending[0](c.reply); }).join();
        }
        // The thread has been joined, so whatever the reply queued is there to run. The order
        // matters: before this call the reply has not yet reached the language.
        mainQueue->runPending();
        EXPECT_EQ(manager->language(), c.final);
        EXPECT_EQ(notifications, c.notificationsAfterStart);
    }
}

TEST(LocalizationManager, ManualChoiceIsStoredAndHoldsAtTheNextStart)
{
    auto defaults = std::make_shared<UserDefaults>(std::nullopt);
    auto mainQueue = std::make_shared<ManualMainQueue>();
    auto fetcher = std::make_shared<FakeCountryFetcher>();
    // The empty environment makes English the starting language, so the vi seen at the next start
    // can come only from the stored pick.
    auto manager = LocalizationManager::create(defaults, mainQueue, environment({}), fetcher);
    manager->setManualLanguage(AppLanguage::vi);
    EXPECT_EQ(defaults->boolean(LocalizationManager::userOverrideKey), true);
    EXPECT_EQ(defaults->string(LocalizationManager::languageKey), "vi");

    // Shares the settings and the fetcher with the first manager, so pending counts the look-ups
    // of both starts together.
    auto nextStart = LocalizationManager::create(defaults, mainQueue, environment({}), fetcher);
    EXPECT_EQ(nextStart->language(), AppLanguage::vi);
    EXPECT_EQ(fetcher->pending.size(), 1u); // only the first start asked
}

TEST(LocalizationManager, AReplyAfterTheManagerIsGoneDoesNothing)
{
    auto mainQueue = std::make_shared<ManualMainQueue>();
    auto fetcher = std::make_shared<FakeCountryFetcher>();
    auto manager = LocalizationManager::create(
        std::make_shared<UserDefaults>(std::nullopt), mainQueue, environment({}), fetcher);
    // The completion lives on in the fetcher, so it must not keep the manager alive or touch it
    // once it is gone. A return of 0 from runPending() shows that the late reply did not even
    // queue a task.
    manager.reset();
    fetcher->pending[0](R"({"country":"VN"})");
    EXPECT_EQ(mainQueue->runPending(), 0u);
}

TEST(LocalizationManager, TranslatesWithFallbacks)
{
    auto mainQueue = std::make_shared<ManualMainQueue>();
    // A null fetcher is accepted and means that no country is looked up.
    auto manager = LocalizationManager::create(
        std::make_shared<UserDefaults>(std::nullopt), mainQueue, environment({}), nullptr);
    EXPECT_EQ(manager->t("err.auth_failed"), "Authentication failed or rejected by host.");
    manager->setLanguage(AppLanguage::vi);
    EXPECT_EQ(manager->t("err.auth_failed"), "Xác thực thất bại hoặc máy đích đã từ chối kết nối.");
    EXPECT_EQ(manager->t("nav.home"), "Trang chủ");
    // A key without a translation comes back as its own text, so a missing entry shows up in the
    // interface instead of leaving a blank.
    EXPECT_EQ(manager->t("no.such_key"), "no.such_key");
    EXPECT_EQ(manager->t("NAV.HOME"), "NAV.HOME"); // keys compare exactly

    // From another thread, while the language changes.
    std::thread other([&] {
        // A text read during a switch may be in either language but must be complete. The ASSERT
        // leaves just this lambda, so the main loop and the join still run after a failure.
        for (int i = 0; i < 1000; ++i) {
            const std::string text = manager->t("nav.help");
            ASSERT_TRUE(text == "Help" || text == "Trợ giúp") << text;
        }
    });
    for (int i = 0; i < 1000; ++i) {
        // Even rounds set vi and odd ones en, so the language really changes from one round to the
        // next.
        manager->setLanguage(i % 2 ? AppLanguage::en : AppLanguage::vi);
    }
    other.join();
}

TEST(LocalizationManager, LanguageNamesAndRawValues)
{
    EXPECT_EQ(displayName(AppLanguage::en), "English");
    EXPECT_EQ(displayName(AppLanguage::vi), "Tiếng Việt");
    EXPECT_EQ(fromRawValue<AppLanguage>("vi"), AppLanguage::vi);
    // Raw values compare exactly, unlike locale names. This is why a stored "VI" is treated as an
    // unknown language in the matrix above.
    EXPECT_EQ(fromRawValue<AppLanguage>("VI"), std::nullopt);
    EXPECT_EQ(allCases<AppLanguage>(), (std::array{AppLanguage::en, AppLanguage::vi}));
}

TEST(CountryLookup, RepliesAndUrls)
{
    struct ReplyCase {
        const char* body;
        // Three outcomes: true and false are answers that set the language, nullopt means the
        // reply is unusable and the language stays. An empty country is still text and so counts
        // as "not Vietnam", while null and a number do not count as an answer.
        std::optional<bool> vietnam;
    };
    for (const ReplyCase c : {ReplyCase{R"({"country":"VN"})", true}, ReplyCase{R"({"country":"vN"})", true},
             ReplyCase{R"({"country":"US"})", false}, ReplyCase{R"({"country":""})", false},
             ReplyCase{R"({"country":null})", std::nullopt}, ReplyCase{R"({"country":1})", std::nullopt},
             ReplyCase{R"({})", std::nullopt}, ReplyCase{"VN", std::nullopt}, ReplyCase{"", std::nullopt}}) {
        EXPECT_EQ(countryIsVietnam(c.body), c.vietnam) << c.body;
    }

    struct UrlCase {
        const char* url;
        std::optional<std::string> host;
    };
    for (const UrlCase& c : {UrlCase{"wss://relay.zorvane.invalid/ws", "relay.zorvane.invalid"},
             UrlCase{"wss://relay.example.com:8443/ws", "relay.example.com"},
             UrlCase{"wss://[2001:db8::1]:443/ws", "2001:db8::1"},
             UrlCase{"wss://user@relay.example.com/ws", "relay.example.com"},
             UrlCase{"wss://relay.example.com", "relay.example.com"}, UrlCase{"relay.example.com", std::nullopt},
             UrlCase{"wss:///ws", std::nullopt}, UrlCase{"wss://[::1/ws", std::nullopt}}) {
        EXPECT_EQ(hostOfUrl(c.url), c.host) << c.url;
    }
    // The built-in endpoint has to pass the same parser, so a change to it that leaves no host is
    // caught here.
    EXPECT_TRUE(hostOfUrl(defaultRelayEndpoint()).has_value());
}

} // namespace
} // namespace zr
