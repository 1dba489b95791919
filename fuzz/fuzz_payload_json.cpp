// The JSON bodies of session payloads read from arbitrary bytes: whatever decodes must
// survive an encode-decode round trip unchanged.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "Models/ProtocolMessages.h"
#include "RoundTrip.h"
#include "Support/Base64.h"

namespace {

// Clipboard messages read a missing or bad "sentAt" as "now"; a fixed now keeps runs repeatable.
constexpr double fixedNow = 1'700'000'000.5;

std::optional<zr::ClipboardMessage> readClipboard(zr::ByteView bytes)
{
    try {
        return zr::ClipboardMessage::fromJson(zr::json::parse(zr::asText(bytes)), fixedNow);
    } catch (const zr::json::JsonError&) {
        return std::nullopt;
    }
}

void checkClipboard(zr::ByteView input)
{
    const auto message = readClipboard(input);
    if (!message) {
        return;
    }
    zr::Bytes encoded;
    try {
        encoded = zr::json::encode(*message);
    } catch (const zr::json::JsonError&) {
        zr::fuzz::fail(__FILE__, __LINE__, "a clipboard message that was read must be writable");
    }
    const auto again = readClipboard(encoded);
    ZR_FUZZ_CHECK(again.has_value());
    ZR_FUZZ_CHECK(*again == *message);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using zr::fuzz::checkRoundTrip;
    const zr::ByteView input(data, size);
    checkRoundTrip<zr::RemoteInputEvent>(input);
    checkRoundTrip<zr::FileOfferMessage>(input);
    checkRoundTrip<zr::FileAcceptMessage>(input);
    checkRoundTrip<zr::FileCompleteMessage>(input);
    checkRoundTrip<zr::FileCancelMessage>(input);
    checkRoundTrip<zr::QualityChangeMessage>(input);
    checkRoundTrip<zr::SessionTerminateMessage>(input);
    checkClipboard(input);

    if (const auto chunk = checkRoundTrip<zr::FileChunkMessage>(input)) {
        // Whatever strict Base64 lets through is whole quanta of text, and encodes back to
        // text that reads as the same bytes.
        if (const auto bytes = chunk->decodedData()) {
            const std::string& text = chunk->dataBase64;
            const std::size_t padding = text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0;
            ZR_FUZZ_CHECK(text.size() % 4 == 0);
            ZR_FUZZ_CHECK(bytes->size() == text.size() / 4 * 3 - padding);
            ZR_FUZZ_CHECK(zr::base64::decode(zr::base64::encode(*bytes)) == bytes);
        }
    }
    return 0;
}
