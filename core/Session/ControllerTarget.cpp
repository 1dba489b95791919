/*
 * Turns the text of a connect request into a single attempt, direct or through the relay, together
 * with what a reconnection needs to remember. The resolver trims and uppercases the text, then
 * runs through its cases in order and returns at the first that fits, so moving a case changes
 * which address wins. Helpers above it check ports, IP literals and host names, and two builders
 * assemble the direct results. No state is kept between calls: the outcome depends on the input
 * and the saved devices alone.
 */
#include "Session/ControllerTarget.h"

#include <algorithm>
#include <charconv>

#include <boost/asio/ip/address.hpp>

#include "Support/Text.h"

namespace zr {

namespace {

bool isAsciiWhitespace(unsigned char c)
{
    return c == ' ' || (c >= 0x09 && c <= 0x0d);
}

bool startsWith(std::string_view text, std::string_view prefix)
{
    return text.substr(0, prefix.size()) == prefix;
}

// The whole text must be digits: from_chars takes no sign for an unsigned value, and stopping
// before the end, as with "80a", counts as failure. Five characters at most keep the value under
// 100000, so the range check then only has to catch cases such as "70000".
std::optional<std::uint16_t> decimalPort(std::string_view text)
{
    if (text.empty() || text.size() > 5) {
        return std::nullopt;
    }
    unsigned value = 0;
    const auto* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (ec != std::errc() || ptr != end || value > 65535) {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

// Empty pieces are dropped, so "host:" gives one piece and "::1" gives just "1". The pieces are
// views into the text, which must outlive them.
std::vector<std::string_view> nonEmptyPieces(std::string_view text, char separator)
{
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (start <= text.size()) {
        const auto end = text.find(separator, start);
        const auto piece = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (!piece.empty()) {
            pieces.push_back(piece);
        }
        if (end == std::string_view::npos) {
            break;
        }
        start = end + 1;
    }
    return pieces;
}

ControllerTarget direct(std::string host, std::uint16_t port, std::optional<std::string> fallback,
    std::optional<std::string> lastTarget, std::vector<std::string> fallbackHosts = {})
{
    ControllerTarget target;
    target.lastTargetDeviceID = std::move(lastTarget);
    // The host and the fallback list are copied into the remembered fields first, because the
    // attempt below moves from both.
    target.lastDirectHost = host;
    target.lastDirectPort = port;
    target.lastFallbackHosts = fallbackHosts;
    target.attempt = ControllerTarget::Direct{std::move(host), port, std::move(fallback), std::move(fallbackHosts)};
    return target;
}

// A device's found addresses, then `known` (given or saved), each once.
ControllerTarget directToDevice(const std::vector<std::string>& found, std::optional<std::string> known,
    std::uint16_t port, std::optional<std::string> fallback, std::string lastTarget)
{
    // Needs at least one usable address, since front() is taken without a check: callers pass
    // either a known host they have validated or a found list with a valid entry. With found A, B,
    // A and known B, the list becomes A, B; A is the host and B the only fallback.
    std::vector<std::string> hosts;
    for (const auto& host : found) {
        if (isValidHostText(host) && std::find(hosts.begin(), hosts.end(), host) == hosts.end()) {
            hosts.push_back(host);
        }
    }
    if (known && std::find(hosts.begin(), hosts.end(), *known) == hosts.end()) {
        hosts.push_back(std::move(*known));
    }
    std::string first = std::move(hosts.front());
    hosts.erase(hosts.begin());
    return direct(std::move(first), port, std::move(fallback), std::move(lastTarget), std::move(hosts));
}

bool isIPLiteral(const std::string& text)
{
    // The error_code overload reports a bad address through the variable instead of throwing, so
    // ordinary names can be tested here.
    boost::system::error_code error;
    boost::asio::ip::make_address(text, error);
    return !error;
}

// A DNS name of two or more labels ("studio.local", "host.example.com"): letters, digits and
// inner hyphens, the last label not all digits. One word alone may be a relay alias.
bool isDottedHostName(std::string_view name)
{
    // A single closing dot, the root of a fully qualified name, is accepted but not counted as a
    // separator, so "studio." still has one label and fails.
    if (name.ends_with('.')) {
        name.remove_suffix(1);
    }
    if (name.size() > 253 || name.find('.') == std::string_view::npos) {
        return false;
    }
    const auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
    const auto isLabelCharacter
        = [&](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isDigit(c) || c == '-'; };
    std::string_view label;
    bool more = true;
    while (more) {
        const auto dot = name.find('.');
        more = dot != std::string_view::npos;
        label = name.substr(0, dot);
        name = more ? name.substr(dot + 1) : std::string_view();
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-'
            || !std::ranges::all_of(label, isLabelCharacter)) {
            return false;
        }
    }
    return !std::ranges::all_of(label, isDigit);
}

} // namespace

bool isValidHostText(std::string_view host)
{
    const std::string trimmed = trimmedWhitespaceAndNewlines(host);
    if (trimmed.empty()) {
        return false;
    }
    for (const char c : trimmed) {
        // Where char is signed, a non-ASCII byte would be negative and slip under the 127 limit
        // without this cast.
        const auto byte = static_cast<unsigned char>(c);
        if (byte > 127 || isAsciiWhitespace(byte)) {
            return false;
        }
    }
    return true;
}

bool isDeviceIDTarget(std::string_view target)
{
    // Fourteen characters is the length of "ZN-123-456-789", with the inner hyphens at indexes 6
    // and 10. The prefix is matched in upper case only, so a lower-case ID has to be uppercased
    // before the call.
    if (target.size() != 14 || !startsWith(target, "ZN-")) {
        return false;
    }
    for (std::size_t i = 3; i < target.size(); ++i) {
        const char c = target[i];
        const bool hyphen = i == 6 || i == 10;
        if (hyphen ? c != '-' : (c < '0' || c > '9')) {
            return false;
        }
    }
    return true;
}

std::optional<ControllerTarget> resolveControllerTarget(
    const ControllerTargetInput& input, const std::vector<RemoteDevice>& savedDevices)
{
    const std::string target = trimmedWhitespaceAndNewlines(input.targetInput);
    if (target.empty()) {
        return std::nullopt;
    }
    // The uppercased form serves for device IDs, aliases and the relay, making their match
    // case-insensitive; typed addresses keep the case they came in.
    const std::string upper = asciiUppercased(target);
    // Turning the relay off only removes the fallback from direct attempts to a device; the relay
    // attempt at the end does not look at this setting.
    const auto fallback = input.relayEnabled ? std::optional<std::string>(upper) : std::nullopt;

    // A given address.
    if (input.directHost && isValidHostText(*input.directHost)) {
        return directToDevice(input.foundAddresses, *input.directHost,
            input.directPort.value_or(input.directListenPort), fallback, upper);
    }

    // A typed "host:port"; a device ID is never one.
    if (target.find(':') != std::string::npos && !startsWith(upper, "ZN-") && !startsWith(upper, "ZR-")) {
        const auto pieces = nonEmptyPieces(target, ':');
        // Anything other than two pieces with a valid port falls through to the later cases rather
        // than failing the connect. On success neither a fallback nor a device ID is set, as the
        // text names an address and no device.
        if (pieces.size() == 2) {
            if (const auto port = decimalPort(pieces[1])) {
                return direct(std::string(pieces[0]), *port, std::nullopt, std::nullopt);
            }
        }
    }

    // A saved device's address: the first device with this ID decides.
    bool saved = false;
    std::optional<std::uint16_t> savedPort;
    for (const auto& device : savedDevices) {
        if (asciiUppercased(device.id) != upper) {
            continue;
        }
        if (device.directHost && isValidHostText(*device.directHost)) {
            return directToDevice(input.foundAddresses, *device.directHost,
                device.directPort.value_or(input.directListenPort), fallback, upper);
        }
        // Reached when the matching device has no valid address. Its port is still kept for the
        // found addresses below, and the break stops a later duplicate of the ID from supplying an
        // address.
        saved = true;
        savedPort = device.directPort;
        break;
    }

    // A device the local network found, though it gave no address of its own.
    if (std::any_of(input.foundAddresses.begin(), input.foundAddresses.end(), isValidHostText)) {
        return directToDevice(input.foundAddresses, std::nullopt,
            input.directPort.value_or(savedPort.value_or(input.directListenPort)), fallback, upper);
    }

    // An address typed without its port is no device ID: an IP literal, or a host name that
    // no saved device goes by, is reached directly on the listening port.
    const bool devicePrefix = startsWith(upper, "ZN-") || startsWith(upper, "ZR-");
    // An IP literal goes direct even if a saved device bears it as its ID. A dotted name such as
    // "studio.local" goes to the relay instead when a saved device without an address is called
    // that.
    if (isIPLiteral(target) || (!saved && !devicePrefix && isDottedHostName(target))) {
        return direct(target, input.directListenPort, std::nullopt, std::nullopt);
    }

    ControllerTarget relay;
    relay.lastTargetDeviceID = upper;
    relay.attempt = ControllerTarget::Relay{upper};
    return relay;
}

} // namespace zr
