#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Localization/CountryLookup.h"
#include "Storage/UserDefaults.h"
#include "Support/MainQueue.h"
#include "Support/Published.h"
#include "Support/RawEnum.h"
#include "Support/XdgPaths.h"

namespace zr {

// The two languages of the interface, in the order of the language pickers.
enum class AppLanguage { en, vi };

template <> struct RawEnumTraits<AppLanguage> {
    static constexpr std::array cases{
        std::pair{AppLanguage::en, std::string_view("en")},
        std::pair{AppLanguage::vi, std::string_view("vi")},
    };
};

// "English", "Tiếng Việt".
std::string_view displayName(AppLanguage language);

// The language the system suggests: Vietnamese when the locale's region (LC_ALL, else
// LC_MESSAGES, else LANG) is VN; without a region, when the first preferred language
// (LANGUAGE, then the locale's own language) begins with "vi"; English otherwise.
AppLanguage systemDefaultLanguage(const XdgPaths::Environment& environment);

// Which language the interface shows, and the lookup of its texts. A language the user
// picked wins for good; otherwise the system's suggestion, refined once per start by the
// country look-up. The language changes on the main queue; t() may be called from any thread.
class LocalizationManager : public std::enable_shared_from_this<LocalizationManager> {
public:
    static constexpr std::string_view userOverrideKey = "zrremote.language.userOverride";
    static constexpr std::string_view languageKey = "zrremote.language";

    // Chooses the start-up language and, unless the user's pick was taken, starts the one
    // country look-up through `fetcher` (none: no look-up). Call on the main queue.
    static std::shared_ptr<LocalizationManager> create(std::shared_ptr<UserDefaults> defaults,
        std::shared_ptr<MainQueue> mainQueue, const XdgPaths::Environment& environment,
        const std::shared_ptr<CountryFetcher>& fetcher);

    // Main queue.
    AppLanguage language() const { return published_.value(); }
    [[nodiscard]] Subscription subscribeLanguage(Published<AppLanguage>::Observer observer)
    {
        return published_.subscribe(std::move(observer));
    }
    // Main queue: the language for this run only; nothing is stored.
    void setLanguage(AppLanguage language);
    // Main queue: the user's pick, stored, and final: the look-up never changes it again.
    void setManualLanguage(AppLanguage language);

    // Any thread: the text of the key in the current language; else the English text; else
    // the key itself.
    std::string t(std::string_view key) const;

private:
    LocalizationManager(
        std::shared_ptr<UserDefaults> defaults, std::shared_ptr<MainQueue> mainQueue, AppLanguage initial);

    bool userPicked() const;
    void startCountryLookup(const std::shared_ptr<CountryFetcher>& fetcher);

    std::shared_ptr<UserDefaults> defaults_;
    std::shared_ptr<MainQueue> mainQueue_;
    std::atomic<AppLanguage> current_; // what t() reads from other threads
    Published<AppLanguage> published_;
};

} // namespace zr
