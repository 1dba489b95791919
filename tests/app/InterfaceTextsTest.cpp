// The interface's texts, in both languages, name this machine's parts: no text speaks of
// another platform's computer, keychain or file browser.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "Localization/L10n.h"
#include "QtTexts.h"

namespace zr {
namespace {

// What names another platform's parts; "Mac" only as a word of its own.
const std::regex otherPlatform(R"(\bMac\b|macOS|Keychain|Finder|System Settings)");

std::vector<std::string> offendingTexts(std::span<const L10nEntry> table)
{
    std::vector<std::string> found;
    for (const auto& row : table) {
        const std::string text(row.text);
        if (std::regex_search(text, otherPlatform)) {
            found.push_back(std::string(row.key) + ": " + text);
        }
    }
    return found;
}

// Calls `visit` with "file:line: " and the text of every line of every file of the application
// with one of the extensions; answers how many files it read.
int eachLine(const std::vector<std::string>& extensions,
    const std::function<void(const std::string& where, const std::string& line)>& visit)
{
    int files = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(ZR_APP_SOURCE_DIR)) {
        if (std::find(extensions.begin(), extensions.end(), entry.path().extension().string()) == extensions.end()) {
            continue;
        }
        ++files;
        std::ifstream file(entry.path());
        int lineNumber = 0;
        for (std::string line; std::getline(file, line);) {
            ++lineNumber;
            visit(entry.path().filename().string() + ":" + std::to_string(lineNumber) + ": ", line);
        }
    }
    return files;
}

TEST(InterfaceTexts, StringTablesNameNoPartOfAnotherPlatform)
{
    EXPECT_EQ(offendingTexts(englishStrings()), std::vector<std::string>{});
    EXPECT_EQ(offendingTexts(vietnameseStrings()), std::vector<std::string>{});
}

// The screens' own texts: every quoted text of every QML file of the application.
TEST(InterfaceTexts, ScreensNameNoPartOfAnotherPlatform)
{
    const std::regex quoted(R"("([^"\\]|\\.)*")");
    std::vector<std::string> found;
    const int files = eachLine({".qml"}, [&](const std::string& where, const std::string& line) {
        for (auto it = std::sregex_iterator(line.begin(), line.end(), quoted); it != std::sregex_iterator(); ++it) {
            if (std::regex_search(it->str(), otherPlatform)) {
                found.push_back(where + it->str());
            }
        }
    });
    EXPECT_GT(files, 20);
    EXPECT_EQ(found, std::vector<std::string>{});
}

// One way to a text: the screens look every text up in the string tables by its key, choose
// between no inline English and Vietnamese literals, and keep no list of their own of what C++
// already lists (the quality presets).
TEST(InterfaceTexts, ScreensTakeTheirTextsFromTheStringTables)
{
    const std::regex literalKey(R"re(Ui\.strings\["([^"]+)"\])re");
    const std::regex ownChoice(R"(language\s*===\s*"vi"\s*\?|\bvi\s*\?|function\s+(t|tr|pick|pair)\s*\(|app\.pick\()");
    const std::regex presetList(R"("lowBandwidth")");
    std::vector<std::string> found;
    int keys = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(ZR_APP_SOURCE_DIR)) {
        if (entry.path().extension() != ".qml") {
            continue;
        }
        std::ifstream file(entry.path());
        const std::string where = entry.path().filename().string() + ": ";
        for (std::string line; std::getline(file, line);) {
            for (auto it = std::sregex_iterator(line.begin(), line.end(), literalKey); it != std::sregex_iterator();
                 ++it) {
                ++keys;
                const std::string key = (*it)[1];
                if (textIn(englishStrings(), key).empty() || textIn(vietnameseStrings(), key).empty()) {
                    found.push_back(where + "no text for " + key);
                }
            }
            if (std::regex_search(line, ownChoice) || std::regex_search(line, presetList)) {
                found.push_back(where + line);
            }
        }
    }
    EXPECT_GT(keys, 200);
    EXPECT_EQ(found, std::vector<std::string>{});
}

// The same one way in the interface's C++: a text it shows (a toast, say) is looked up by its
// key, never chosen between an English and a Vietnamese literal written beside each other.
TEST(InterfaceTexts, TheInterfaceCodeChoosesNoLanguageOfItsOwn)
{
    const std::regex ownChoice(R"(\bpick\s*\(|AppLanguage::vi\s*\?)");
    std::vector<std::string> found;
    const int files = eachLine({".cpp", ".h"}, [&](const std::string& where, const std::string& line) {
        if (std::regex_search(line, ownChoice)) {
            found.push_back(where + line);
        }
    });
    EXPECT_GT(files, 10);
    EXPECT_EQ(found, std::vector<std::string>{});
}

// Qt's own parts (the file chooser's buttons and labels) follow the interface's language.
TEST(InterfaceTexts, QtsOwnTextsFollowTheLanguage)
{
    int argc = 1;
    char name[] = "zr_app_tests";
    char* argv[] = {name, nullptr};
    QCoreApplication application(argc, argv);
    const auto text = [](const char* context, const char* source) {
        return QCoreApplication::translate(context, source).toStdString();
    };
    QtTexts texts;
    texts.use(QStringLiteral("vi"));
    EXPECT_EQ(text("QPlatformTheme", "Open"), "Mở");
    EXPECT_EQ(text("QPlatformTheme", "Cancel"), "Hủy");
    EXPECT_EQ(text("FileDialog", "Filter"), "Bộ lọc");
    texts.use(QStringLiteral("en"));
    EXPECT_EQ(text("QPlatformTheme", "Open"), "Open");
    EXPECT_EQ(text("FileDialog", "Filter"), "Filter");
}

} // namespace
} // namespace zr
