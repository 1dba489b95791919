#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace zr {

// A ws:// or wss:// URL, taken apart for connecting. Parsing is strict: a URL that could be
// read two ways, or that would put anything but printable ASCII into the upgrade request,
// is refused.
struct WebSocketUrl {
    bool secure = false; // wss
    std::string host; // a DNS name or an address, without IPv6 brackets
    std::uint16_t port = 0; // 80 or 443 unless the URL names one
    std::string target = "/"; // path and query, as sent in the upgrade request

    bool operator==(const WebSocketUrl&) const = default;

    // Throws std::invalid_argument saying what is wrong.
    static WebSocketUrl parse(std::string_view text);
    static std::optional<WebSocketUrl> tryParse(std::string_view text);

    // The Host header: the host (bracketed when IPv6), with the port unless it is the default.
    std::string hostHeader() const;
};

} // namespace zr
