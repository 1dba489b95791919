/*
 * Builds small device records by hand and checks the pure list functions of devicelists against
 * them: merging saved with found devices, ordering, counting online ones, searching and resolving
 * a selection. Each test passes its lists straight in and compares the result, mostly as a
 * sequence of IDs, so order is checked along with content. No state is shared but a fixed current
 * time, so the tests can run in any order.
 */
#include "DeviceLists.h"

#include <gtest/gtest.h>

namespace zr {
namespace {

RemoteDevice device(std::string id, std::string name, DeviceStatus status, double lastSeen, bool favourite = false)
{
    RemoteDevice d;
    d.id = std::move(id);
    d.name = std::move(name);
    d.status = status;
    d.lastSeen = Date::fromSecondsSince1970(lastSeen);
    d.isFavorite = favourite;
    return d;
}

std::vector<std::string> ids(const std::vector<RemoteDevice>& devices)
{
    std::vector<std::string> out;
    for (const auto& d : devices) {
        out.push_back(d.id);
    }
    return out;
}

// Later than every lastSeen used below, so a merged record showing this time can only have taken
// it from the now argument.
const Date now = Date::fromSecondsSince1970(1'800'000'000);

TEST(DeviceLists, AFoundDeviceRefreshesItsSavedEntryAndKeepsWhatOnlyTheUserKnows)
{
    auto saved = device("ZN-111-111-111", "Office", DeviceStatus::offline, 100, true);
    saved.isTrusted = true;
    saved.publicKeyBase64 = "S0VZ";
    saved.notes = "by the window";
    saved.directHost = "10.0.0.9";
    saved.directPort = 5000;
    auto found = device("ZN-111-111-111", "office-pc", DeviceStatus::online, 50);
    found.directHost = std::nullopt; // a record without an address takes the saved one's away
    found.directPort = 49810;
    // Another case is another device.
    const auto otherCase = device("zn-111-111-111", "Lower", DeviceStatus::online, 60);

    // The two IDs differ only in case, so two entries must come out. The saved one leads because
    // it is a favourite.
    const auto all = devicelists::allRemoteDevices({saved}, {found, otherCase}, now);
    ASSERT_EQ(all.size(), 2U);
    const auto& merged = all[0];
    EXPECT_EQ(merged.id, "ZN-111-111-111");
    EXPECT_EQ(merged.name, "Office");
    EXPECT_EQ(merged.status, DeviceStatus::online);
    // Neither the saved 100 nor the found 50 survives: being found counts as seen now.
    EXPECT_EQ(merged.lastSeen, now);
    EXPECT_TRUE(merged.isFavorite);
    EXPECT_TRUE(merged.isTrusted);
    EXPECT_EQ(merged.publicKeyBase64, "S0VZ");
    EXPECT_EQ(merged.notes, "by the window");
    EXPECT_EQ(merged.directHost, std::nullopt);
    EXPECT_EQ(merged.directPort, 49810);
    EXPECT_EQ(all[1].id, "zn-111-111-111");
}

TEST(DeviceLists, FavouritesFirstThenOnlineThenTheMostRecentlySeen)
{
    // The second A replaces the first whole, so A sorts as offline at 5 instead of online at 900.
    const std::vector<RemoteDevice> saved = {
        device("A", "a", DeviceStatus::online, 900),
        device("B", "b", DeviceStatus::connected, 1000), // only online counts as online
        device("C", "c", DeviceStatus::offline, 10, true), // a favourite beats everything
        device("D", "d", DeviceStatus::online, 950), device("E", "e", DeviceStatus::error, 2000),
        device("A", "a again", DeviceStatus::offline, 5), // a later saved entry replaces the earlier
    };
    // C leads as favourite and D follows as the one online entry left. The rest go by lastSeen
    // alone: E 2000, B 1000, A 5, so an error state does not push E down.
    const auto all = devicelists::allRemoteDevices(saved, {}, now);
    EXPECT_EQ(ids(all), (std::vector<std::string>{"C", "D", "E", "B", "A"}));
    EXPECT_EQ(all.back().name, "a again");
    // Counting is wider than ordering: connected adds to the count but earns no place in the
    // online group.
    EXPECT_EQ(devicelists::onlineCount(all), 2); // D online, B connected
    EXPECT_TRUE(devicelists::allRemoteDevices({}, {}, now).empty());
}

TEST(DeviceLists, TheSearchMatchesNameThenIDInAnyCaseAndKeepsTheOrder)
{
    const std::vector<RemoteDevice> all = {
        device("ZN-123-456-789", "Máy Của Lan", DeviceStatus::online, 3),
        device("ZN-999-000-111", "Kitchen", DeviceStatus::online, 2),
        device("STUDIO", "Studio Mac", DeviceStatus::offline, 1),
    };
    struct Case {
        std::string search;
        std::vector<std::string> expected;
    };
    // Blank searches keep the full list, and padding is trimmed before matching. "zn-" occurs in
    // IDs only, "KITCHEN" in a name only.
    const std::vector<Case> cases = {
        {"", {"ZN-123-456-789", "ZN-999-000-111", "STUDIO"}},
        {" \t\n ", {"ZN-123-456-789", "ZN-999-000-111", "STUDIO"}},
        {"zn-", {"ZN-123-456-789", "ZN-999-000-111"}},
        {"  KITCHEN ", {"ZN-999-000-111"}},
        {"CỦA", {"ZN-123-456-789"}}, // lower-cased beyond ASCII
        {"studio", {"STUDIO"}},
        {"nothing", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.search);
        EXPECT_EQ(ids(devicelists::filtered(all, c.search)), c.expected);
    }
}

TEST(DeviceLists, TheSelectionIsThisMachineOrAListedDevice)
{
    const auto local = device("ZN-000-000-001", "This", DeviceStatus::online, 1);
    const std::vector<RemoteDevice> all = {device("ZN-555-555-555", "Other", DeviceStatus::online, 2)};
    EXPECT_EQ(devicelists::selected(std::nullopt, local, all), std::nullopt);
    EXPECT_EQ(devicelists::selected(std::string("ZN-000-000-001"), local, all), local);
    EXPECT_EQ(devicelists::selected(std::string("ZN-555-555-555"), local, all), all[0]);
    // IDs are compared exactly, so another case selects nothing, just like an unknown ID.
    EXPECT_EQ(devicelists::selected(std::string("zn-555-555-555"), local, all), std::nullopt);
    EXPECT_EQ(devicelists::selected(std::string("ZN-404-404-404"), local, all), std::nullopt);
}

} // namespace
} // namespace zr
