// Relay control packets read from arbitrary bytes: whatever decodes must survive an
// encode-decode round trip unchanged, and the readings the client takes from a packet must
// follow its fields.

#include <cstddef>
#include <cstdint>
#include <variant>

#include "Models/RelayControlPacket.h"
#include "RoundTrip.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using Packet = zr::RelayControlPacket;
    const auto packet = zr::fuzz::checkRoundTrip<Packet>(zr::ByteView(data, size));
    if (!packet) {
        return 0;
    }
    const bool credentials = packet->tunnelID.has_value() && packet->sessionToken.has_value();

    const auto outcome = packet->connectOutcome();
    ZR_FUZZ_CHECK(std::holds_alternative<Packet::TunnelGrant>(outcome) == (packet->ok == true && credentials));
    if (const auto* grant = std::get_if<Packet::TunnelGrant>(&outcome)) {
        ZR_FUZZ_CHECK(grant->tunnelID == *packet->tunnelID && grant->sessionToken == *packet->sessionToken);
    } else {
        ZR_FUZZ_CHECK(!std::get<Packet::Refusal>(outcome).reason.empty() || packet->error == "");
    }

    ZR_FUZZ_CHECK(packet->incomingTunnel().has_value() == credentials);
    ZR_FUZZ_CHECK(packet->tunnelRefusal().has_value() == (packet->ok != true));
    return 0;
}
