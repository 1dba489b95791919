// The four handshake messages read from arbitrary bytes: whatever decodes must survive an
// encode-decode round trip unchanged.

#include <cstddef>
#include <cstdint>

#include "Models/ProtocolMessages.h"
#include "RoundTrip.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const zr::ByteView input(data, size);
    zr::fuzz::checkRoundTrip<zr::HandshakeHello>(input);
    zr::fuzz::checkRoundTrip<zr::HandshakeChallenge>(input);
    zr::fuzz::checkRoundTrip<zr::HandshakeAuth>(input);
    zr::fuzz::checkRoundTrip<zr::HandshakeResult>(input);
    return 0;
}
