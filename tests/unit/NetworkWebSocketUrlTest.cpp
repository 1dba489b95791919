#include <gtest/gtest.h>

#include "Network/WebSocketUrl.h"

namespace zr {
namespace {

TEST(WebSocketUrl, TakesApartWhatItCanConnectTo)
{
    struct Case {
        const char* text;
        WebSocketUrl expected;
        const char* hostHeader;
    };
    const std::vector<Case> cases{
        {"wss://relay.example.com/ws", {true, "relay.example.com", 443, "/ws"}, "relay.example.com"},
        {"ws://relay.example.com/ws", {false, "relay.example.com", 80, "/ws"}, "relay.example.com"},
        {"WSS://relay.example.com:8443/a/ws?x=1&y=2", {true, "relay.example.com", 8443, "/a/ws?x=1&y=2"},
            "relay.example.com:8443"},
        {"ws://127.0.0.1:49811", {false, "127.0.0.1", 49811, "/"}, "127.0.0.1:49811"},
        {"ws://host?token=abc", {false, "host", 80, "/?token=abc"}, "host"},
        {"wss://[::1]:9000/ws", {true, "::1", 9000, "/ws"}, "[::1]:9000"},
        {"wss://[fe80::1]/ws", {true, "fe80::1", 443, "/ws"}, "[fe80::1]"},
        {"ws://relay.example.com:443/ws", {false, "relay.example.com", 443, "/ws"}, "relay.example.com:443"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto url = WebSocketUrl::parse(c.text);
        EXPECT_EQ(url, c.expected);
        EXPECT_EQ(url.hostHeader(), c.hostHeader);
    }
}

TEST(WebSocketUrl, RefusesAnythingAmbiguousOrUnsafe)
{
    struct Case {
        const char* text;
        const char* why; // part of the error's text
    };
    const std::vector<Case> cases{
        {"", "no scheme"},
        {"relay.example.com", "no scheme"},
        {"https://relay.example.com/ws", "scheme must be ws or wss"},
        {"wss:///ws", "no host"},
        {"wss://:443/ws", "no host"},
        {"wss://user:pass@relay.example.com/ws", "user name or password"},
        {"wss://relay.example.com:0/ws", "port"},
        {"wss://relay.example.com:65536/ws", "port"},
        {"wss://relay.example.com:/ws", "port"},
        {"wss://relay.example.com:44a/ws", "port"},
        {"wss://relay.example.com:1:2/ws", "port"},
        {"wss://[::1/ws", "closing bracket"},
        {"wss://[relay]/ws", "IPv6"},
        {"wss://[::1]x/ws", "after the address"},
        {"wss://relay example.com/ws", "host name"},
        {"wss://relay.example.com/ws#top", "fragment"},
        {"wss://relay.example.com/w s", "space"},
        {"wss://relay.example.com/ws\r\nX-Injected: 1", "control"},
        {"wss://relay.example.com/caf\xc3\xa9", "non-ASCII"},
        {"wss://r\xc3\xa9lay.example.com/ws", "host name"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            WebSocketUrl::parse(c.text);
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& error) {
            EXPECT_NE(std::string(error.what()).find(c.why), std::string::npos) << error.what();
        }
        EXPECT_FALSE(WebSocketUrl::tryParse(c.text));
    }
}

} // namespace
} // namespace zr
