// One received WebSocket message read as a transport frame.
//
// Checked: a message is accepted exactly when it is at least a header long, names a known
// kind and its length word matches its size; an accepted message is rebuilt byte for byte
// from the frame's header and payload.

#include <cstddef>
#include <cstdint>

#include "FuzzCheck.h"
#include "Network/WebSocketFrameMessage.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const zr::ByteView message(data, size);
    const auto frame = zr::WebSocketFrameMessage::read(message);

    const bool wellFormed = size >= 5 && zr::fromRawValue<zr::WireFrameKind>(data[0]).has_value()
        && std::uint64_t{zr::readBigEndian<std::uint32_t>(message.subspan(1))} + 5 == size;
    ZR_FUZZ_CHECK(frame.has_value() == wellFormed);
    if (frame) {
        const auto header
            = zr::WebSocketFrameMessage::header(frame->kind, static_cast<std::uint32_t>(frame->payload.size()));
        zr::Bytes rebuilt(header.begin(), header.end());
        rebuilt.insert(rebuilt.end(), frame->payload.begin(), frame->payload.end());
        ZR_FUZZ_CHECK(rebuilt == zr::Bytes(message.begin(), message.end()));
    }
    return 0;
}
