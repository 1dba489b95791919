/*
 * Picks the interface language and looks up its texts. At start, create() takes the user's stored
 * pick or, failing that, a guess from the locale variables, and only without a pick does it go on
 * to ask for the country. The reply comes back through the main queue and ends in setLanguage(),
 * the same step a manual pick goes through. The language is held twice: current_ is atomic for t()
 * on other threads, published_ serves the main queue and its observers. The lookup tables are
 * built from the constant rows on first use.
 */
#include "Localization/LocalizationManager.h"

#include <unordered_map>

#include "Localization/L10n.h"
#include "Support/Text.h"

namespace zr {

namespace {

using Table = std::unordered_map<std::string_view, std::string_view>;

// The map holds views, not copies, so the rows' characters must outlive it; they do, being
// constant data. If a key came twice, emplace would keep the first row.
Table buildTable(std::span<const L10nEntry> rows)
{
    Table table;
    table.reserve(rows.size());
    for (const auto& row : rows) {
        table.emplace(row.key, row.text);
    }
    return table;
}

// A function-local static is initialised exactly once even when threads race for it, which t()
// needs because it may be called from any thread.
const Table& englishTable()
{
    static const Table table = buildTable(englishStrings());
    return table;
}

const Table& vietnameseTable()
{
    static const Table table = buildTable(vietnameseStrings());
    return table;
}

// "vi_VN.UTF-8@euro" → ("vi", "VN"); "C" and "POSIX" carry neither.
struct LocaleName {
    std::string language;
    std::string region;
};

LocaleName parseLocale(std::string_view name)
{
    // With no '.' or '@' the search gives npos and substr keeps the whole name. "en-US" then gives
    // ("en", "US"), and "vi" gives ("vi", "").
    name = name.substr(0, name.find_first_of(".@"));
    if (name == "C" || name == "POSIX") {
        return {};
    }
    const auto separator = name.find_first_of("_-");
    if (separator == std::string_view::npos) {
        return {.language = std::string(name)};
    }
    return {.language = std::string(name.substr(0, separator)), .region = std::string(name.substr(separator + 1))};
}

// The locale that governs messages: the first set of LC_ALL, LC_MESSAGES, LANG.
std::string messagesLocale(const XdgPaths::Environment& environment)
{
    for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        // A variable set to an empty string counts as unset, so the search moves on to the next
        // one.
        if (auto value = environment(variable); value && !value->empty()) {
            return *value;
        }
    }
    return {};
}

} // namespace

std::string_view displayName(AppLanguage language)
{
    return language == AppLanguage::vi ? "Tiếng Việt" : "English";
}

AppLanguage systemDefaultLanguage(const XdgPaths::Environment& environment)
{
    const LocaleName locale = parseLocale(messagesLocale(environment));
    // A region settles the matter alone, whatever the language: "en_VN" gives Vietnamese and
    // "vi_US" gives English.
    if (!locale.region.empty()) {
        return asciiUppercased(locale.region) == "VN" ? AppLanguage::vi : AppLanguage::en;
    }
    // The preferred languages: LANGUAGE's list, then the locale's own language.
    std::vector<std::string> preferred;
    if (auto list = environment("LANGUAGE")) {
        std::string_view rest = *list;
        while (!rest.empty()) {
            const auto colon = rest.find(':');
            // Empty entries are skipped, so ":vi:en" yields "vi" first. At the last entry colon is
            // npos, which substr reads as "to the end".
            if (const auto entry = rest.substr(0, colon); !entry.empty()) {
                preferred.emplace_back(entry);
            }
            rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
        }
    }
    if (!locale.language.empty()) {
        preferred.push_back(locale.language);
    }
    const std::string first = preferred.empty() ? "en" : asciiLowercased(preferred.front());
    return first.starts_with("vi") ? AppLanguage::vi : AppLanguage::en;
}

std::shared_ptr<LocalizationManager> LocalizationManager::create(std::shared_ptr<UserDefaults> defaults,
    std::shared_ptr<MainQueue> mainQueue, const XdgPaths::Environment& environment,
    const std::shared_ptr<CountryFetcher>& fetcher)
{
    std::optional<AppLanguage> picked;
    if (defaults->boolean(userOverrideKey).value_or(false)) {
        if (const auto stored = defaults->string(languageKey)) {
            picked = fromRawValue<AppLanguage>(*stored);
        }
    }
    // The constructor is private, so make_shared cannot reach it. The defaults are moved away
    // here, hence the pick is read before.
    auto manager = std::shared_ptr<LocalizationManager>(new LocalizationManager(
        std::move(defaults), std::move(mainQueue), picked.value_or(systemDefaultLanguage(environment))));
    // This must wait until the shared_ptr exists: the look-up calls weak_from_this(), which would
    // be empty inside the constructor.
    if (!picked) {
        manager->startCountryLookup(fetcher);
    }
    return manager;
}

LocalizationManager::LocalizationManager(
    std::shared_ptr<UserDefaults> defaults, std::shared_ptr<MainQueue> mainQueue, AppLanguage initial)
    : defaults_(std::move(defaults))
    , mainQueue_(std::move(mainQueue))
    , current_(initial)
    , published_(initial)
{
}

bool LocalizationManager::userPicked() const
{
    return defaults_->boolean(userOverrideKey).value_or(false);
}

void LocalizationManager::setLanguage(AppLanguage language)
{
    // current_ goes first, so that an observer told by published_ gets texts in the new language
    // when it calls t().
    current_.store(language);
    published_.set(language);
}

void LocalizationManager::setManualLanguage(AppLanguage language)
{
    defaults_->set(userOverrideKey, true);
    defaults_->set(languageKey, std::string(rawValue(language)));
    setLanguage(language);
}

void LocalizationManager::startCountryLookup(const std::shared_ptr<CountryFetcher>& fetcher)
{
    if (!fetcher || userPicked()) {
        return;
    }
    // Only a weak reference is captured, so a slow request does not keep the manager alive.
    fetcher->fetch([weakSelf = weak_from_this()](std::optional<std::string> body) {
        const auto self = weakSelf.lock();
        if (!self || !body) {
            return;
        }
        const auto vietnam = countryIsVietnam(*body);
        // No value means the reply did not tell the country, and the language stays as it is; a
        // definite "no" goes on and selects English.
        if (!vietnam) {
            return;
        }
        self->mainQueue_->post([weakSelf, vietnam = *vietnam] {
            const auto manager = weakSelf.lock();
            // A pick the user made while the reply was on its way wins.
            if (!manager || manager->userPicked()) {
                return;
            }
            manager->setLanguage(vietnam ? AppLanguage::vi : AppLanguage::en);
        });
    });
}

std::string LocalizationManager::t(std::string_view key) const
{
    const Table& table = current_.load() == AppLanguage::vi ? vietnameseTable() : englishTable();
    if (const auto found = table.find(key); found != table.end()) {
        return std::string(found->second);
    }
    if (const auto found = englishTable().find(key); found != englishTable().end()) {
        return std::string(found->second);
    }
    return std::string(key);
}

} // namespace zr
