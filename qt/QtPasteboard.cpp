/*
 * Carries plain text between UTF-8 strings and QClipboard, counting changes from its signals and
 * from its own writes.
 */
#include "QtPasteboard.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QString>

namespace zr {

QtPasteboard::QtPasteboard(QClipboard* clipboard)
    : clipboard_(clipboard != nullptr ? clipboard : QGuiApplication::clipboard())
{
    connection_ = QObject::connect(clipboard_, &QClipboard::changed, [this](QClipboard::Mode mode) {
        if (mode == QClipboard::Clipboard) {
            ++changes_;
        }
    });
}

QtPasteboard::~QtPasteboard()
{
    // The lambda captures this with no receiver object, so Qt would go on calling it after
    // destruction.
    QObject::disconnect(connection_);
}

std::int64_t QtPasteboard::changeCount()
{
    return changes_;
}

std::optional<std::string> QtPasteboard::text()
{
    const QString text = clipboard_->text(QClipboard::Clipboard);
    // An empty string that is not null still counts as text.
    if (text.isNull()) {
        return std::nullopt;
    }
    const QByteArray utf8 = text.toUtf8();
    return std::string(utf8.constData(), static_cast<std::size_t>(utf8.size()));
}

void QtPasteboard::setText(const std::string& text)
{
    const std::int64_t before = changes_;
    clipboard_->setText(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())), QClipboard::Clipboard);
    // From 4, a signal during setText has already made the count 5; only without one is it raised
    // here.
    if (changes_ == before) {
        ++changes_; // a platform that signals later still counts this write once
    }
}

} // namespace zr
