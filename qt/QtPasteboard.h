#pragma once

#include <QMetaObject>

#include "Models/Pasteboard.h"

class QClipboard;

namespace zr {

// The clipboard (not the selection) through QClipboard, plain text only. QClipboard keeps
// no change count, so this one counts its change signals. GUI thread only.
class QtPasteboard final : public Pasteboard {
public:
    // The application's clipboard when none is given.
    explicit QtPasteboard(QClipboard* clipboard = nullptr);
    ~QtPasteboard() override;
    QtPasteboard(const QtPasteboard&) = delete;
    QtPasteboard& operator=(const QtPasteboard&) = delete;

    std::int64_t changeCount() override;
    std::optional<std::string> text() override;
    void setText(const std::string& text) override;

private:
    QClipboard* clipboard_;
    std::int64_t changes_ = 0;
    QMetaObject::Connection connection_;
};

} // namespace zr
