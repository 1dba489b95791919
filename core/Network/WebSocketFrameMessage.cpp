#include "Network/WebSocketFrameMessage.h"

namespace zr {

std::optional<WebSocketFrameMessage> WebSocketFrameMessage::read(ByteView message)
{
    if (message.size() < headerSize) {
        return std::nullopt;
    }
    const auto kind = fromRawValue<WireFrameKind>(message[0]);
    if (!kind) {
        return std::nullopt;
    }
    const std::uint64_t length = readBigEndian<std::uint32_t>(message.subspan(1, 4));
    if (length != message.size() - headerSize) {
        return std::nullopt;
    }
    const auto payload = message.subspan(headerSize);
    return WebSocketFrameMessage{*kind, Bytes(payload.begin(), payload.end())};
}

std::array<std::uint8_t, WebSocketFrameMessage::headerSize> WebSocketFrameMessage::header(
    WireFrameKind kind, std::uint32_t length)
{
    return {rawValue(kind), static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
        static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
}

} // namespace zr
