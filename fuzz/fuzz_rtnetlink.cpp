// The routing-socket reader against arbitrary datagrams, as a hostile or broken kernel
// reply could look.
//
// Input layout:
//   byte 0       bit 0: read only messages of sequence number 7 (else any)
//   the rest     one datagram of routing messages
//
// Checked: reading is deterministic; every link read has a name the kernel could have
// given; every interface of the path is a link that was read, listed once; a satisfied
// path lists an interface other than loopback; a failure carries an errno value.

#include <cstddef>
#include <cstdint>
#include <set>
#include <span>
#include <string>

#include "FuzzCheck.h"
#include "Platform/RtnetlinkMessages.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) {
        return 0;
    }
    const std::optional<std::uint32_t> sequence = (data[0] & 1) != 0 ? std::optional<std::uint32_t>(7) : std::nullopt;
    const std::span<const std::uint8_t> datagram(data + 1, size - 1);

    zr::rtnetlink::Snapshot snapshot;
    const auto result = zr::rtnetlink::parseDatagram(datagram, sequence, snapshot);
    zr::rtnetlink::Snapshot again;
    const auto resultAgain = zr::rtnetlink::parseDatagram(datagram, sequence, again);
    ZR_FUZZ_CHECK(result.status == resultAgain.status && result.error == resultAgain.error);
    ZR_FUZZ_CHECK(snapshot.links.size() == again.links.size());
    ZR_FUZZ_CHECK(snapshot.addresses.size() == again.addresses.size());
    ZR_FUZZ_CHECK(snapshot.defaultRoutes.size() == again.defaultRoutes.size());
    ZR_FUZZ_CHECK((result.status == zr::rtnetlink::ParseStatus::failed) == (result.error != 0));
    ZR_FUZZ_CHECK(result.error >= 0 && result.error < 4096);

    std::set<std::string> names;
    std::set<int> indices;
    for (const auto& link : snapshot.links) {
        indices.insert(link.index);
        ZR_FUZZ_CHECK(link.index > 0);
        ZR_FUZZ_CHECK(!link.name.empty() && link.name.size() < 16);
        ZR_FUZZ_CHECK(link.name.find('/') == std::string::npos && link.name != "." && link.name != "..");
        names.insert(link.name);
    }

    const auto path = zr::rtnetlink::pathFrom(snapshot, [](const std::string& name) { return name.size() % 2 == 0; });
    bool beyondLoopback = false;
    for (const auto& interface : path.availableInterfaces) {
        ZR_FUZZ_CHECK(names.count(interface.name) == 1);
        beyondLoopback = beyondLoopback || interface.type != zr::NetworkInterfaceType::loopback;
    }
    // Each interface once, however often a hostile dump lists it.
    ZR_FUZZ_CHECK(path.availableInterfaces.size() <= indices.size());
    ZR_FUZZ_CHECK(path.status != zr::NetworkPathStatus::satisfied || beyondLoopback);
    ZR_FUZZ_CHECK(path.signature().find('|') != std::string::npos);
    return 0;
}
