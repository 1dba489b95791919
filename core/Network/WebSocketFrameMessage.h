#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "Models/ProtocolMessages.h"
#include "Support/Bytes.h"

namespace zr {

// On a WebSocket every transport frame travels as one whole message: the kind byte, the
// payload length as a big-endian 32-bit number, the payload. Nothing else may share it.
struct WebSocketFrameMessage {
    static constexpr std::size_t headerSize = 5;

    WireFrameKind kind;
    Bytes payload;

    bool operator==(const WebSocketFrameMessage&) const = default;

    // The frame a received message holds, or nothing when the message is shorter than a
    // header, names an unknown kind, or is longer or shorter than its length word says.
    static std::optional<WebSocketFrameMessage> read(ByteView message);

    // The header to send in front of a payload of `length` bytes.
    static std::array<std::uint8_t, headerSize> header(WireFrameKind kind, std::uint32_t length);
};

} // namespace zr
