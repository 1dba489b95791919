/*
 * Swaps the translators that supply Qt's own interface texts. A language change first takes out
 * the installed set, then adds the built-in table for Vietnamese and whichever of Qt's two
 * catalogs load for that language. English ends with none installed, which is also how the
 * destructor cleans up.
 */
#include "QtTexts.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <array>
#include <cstring>

namespace zr {

namespace {

struct Row {
    const char* context;
    const char* source;
    const char* vietnamese;
};

// What the file chooser shows of Qt's own texts.
constexpr std::array<Row, 6> chooserRows{{
    {"QPlatformTheme", "Open", "Mở"},
    {"QPlatformTheme", "Cancel", "Hủy"},
    {"QPlatformTheme", "Save", "Lưu"},
    {"FileDialog", "File name", "Tên tệp"},
    {"FileDialog", "Filter", "Bộ lọc"},
    {"QFileDialog", "All Files (*)", "Tất cả tệp (*)"},
}};

class VietnameseChooserTexts final : public QTranslator {
public:
    // A QTranslator with no catalog loaded reports itself empty, and Qt then sends no
    // LanguageChange event when it is installed.
    bool isEmpty() const override { return false; }
    QString translate(
        const char* context, const char* sourceText, const char* /*disambiguation*/, int /*n*/) const override
    {
        if (context == nullptr || sourceText == nullptr) {
            return {};
        }
        for (const auto& row : chooserRows) {
            if (std::strcmp(context, row.context) == 0 && std::strcmp(sourceText, row.source) == 0) {
                return QString::fromUtf8(row.vietnamese);
            }
        }
        // A null string means not found, so Qt goes on to the next translator and finally to the
        // source text.
        return {};
    }
};

} // namespace

QtTexts::QtTexts() = default;

QtTexts::~QtTexts()
{
    use(QStringLiteral("en"));
}

void QtTexts::use(const QString& language)
{
    for (const auto& translator : installed_) {
        QCoreApplication::removeTranslator(translator.get());
    }
    installed_.clear();
    if (language == QLatin1String("en")) {
        return; // Qt's texts are English already
    }
    // Searched newest first: Qt's catalogs, where it ships the language, before our table.
    if (language == QLatin1String("vi")) {
        install(std::make_unique<VietnameseChooserTexts>());
    }
    const QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    for (const char* catalog : {"qtbase", "qtdeclarative"}) {
        auto translator = std::make_unique<QTranslator>();
        // A catalog that does not load is dropped here and never installed.
        if (translator->load(QLocale(language), QString::fromLatin1(catalog), QStringLiteral("_"), folder)) {
            install(std::move(translator));
        }
    }
}

void QtTexts::install(std::unique_ptr<QTranslator> translator)
{
    // Qt does not take ownership, so installed_ must keep the translator alive while it is in use.
    QCoreApplication::installTranslator(translator.get());
    installed_.push_back(std::move(translator));
}

} // namespace zr
