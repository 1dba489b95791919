#pragma once

#include <QString>
#include <QTranslator>
#include <memory>
#include <vector>

namespace zr {

// The texts of Qt's own parts of the interface (the file chooser's labels and buttons) in the
// interface's language: Qt's catalogs from its translations folder where Qt ships the
// language, and a table of our own for the few texts the file chooser shows (Qt ships no
// Vietnamese). Needs the application object; GUI thread only.
class QtTexts final {
public:
    QtTexts();
    ~QtTexts();
    QtTexts(const QtTexts&) = delete;
    QtTexts& operator=(const QtTexts&) = delete;

    // Installs the language's translators in place of the previous language's.
    void use(const QString& language);

private:
    void install(std::unique_ptr<QTranslator> translator);

    std::vector<std::unique_ptr<QTranslator>> installed_;
};

} // namespace zr
