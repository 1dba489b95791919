/*
 * Exercises ServiceBrowseResults, which folds browse events for separate instances, one per
 * interface and protocol, into one list of services. An instance has to be added before its TXT
 * record or address is accepted, and the service is listed once at least one of its instances has
 * resolved. The mutating calls return whether they changed anything, and the tests check that
 * result alongside the list from services().
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Models/ServiceBrowseResults.h"

namespace zr {
namespace {

using Instance = ServiceBrowseResults::Instance;

// The numbers matter to the class: the address test expects instances carrying this value to be
// listed ahead of those carrying the one below.
constexpr int ipv4 = 0;
constexpr int ipv6 = 1;

// Type and domain are fixed, so two calls with the same name give instances of one service that
// differ only in interface or protocol.
Instance at(const std::string& name, int interfaceIndex, int protocol)
{
    return {name, "_zrremote._tcp", "local", interfaceIndex, protocol};
}

TxtRecord txt(const std::string& id)
{
    TxtRecord record;
    record.add("id", id);
    return record;
}

// Joins name and id, as in "Desk:ZR-1", so one comparison checks the order of services and which
// TXT record won; "-" marks a record without an id.
std::vector<std::string> ids(const ServiceBrowseResults& results)
{
    std::vector<std::string> list;
    for (const auto& service : results.services()) {
        list.push_back(service.name + ":" + service.txt.text("id").value_or("-"));
    }
    return list;
}

using List = std::vector<std::string>;

TEST(ServiceBrowseResults, AServiceHasTheAddressesItsInstancesResolvedToIPv4First)
{
    ServiceBrowseResults results;
    // Reads the list afresh on each call. "-" means that no service is listed, which differs from
    // an empty list, a listed service without addresses.
    const auto addresses = [&] {
        const auto services = results.services();
        return services.empty() ? List{"-"} : services.front().addresses;
    };
    results.add(at("Desk", 2, ipv6));
    results.add(at("Desk", 2, ipv4));
    results.add(at("Desk", 3, ipv4));
    EXPECT_TRUE(results.resolved(at("Desk", 2, ipv6), txt("ZR-1")));
    EXPECT_TRUE(results.resolved(at("Desk", 3, ipv4), txt("ZR-1")));
    EXPECT_EQ(addresses(), List{}) << "listed before any address resolved";

    EXPECT_TRUE(results.addressResolved(at("Desk", 2, ipv6), "fe80::1%eth0"));
    EXPECT_TRUE(results.addressResolved(at("Desk", 3, ipv4), "192.168.1.5"));
    // This instance never got a TXT record, yet its address counts because another instance
    // already made the service visible.
    EXPECT_TRUE(results.addressResolved(at("Desk", 2, ipv4), "10.0.0.5"));
    EXPECT_EQ(addresses(), (List{"10.0.0.5", "192.168.1.5", "fe80::1%eth0"}));
    EXPECT_FALSE(results.addressResolved(at("Desk", 2, ipv4), "10.0.0.5")) << "unchanged";
    EXPECT_TRUE(results.addressResolved(at("Desk", 3, ipv4), "10.0.0.5"));
    EXPECT_EQ(addresses(), (List{"10.0.0.5", "fe80::1%eth0"})) << "each once";

    EXPECT_TRUE(results.addressResolved(at("Desk", 2, ipv4), std::nullopt));
    EXPECT_TRUE(results.remove(at("Desk", 2, ipv6)));
    EXPECT_EQ(addresses(), (List{"10.0.0.5"})) << "what no longer resolves, or went, is not kept";
    EXPECT_FALSE(results.addressResolved(at("Desk", 9, ipv4), "10.0.0.9")) << "not known";
}

TEST(ServiceBrowseResults, MergesInstancesOfOneServiceAndDropsItWithItsLastInstance)
{
    ServiceBrowseResults results;
    EXPECT_TRUE(results.add(at("Desk", 2, ipv4)));
    EXPECT_TRUE(results.add(at("Desk", 2, ipv6)));
    EXPECT_TRUE(results.add(at("Desk", 3, ipv4)));
    // A repeated add is not counted, so the single remove below is enough to drop this instance.
    EXPECT_FALSE(results.add(at("Desk", 3, ipv4))) << "seen twice";
    EXPECT_EQ(ids(results), List{}) << "nothing resolved yet";

    EXPECT_TRUE(results.resolved(at("Desk", 2, ipv6), txt("ZR-1")));
    EXPECT_EQ(ids(results), List{"Desk:ZR-1"});
    EXPECT_TRUE(results.resolved(at("Desk", 3, ipv4), txt("ZR-2")));
    EXPECT_EQ(ids(results), List{"Desk:ZR-2"}) << "the newest resolution gives the record";

    EXPECT_TRUE(results.remove(at("Desk", 3, ipv4)));
    EXPECT_EQ(ids(results), List{"Desk:ZR-1"}) << "still resolved on another interface";
    EXPECT_TRUE(results.remove(at("Desk", 2, ipv6)));
    EXPECT_EQ(ids(results), List{}) << "the instance left is not resolved";
    EXPECT_TRUE(results.remove(at("Desk", 2, ipv4)));
    EXPECT_FALSE(results.remove(at("Desk", 2, ipv4))) << "removed twice";
    // A late result for a removed instance must not bring the service back.
    EXPECT_FALSE(results.resolved(at("Desk", 2, ipv4), txt("ZR-3"))) << "gone while it was being resolved";
    EXPECT_EQ(ids(results), List{});
}

// Position is set by the first add, not by resolution: B, A, C are added but resolved as C, A, B,
// and the list still reads B, A, C.
TEST(ServiceBrowseResults, KeepsFirstSeenOrderAndHidesWhatNoLongerResolves)
{
    ServiceBrowseResults results;
    results.add(at("B", 2, ipv4));
    results.add(at("A", 2, ipv4));
    results.add(at("C", 2, ipv4));
    results.resolved(at("C", 2, ipv4), txt("ZR-C"));
    results.resolved(at("A", 2, ipv4), txt("ZR-A"));
    results.resolved(at("B", 2, ipv4), txt("ZR-B"));
    EXPECT_EQ(ids(results), (List{"B:ZR-B", "A:ZR-A", "C:ZR-C"}));

    // Unlike remove, this keeps the instance and its place, so A returns between B and C once it
    // resolves again.
    EXPECT_TRUE(results.unresolved(at("A", 2, ipv4)));
    EXPECT_EQ(ids(results), (List{"B:ZR-B", "C:ZR-C"}));
    results.resolved(at("A", 2, ipv4), txt("ZR-A2"));
    EXPECT_EQ(ids(results), (List{"B:ZR-B", "A:ZR-A2", "C:ZR-C"})) << "back in its place";
    EXPECT_FALSE(results.unresolved(at("D", 2, ipv4)));

    // A service that went and came back counts as new.
    results.remove(at("B", 2, ipv4));
    results.add(at("B", 2, ipv4));
    results.resolved(at("B", 2, ipv4), txt("ZR-B"));
    EXPECT_EQ(ids(results), (List{"A:ZR-A2", "C:ZR-C", "B:ZR-B"}));

    // Services differ by type and domain as well as by name.
    results.add({"A", "_zrremote._tcp", "example.org", 2, ipv4});
    results.resolved({"A", "_zrremote._tcp", "example.org", 2, ipv4}, txt("ZR-W"));
    // A, C and B in "local" plus the A in "example.org" make four.
    EXPECT_EQ(results.services().size(), 4U);

    results.clear();
    EXPECT_EQ(ids(results), List{});
}

} // namespace
} // namespace zr
