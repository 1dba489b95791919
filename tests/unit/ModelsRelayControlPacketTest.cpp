/*
 * Pins down how a RelayControlPacket is written to JSON, read back and interpreted. Builder
 * functions such as registration and joinTunnel fill a packet, json::encodeText and json::decode
 * carry it to text and back, and connectOutcome, incomingTunnel and tunnelRefusal turn a received
 * packet into a grant or a refusal. Decoding tolerates unknown keys and actions but throws on a
 * wrong type, and a missing action fails the whole packet. The literal JSON texts and refusal
 * messages are the contract here, so changing one means changing the class too.
 */
#include <gtest/gtest.h>

#include "Models/RelayControlPacket.h"

namespace zr {
namespace {

using Packet = RelayControlPacket;

// Same keys with the same values; the relay reads JSON objects, so key order is free.
void expectSameDocument(const std::string& actual, const std::string& expected)
{
    EXPECT_EQ(json::parse(actual), json::parse(expected)) << actual;
}

// Runs each packet through both directions: encoded it must equal the literal document, and that
// document decoded must equal the packet. An unset field has to vanish from the output instead of
// appearing as null or an empty string.
TEST(RelayControlPacket, EachActionWritesExactlyItsFields)
{
    struct Case {
        const char* name;
        Packet packet;
        const char* json;
    };
    const std::vector<Case> cases{
        {"register", Packet::registration("ZR-ABCD-1234", "Studio PC", "  Office-PC \n", "Debian GNU/Linux 12", "AAEC"),
            R"({"action":"register","deviceID":"ZR-ABCD-1234","deviceName":"Studio PC","hostAlias":"office-pc",)"
            R"("osVersion":"Debian GNU/Linux 12","publicKeyBase64":"AAEC"})"},
        {"register without an alias", Packet::registration("ZR-ABCD-1234", "Studio PC", "", "Linux", "AAEC"),
            R"({"action":"register","deviceID":"ZR-ABCD-1234","deviceName":"Studio PC","osVersion":"Linux",)"
            R"("publicKeyBase64":"AAEC"})"},
        {"register with a blank alias",
            Packet::registration("ZR-ABCD-1234", "Studio PC", " \t\r\n\u00a0", "Linux", "AAEC"),
            R"({"action":"register","deviceID":"ZR-ABCD-1234","deviceName":"Studio PC","osVersion":"Linux",)"
            R"("publicKeyBase64":"AAEC"})"},
        {"heartbeat", Packet::heartbeat("ZR-ABCD-1234"), R"({"action":"heartbeat","deviceID":"ZR-ABCD-1234"})"},
        {"request_connect", Packet::requestConnect("ZR-ABCD-1234", "  zr-wxyz-9876\n"),
            R"({"action":"request_connect","deviceID":"ZR-ABCD-1234","targetDeviceID":"ZR-WXYZ-9876"})"},
        {"join_tunnel as controller", Packet::joinTunnel("ZR-ABCD-1234", "t-1", "s3cr3t", Packet::controllerRole),
            R"({"action":"join_tunnel","deviceID":"ZR-ABCD-1234","tunnelID":"t-1","sessionToken":"s3cr3t",)"
            R"("role":"controller"})"},
        {"join_tunnel as host", Packet::joinTunnel("ZR-ABCD-1234", "t-1", "s3cr3t", Packet::hostRole),
            R"({"action":"join_tunnel","deviceID":"ZR-ABCD-1234","tunnelID":"t-1","sessionToken":"s3cr3t",)"
            R"("role":"host"})"},
        {"every field",
            Packet{.action = "connect_response",
                .deviceID = "A",
                .targetDeviceID = "B",
                .deviceName = "C",
                .hostAlias = "d",
                .osVersion = "E",
                .publicKeyBase64 = "Rg==",
                .tunnelID = "G",
                .sessionToken = "H",
                .role = "host",
                .ok = false,
                .error = "Target offline",
                .online = true,
                .expiresAt = 1712345678.5},
            R"({"action":"connect_response","deviceID":"A","targetDeviceID":"B","deviceName":"C","hostAlias":"d",)"
            R"("osVersion":"E","publicKeyBase64":"Rg==","tunnelID":"G","sessionToken":"H","role":"host","ok":false,)"
            R"("error":"Target offline","online":true,"expiresAt":1712345678.5})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string written = json::encodeText(c.packet);
        expectSameDocument(written, c.json);
        // The search covers the whole text, values as well as keys, so no case may use a string
        // that contains "null".
        EXPECT_EQ(written.find("null"), std::string::npos);
        // Equality here includes expiresAt; 1712345678.5 has an exact binary form, so the round
        // trip can be compared without a tolerance.
        EXPECT_EQ(json::decode<Packet>(std::string_view(c.json)), c.packet);
    }
}

// Compares whole packets, so a field that is filled by mistake fails a case just as a lost one
// does.
TEST(RelayControlPacket, ReadsWhatTheRelaySendsAndIgnoresWhatItDoesNotKnow)
{
    struct Case {
        const char* name;
        const char* json;
        Packet expected;
    };
    // An explicit null on an optional field reads the same as a missing key, unlike a null action,
    // which the next test expects to be refused. Whole-number times are accepted for expiresAt
    // although it holds a floating-point value.
    const std::vector<Case> cases{
        {"connect_response granted",
            R"({"action":"connect_response","targetDeviceID":"ZR-WXYZ-9876","ok":true,"tunnelID":"t","sessionToken":"s"})",
            Packet{.action = "connect_response",
                .targetDeviceID = "ZR-WXYZ-9876",
                .tunnelID = "t",
                .sessionToken = "s",
                .ok = true}},
        {"nulls read as absent", R"({"action":"tunnel_ready","ok":null,"error":null,"expiresAt":null})",
            Packet{.action = "tunnel_ready"}},
        {"an unknown key", R"({"action":"incoming_tunnel","tunnelID":"t","sessionToken":"s","relayVersion":[1,2]})",
            Packet{.action = "incoming_tunnel", .tunnelID = "t", .sessionToken = "s"}},
        {"an integer time", R"({"action":"x","online":false,"expiresAt":1712345678})",
            Packet{.action = "x", .online = false, .expiresAt = 1712345678.0}},
        {"an action nobody knows", R"({"action":"maintenance"})", Packet{.action = "maintenance"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(json::decode<Packet>(std::string_view(c.json)), c.expected);
    }
}

// One bad field rejects the packet even when its action is fine: {"action":"tunnel_ready","ok":1}
// must not come back as a packet with ok left unset. Numbers and strings are not converted to
// booleans.
TEST(RelayControlPacket, RefusesAMalformedPacketWhole)
{
    struct Case {
        const char* name;
        const char* json;
        const char* why; // part of the error's text
    };
    // The last case is an ordinary literal because a raw one would keep \xff as four characters
    // instead of one invalid byte. A hex escape swallows every hex digit after it, so the
    // character following \xff must not be one; here it is the escaped quote.
    const std::vector<Case> cases{
        {"no action", R"({"deviceID":"A"})", "missing key \"action\""},
        {"null action", R"({"action":null})", "missing key \"action\""},
        {"action not a string", R"({"action":7})", "expected a string"},
        {"ok as a string", R"({"action":"tunnel_ready","ok":"true"})", "expected a boolean"},
        {"ok as a number", R"({"action":"tunnel_ready","ok":1})", "expected a boolean"},
        {"online as a string", R"({"action":"x","online":"yes"})", "expected a boolean"},
        {"expiresAt as a string", R"({"action":"x","expiresAt":"soon"})", "expected a number"},
        {"tunnelID as a number", R"({"action":"incoming_tunnel","tunnelID":5,"sessionToken":"s"})",
            "expected a string"},
        {"error as an object", R"({"action":"connect_response","error":{}})", "expected a string"},
        {"an array", R"([{"action":"heartbeat"}])", "expected an object"},
        {"not JSON", R"({"action":"heartbeat")", "not a JSON document"},
        {"two documents", R"({"action":"heartbeat"}{"action":"heartbeat"})", "not a JSON document"},
        {"not UTF-8", "{\"action\":\"\xff\"}", "not a JSON document"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            json::decode<Packet>(std::string_view(c.json));
            // ADD_FAILURE does not leave the test, so the tryDecode check below still runs for
            // this case. An exception of another type is not caught here and ends the whole test
            // as failed.
            ADD_FAILURE() << "read a malformed packet";
        } catch (const json::JsonError& error) {
            EXPECT_NE(std::string(error.what()).find(c.why), std::string::npos) << error.what();
        }
        // The non-throwing variant must refuse the same input by returning an empty result.
        EXPECT_FALSE(json::tryDecode<Packet>(asBytes(c.json)).has_value());
    }
}

TEST(RelayControlPacket, ConnectResponseGrantsOnlyWithOkAndBothCredentials)
{
    using Outcome = std::variant<Packet::TunnelGrant, Packet::Refusal>;
    struct Case {
        const char* name;
        Packet packet;
        Outcome expected;
    };
    // The tunnel and token parameters have the same type, so swapping them would compile silently;
    // the "granted" case catches it by giving them different values.
    const auto response = [](std::optional<bool> ok, std::optional<std::string> tunnel,
                              std::optional<std::string> token, std::optional<std::string> error) {
        return Packet{.action = "connect_response",
            .targetDeviceID = "T",
            .tunnelID = std::move(tunnel),
            .sessionToken = std::move(token),
            .ok = ok,
            .error = std::move(error)};
    };
    // The flag is judged first: false or absent gives a refusal, even with both credentials
    // present, carrying the packet's error or "Target offline" when there is none. With ok true, a
    // missing tunnel or token gives the fixed credentials message, and the packet's own error is
    // not used, as "ignored" shows.
    const std::vector<Case> cases{
        {"granted", response(true, "t", "s", std::nullopt), Packet::TunnelGrant{"t", "s"}},
        {"refused with a reason", response(false, std::nullopt, std::nullopt, "Device busy"),
            Packet::Refusal{"Device busy"}},
        {"refused without a reason", response(false, std::nullopt, std::nullopt, std::nullopt),
            Packet::Refusal{"Target offline"}},
        {"ok absent", response(std::nullopt, "t", "s", std::nullopt), Packet::Refusal{"Target offline"}},
        {"no token", response(true, "t", std::nullopt, std::nullopt),
            Packet::Refusal{"Relay omitted tunnel credentials."}},
        {"no tunnel", response(true, std::nullopt, "s", "ignored"),
            Packet::Refusal{"Relay omitted tunnel credentials."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Variants are equal only when they hold the same alternative, so a grant can never pass
        // for a refusal.
        EXPECT_EQ(c.packet.connectOutcome(), c.expected);
    }
}

TEST(RelayControlPacket, IncomingTunnelAndTunnelReadyNeedWhatTheyAnnounce)
{
    // The extra parentheses keep the commas inside the braces from being read as separators
    // between macro arguments.
    EXPECT_EQ((Packet{.action = "incoming_tunnel", .tunnelID = "t", .sessionToken = "s"}.incomingTunnel()),
        (Packet::TunnelGrant{"t", "s"}));
    // Either credential alone yields no grant, so a caller never receives half of a pair.
    EXPECT_FALSE((Packet{.action = "incoming_tunnel", .tunnelID = "t"}.incomingTunnel()));
    EXPECT_FALSE((Packet{.action = "incoming_tunnel", .sessionToken = "s"}.incomingTunnel()));

    // An empty result means the join succeeded; a value means it was refused and carries the
    // reason.
    EXPECT_FALSE((Packet{.action = "tunnel_ready", .ok = true}.tunnelRefusal()));
    EXPECT_EQ((Packet{.action = "tunnel_ready", .ok = false, .error = "Expired"}.tunnelRefusal()),
        Packet::Refusal{"Expired"});
    // A tunnel_ready without ok counts as refused, with a default text that differs from the one
    // for connect_response.
    EXPECT_EQ((Packet{.action = "tunnel_ready"}.tunnelRefusal()), Packet::Refusal{"Tunnel join failed"});
}

TEST(RelayControlPacket, TargetsAreTrimmedAndUpperCased)
{
    // A "connect_response" is matched to its request by this exact text.
    const std::vector<std::pair<const char*, const char*>> cases{
        {" zr-wxyz-9876\n", "ZR-WXYZ-9876"},
        {"\u3000office-pc\t", "OFFICE-PC"},
        {"ZR-WXYZ-9876", "ZR-WXYZ-9876"},
        {" \r\n", ""},
    };
    for (const auto& [target, expected] : cases) {
        SCOPED_TRACE(target);
        EXPECT_EQ(Packet::normalizedTarget(target), expected);
        // The request must carry the same text that normalizedTarget returns, or a caller
        // comparing a response with its normalized target would not find the match.
        EXPECT_EQ(Packet::requestConnect("A", target).targetDeviceID, expected);
    }
}

} // namespace
} // namespace zr
