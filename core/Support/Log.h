#pragma once

#include <sstream>
#include <string>
#include <string_view>
#include <utility>

namespace zr {

enum class LogLevel { debug = 0, info = 1, warning = 2, error = 3, off = 4 };

// One named channel per module, lowercase and dot-separated from general to specific
// ("capture", "vault", "network.listener", "session.handshake"). A line goes to stderr as
// "zorvane[<channel>] <level>: <text>", the pieces of the text streamed one after another:
//   log.warning("could not open ", name, ": ", reason);
// The threshold comes from ZR_LOG_LEVEL (debug, info, warning, error, off; "warning" when
// unset), read once. Quiet by default: only what somebody should act on is a warning or an
// error. Never pass a secret, a key, a passphrase or a proof.
class Log {
public:
    explicit constexpr Log(std::string_view channel) noexcept : channel_(channel) { }

    bool enabled(LogLevel level) const;
    void write(LogLevel level, std::string_view text) const;

    template <class... Parts> void debug(Parts&&... parts) const
    {
        emit(LogLevel::debug, std::forward<Parts>(parts)...);
    }
    template <class... Parts> void info(Parts&&... parts) const { emit(LogLevel::info, std::forward<Parts>(parts)...); }
    template <class... Parts> void warning(Parts&&... parts) const
    {
        emit(LogLevel::warning, std::forward<Parts>(parts)...);
    }
    template <class... Parts> void error(Parts&&... parts) const
    {
        emit(LogLevel::error, std::forward<Parts>(parts)...);
    }

    std::string_view channel() const { return channel_; }

    // The process-wide threshold and sink; tests set them to read what was said.
    static LogLevel threshold();
    static void setThreshold(LogLevel level);
    using Sink = void (*)(std::string_view line);
    // nullptr restores stderr. Returns the previous sink.
    static Sink setSink(Sink sink);

    // "debug", "info", "warning", "error" or "off"; anything else is `fallback`.
    static LogLevel parseLevel(std::string_view text, LogLevel fallback);

private:
    template <class... Parts> void emit(LogLevel level, Parts&&... parts) const
    {
        if (enabled(level)) {
            std::ostringstream text;
            (text << ... << std::forward<Parts>(parts));
            write(level, text.str());
        }
    }

    std::string_view channel_;
};

} // namespace zr
