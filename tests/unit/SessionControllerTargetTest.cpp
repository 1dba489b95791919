/*
 * Checks how a typed target, together with optional address settings, is resolved into a direct
 * attempt or a relay attempt. A table runs inputs through resolveControllerTarget against one
 * fixed list of saved devices, and compares both the attempt and what is remembered for later.
 * Separate tests cover addresses found for a device, blank input and the exact form of a device
 * ID. Nothing is connected, so a failure here points at the resolving rules alone.
 */
#include <gtest/gtest.h>

#include "Session/ControllerTarget.h"

namespace zr {
namespace {

using Direct = ControllerTarget::Direct;
using Relay = ControllerTarget::Relay;

// An empty directHost or directPort means that none was given. The expected lastTarget is empty
// where a typed address is reached directly, since such a target names no device to remember.
struct TargetCase {
    std::string name;
    std::string input;
    std::optional<std::string> directHost;
    std::optional<std::uint16_t> directPort;
    bool relayEnabled = true;
    std::variant<Direct, Relay> attempt;
    std::optional<std::string> lastTarget;
};

RemoteDevice saved(std::string id, std::optional<std::string> host, std::optional<std::uint16_t> port)
{
    RemoteDevice device;
    device.id = std::move(id);
    device.directHost = std::move(host);
    device.directPort = port;
    return device;
}

std::vector<RemoteDevice> savedDevices()
{
    return {
        saved("zn-123-456-789", "10.1.1.1", std::nullopt),
        saved("ZN-123-456-789", "10.2.2.2", 7000), // a later duplicate is never reached
        saved("ZN-111-111-111", "my mac.local", 5000), saved("ZN-222-222-222", std::nullopt, 5000),
        saved("office.example", std::nullopt, std::nullopt), // an alias the relay knows
    };
}

class SessionControllerTargetTable : public ::testing::TestWithParam<TargetCase> { };

// The rows pin the order of choice. A usable given host is taken first, a saved device comes
// before reading the text as an address, and whatever is left goes to the relay in upper case. For
// example, in "host:70000" the port does not fit 16 bits, so the whole text becomes the relay
// target "HOST:70000". "Office.Example" looks like a host name but matches a saved entry without a
// host, so it stays a relay alias.
std::vector<TargetCase> targetCases()
{
    // For a device reached directly, the third value of Direct is the ID to fall back on through
    // the relay. It is filled when the relay is enabled and empty when it is not, while the
    // remembered target is the ID in both cases.
    const std::string id = "ZN-123-456-789";
    return {
        {"SavedDeviceAnyCaseWithFallback", " zn-123-456-789\n", {}, {}, true, Direct{"10.1.1.1", 49810, id}, id},
        {"SavedDeviceNoFallbackWithoutRelay", "zn-123-456-789", {}, {}, false, Direct{"10.1.1.1", 49810, {}}, id},
        {"UnknownIDGoesToRelay", "zn-999-999-999", {}, {}, true, Relay{"ZN-999-999-999"}, "ZN-999-999-999"},
        {"UnknownIDRelayEvenWhenDisabled", "zn-999-999-999", {}, {}, false, Relay{"ZN-999-999-999"}, "ZN-999-999-999"},
        {"SavedDeviceWithInvalidHost", "ZN-111-111-111", {}, {}, true, Relay{"ZN-111-111-111"}, "ZN-111-111-111"},
        {"SavedDeviceWithoutHost", "ZN-222-222-222", {}, {}, true, Relay{"ZN-222-222-222"}, "ZN-222-222-222"},
        {"TypedAddress", "192.168.1.20:49810", {}, {}, true, Direct{"192.168.1.20", 49810, {}}, {}},
        {"TypedAddressKeepsCase", "Studio-Mac.local:5000", {}, {}, true, Direct{"Studio-Mac.local", 5000, {}}, {}},
        {"EmptyPieceDropped", "host::80", {}, {}, true, Direct{"host", 80, {}}, {}},
        {"OnePiece", ":80", {}, {}, true, Relay{":80"}, ":80"},
        {"ThreePieces", "a:b:c", {}, {}, true, Relay{"A:B:C"}, "A:B:C"},
        {"PortTooLarge", "host:70000", {}, {}, true, Relay{"HOST:70000"}, "HOST:70000"},
        {"PortNotANumber", "host:http", {}, {}, true, Relay{"HOST:HTTP"}, "HOST:HTTP"},
        {"PortWithSign", "host:+80", {}, {}, true, Relay{"HOST:+80"}, "HOST:+80"},
        {"IPv6LiteralDefaultPort", "fe80::1:80", {}, {}, true, Direct{"fe80::1:80", 49810, {}}, {}},
        {"IPv6LoopbackDefaultPort", " ::1 ", {}, {}, true, Direct{"::1", 49810, {}}, {}},
        {"IPv4LiteralDefaultPort", "10.77.0.1", {}, {}, true, Direct{"10.77.0.1", 49810, {}}, {}},
        {"IPv4LiteralWithoutRelay", "10.77.0.1", {}, {}, false, Direct{"10.77.0.1", 49810, {}}, {}},
        {"HostNameDefaultPort", "Studio-Mac.local", {}, {}, true, Direct{"Studio-Mac.local", 49810, {}}, {}},
        {"HostNameWithTrailingDot", "host.example.", {}, {}, true, Direct{"host.example.", 49810, {}}, {}},
        {"SavedAliasKeepsItsMeaning", "Office.Example", {}, {}, true, Relay{"OFFICE.EXAMPLE"}, "OFFICE.EXAMPLE"},
        {"SingleWordIsAnAlias", "studio", {}, {}, true, Relay{"STUDIO"}, "STUDIO"},
        {"DottedDigitsAreNoAddress", "1.2.3", {}, {}, true, Relay{"1.2.3"}, "1.2.3"},
        {"NoLabelMayBeEmpty", "a..b", {}, {}, true, Relay{"A..B"}, "A..B"},
        {"NoLabelMayEndInAHyphen", "a-.b", {}, {}, true, Relay{"A-.B"}, "A-.B"},
        {"DeviceIDPrefixIsNoHostName", "zn-1.example", {}, {}, true, Relay{"ZN-1.EXAMPLE"}, "ZN-1.EXAMPLE"},
        {"DeviceIDPrefixNeverSplit", "zn-1:80", {}, {}, true, Relay{"ZN-1:80"}, "ZN-1:80"},
        {"AlternativePrefixNeverSplit", "ZR-abc:1", {}, {}, true, Relay{"ZR-ABC:1"}, "ZR-ABC:1"},
        {"GivenHostUsedUnchanged", "studio", " 10.0.0.5 ", 6000, true, Direct{" 10.0.0.5 ", 6000, "STUDIO"}, "STUDIO"},
        {"GivenHostDefaultPort", "studio", "10.0.0.5", {}, false, Direct{"10.0.0.5", 49810, {}}, "STUDIO"},
        {"GivenHostWithInnerBlankIgnored", "zn-123-456-789", "my mac.local", 1, true, Direct{"10.1.1.1", 49810, id},
            id},
        {"GivenHostNonAsciiIgnored", "studio", "caf\xc3\xa9.local", 1, true, Relay{"STUDIO"}, "STUDIO"},
        {"GivenBlankHostIgnored", "studio", " \n", 1, true, Relay{"STUDIO"}, "STUDIO"},
    };
}

// The row's name becomes part of the test's name, so a new row needs a unique one made of letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(Cases, SessionControllerTargetTable, ::testing::ValuesIn(targetCases()),
    [](const ::testing::TestParamInfo<TargetCase>& row) { return row.param.name; });

TEST_P(SessionControllerTargetTable, ResolvesInTheFixedOrder)
{
    const auto& c = GetParam();
    ControllerTargetInput input;
    input.targetInput = c.input;
    input.directHost = c.directHost;
    input.directPort = c.directPort;
    input.relayEnabled = c.relayEnabled;
    const auto target = resolveControllerTarget(input, savedDevices());
    ASSERT_TRUE(target.has_value());
    // Comparing the variants checks the kind of attempt as well as its values, so a relay attempt
    // cannot pass for a direct one.
    EXPECT_EQ(target->attempt, c.attempt);
    EXPECT_EQ(target->lastTargetDeviceID, c.lastTarget);
    // A direct attempt also leaves its host and port behind for later; a relay attempt must leave
    // both empty.
    if (const auto* direct = std::get_if<Direct>(&c.attempt)) {
        EXPECT_EQ(target->lastDirectHost, direct->host);
        EXPECT_EQ(target->lastDirectPort, direct->port);
    } else {
        EXPECT_FALSE(target->lastDirectHost.has_value());
        EXPECT_FALSE(target->lastDirectPort.has_value());
    }
}

TEST(SessionControllerTarget, ADevicesFoundAddressesComeBeforeItsGivenOrSavedOne)
{
    const std::string id = "ZN-123-456-789";
    struct Row {
        const char* name;
        std::string input;
        std::optional<std::string> directHost;
        std::vector<std::string> found;
        bool relayEnabled;
        Direct attempt;
    };
    const std::vector<Row> rows{
        {"a given address", id, "10.9.9.9", {"192.168.5.4"}, true, Direct{"192.168.5.4", 49810, id, {"10.9.9.9"}}},
        {"a given address also found", id, "10.9.9.9", {"10.9.9.9", "fe80::1%eth0"}, false,
            Direct{"10.9.9.9", 49810, {}, {"fe80::1%eth0"}}},
        {"a saved address", "zn-123-456-789", {}, {"192.168.5.4", "192.168.6.4"}, true,
            Direct{"192.168.5.4", 49810, id, {"192.168.6.4", "10.1.1.1"}}},
        {"no address of its own", "ZN-222-222-222", {}, {"192.168.5.4"}, true,
            Direct{"192.168.5.4", 5000, "ZN-222-222-222", {}}},
        {"found addresses that are no host text", "ZN-222-222-222", {}, {" ", "my mac"}, true, Direct{}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ControllerTargetInput input;
        input.targetInput = row.input;
        input.directHost = row.directHost;
        input.relayEnabled = row.relayEnabled;
        input.foundAddresses = row.found;
        const auto target = resolveControllerTarget(input, savedDevices());
        ASSERT_TRUE(target.has_value());
        // An empty host in the row stands for an expected relay attempt, the case where no found
        // address is usable and the device has none saved.
        if (row.attempt.host.empty()) {
            EXPECT_TRUE(std::holds_alternative<Relay>(target->attempt));
            continue;
        }
        EXPECT_EQ(target->attempt, (std::variant<Direct, Relay>(row.attempt)));
        // Remembered for reconnecting in the same order.
        EXPECT_EQ(target->lastDirectHost, row.attempt.host);
        EXPECT_EQ(target->lastFallbackHosts, row.attempt.fallbackHosts);
    }
    // A typed address is reached as typed, whatever was found.
    ControllerTargetInput typed;
    typed.targetInput = "10.0.0.2:5000";
    typed.foundAddresses = {"192.168.5.4"};
    EXPECT_EQ(resolveControllerTarget(typed, savedDevices())->attempt,
        (std::variant<Direct, Relay>(Direct{"10.0.0.2", 5000, {}, {}})));
}

TEST(SessionControllerTarget, BlankTargetsResolveToNothing)
{
    // The last input is a UTF-8 no-break space, which must count as blank too. The given host is
    // valid, which shows that an address alone does not make up for a missing target.
    for (const std::string blank : {"", "  ", "\n\t ", "\xc2\xa0"}) {
        ControllerTargetInput input;
        input.targetInput = blank;
        input.directHost = "10.0.0.5";
        EXPECT_FALSE(resolveControllerTarget(input, savedDevices()).has_value()) << blank;
    }
}

TEST(SessionControllerTarget, DeviceIDTargetsHaveTheIDForm)
{
    EXPECT_TRUE(isDeviceIDTarget("ZN-123-456-789"));
    // The form is upper-case "ZN-" and three groups of three digits joined by hyphens. Each input
    // breaks it in one way or is no ID at all; the lower-case one shows that text must be
    // normalised before this check.
    for (const std::string other : {"zn-123-456-789", "ZN-123-456-78", "ZN-123-456-7890", "ZN-12a-456-789",
             "ZR-123-456-789", "ZN-123_456-789", "STUDIO", ""}) {
        EXPECT_FALSE(isDeviceIDTarget(other)) << other;
    }
}

} // namespace
} // namespace zr
