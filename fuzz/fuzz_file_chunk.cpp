// File chunk messages read from arbitrary bytes by the chunk codec that the receiver uses:
// it must read exactly what the general JSON reader reads (the same fields, the same verdict
// on the Base64 data, a JsonError where the general reader fails), and whatever it reads must
// come back unchanged from the codec's own writer.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "FuzzCheck.h"
#include "Models/ProtocolMessages.h"
#include "Transfer/FileChunkCodec.h"

namespace {

template <class Read> auto readOrNothing(Read&& read) -> std::optional<decltype(read())>
{
    try {
        return read();
    } catch (const zr::json::JsonError&) {
        return std::nullopt;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto general = readOrNothing([&] { return zr::json::decode<zr::FileChunkMessage>(text); });
    const auto message = readOrNothing([&] { return zr::filechunk::decode(text); });
    const auto chunk = readOrNothing([&] { return zr::filechunk::read(text); });

    ZR_FUZZ_CHECK(general.has_value() == message.has_value());
    ZR_FUZZ_CHECK(general.has_value() == chunk.has_value());
    if (!general) {
        return 0;
    }
    ZR_FUZZ_CHECK(*message == *general);
    ZR_FUZZ_CHECK(chunk->transferID == general->transferID);
    ZR_FUZZ_CHECK(chunk->chunkIndex == general->chunkIndex);
    ZR_FUZZ_CHECK(chunk->totalChunks == general->totalChunks);
    ZR_FUZZ_CHECK(chunk->data == general->decodedData());

    if (chunk->data) {
        const std::string again
            = zr::filechunk::encode(chunk->transferID, chunk->chunkIndex, chunk->totalChunks, *chunk->data);
        const auto reread = readOrNothing([&] { return zr::filechunk::read(again); });
        ZR_FUZZ_CHECK(reread.has_value());
        ZR_FUZZ_CHECK(*reread == *chunk);
    }
    return 0;
}
