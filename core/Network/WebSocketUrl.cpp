#include "Network/WebSocketUrl.h"

#include <boost/asio/ip/address_v6.hpp>

#include "Support/Text.h"

namespace zr {

namespace {

[[noreturn]] void refuse(const std::string& why)
{
    throw std::invalid_argument("invalid WebSocket URL: " + why);
}

bool isHostNameCharacter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.'
        || c == '_';
}

std::uint16_t parsePort(std::string_view text)
{
    if (text.empty() || text.size() > 5) {
        refuse("the port must be a number from 1 to 65535");
    }
    unsigned value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            refuse("the port must be a number from 1 to 65535");
        }
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value == 0 || value > 65535) {
        refuse("the port must be a number from 1 to 65535");
    }
    return static_cast<std::uint16_t>(value);
}

} // namespace

WebSocketUrl WebSocketUrl::parse(std::string_view text)
{
    const auto schemeEnd = text.find("://");
    if (schemeEnd == std::string_view::npos) {
        refuse("no scheme");
    }
    const auto scheme = asciiLowercased(text.substr(0, schemeEnd));
    if (scheme != "ws" && scheme != "wss") {
        refuse("the scheme must be ws or wss");
    }
    WebSocketUrl url;
    url.secure = scheme == "wss";
    url.port = url.secure ? 443 : 80;

    std::string_view rest = text.substr(schemeEnd + 3);
    if (rest.find('#') != std::string_view::npos) {
        refuse("a fragment has no meaning here");
    }
    const auto authorityEnd = rest.find_first_of("/?");
    const std::string_view authority = rest.substr(0, authorityEnd);
    if (authority.find('@') != std::string_view::npos) {
        refuse("no user name or password may be given");
    }

    std::string_view portText;
    bool hasPort = false;
    if (authority.starts_with('[')) {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) {
            refuse("an IPv6 address lacks its closing bracket");
        }
        const std::string address(authority.substr(1, close - 1));
        boost::system::error_code error;
        boost::asio::ip::make_address_v6(address, error);
        if (error) {
            refuse("not an IPv6 address between the brackets");
        }
        url.host = address;
        const auto after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') {
                refuse("unexpected text after the address");
            }
            hasPort = true;
            portText = after.substr(1);
        }
    } else {
        const auto colon = authority.find(':');
        url.host = std::string(authority.substr(0, colon));
        if (colon != std::string_view::npos) {
            hasPort = true;
            portText = authority.substr(colon + 1);
        }
        if (url.host.empty() || url.host.size() > 253) {
            refuse("no host");
        }
        for (const char c : url.host) {
            if (!isHostNameCharacter(c)) {
                refuse("the host name holds a character a host name cannot have");
            }
        }
    }
    if (hasPort) {
        url.port = parsePort(portText);
    }

    if (authorityEnd != std::string_view::npos) {
        std::string_view target = rest.substr(authorityEnd);
        url.target = target.front() == '?' ? "/" + std::string(target) : std::string(target);
    }
    for (const char c : url.target) {
        // Nothing that could end or bend the request line of the upgrade.
        if (c <= ' ' || c > '~') {
            refuse("the path holds a space, a control or a non-ASCII character");
        }
    }
    return url;
}

std::optional<WebSocketUrl> WebSocketUrl::tryParse(std::string_view text)
{
    try {
        return parse(text);
    } catch (const std::invalid_argument&) {
        return std::nullopt;
    }
}

std::string WebSocketUrl::hostHeader() const
{
    std::string header = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    if (port != (secure ? 443 : 80)) {
        header += ":" + std::to_string(port);
    }
    return header;
}

} // namespace zr
