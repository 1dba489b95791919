#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace zr {

// The system clipboard's plain text. Used on the main queue only. The change count goes up
// whenever the clipboard's contents change, by this process or another.
class Pasteboard {
public:
    virtual ~Pasteboard() = default;

    virtual std::int64_t changeCount() = 0;
    // The plain text on the clipboard, UTF-8; nothing when it holds no text.
    virtual std::optional<std::string> text() = 0;
    // Replaces the clipboard's contents with the text.
    virtual void setText(const std::string& text) = 0;
};

} // namespace zr
