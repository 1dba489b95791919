/*
 * Writes and reads the JSON text of one file chunk. Writing glues the fixed key text, two numbers,
 * the ID and the Base64 data together in a string reserved beforehand. Reading first runs a strict
 * scan that knows just the four fields, in whatever order they come, and leaves the text to the
 * general JSON reader as soon as something else turns up. The scan hands out views into the
 * caller's text, so the data is copied or decoded only once the whole object has been accepted.
 */
#include "Transfer/FileChunkCodec.h"

#include <array>
#include <charconv>
#include <cstring>
#include <optional>

#include "Support/Base64.h"
#include "Support/Json.h"

namespace zr::filechunk {
namespace {

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// A cursor over the text that gives up (nothing) at the first thing it does not expect.
class Scanner {
public:
    explicit Scanner(std::string_view text) : text_(text) { }

    void skipBlanks()
    {
        // The size is tested first, so text that ends in blanks stops here instead of being read
        // past its end.
        while (position_ < text_.size() && isBlank(text_[position_])) {
            ++position_;
        }
    }
    // Steps over blanks even when the character does not match. After a failed take the position
    // may have moved, which does no harm because callers give up on the whole scan.
    bool take(char c)
    {
        skipBlanks();
        if (position_ < text_.size() && text_[position_] == c) {
            ++position_;
            return true;
        }
        return false;
    }
    // A string without escapes or control characters.
    std::optional<std::string_view> plainString()
    {
        if (!take('"')) {
            return std::nullopt;
        }
        const std::size_t start = position_;
        // The first quote ends the string. An escaped quote would end it too early, but the
        // backslash before it then lies inside the range and the pass below turns the string down.
        const std::size_t end = text_.find('"', start);
        if (end == std::string_view::npos) {
            return std::nullopt;
        }
        // One pass the compiler can vectorise: a chunk's string is a quarter of a megabyte.
        bool unusual = false;
        for (std::size_t i = start; i < end; ++i) {
            const auto c = static_cast<unsigned char>(text_[i]);
            // Bits are gathered without leaving the loop early, since a branch out would stop it
            // from being vectorised.
            unusual |= c == '\\' || c < 0x20 || c >= 0x80;
        }
        if (unusual) {
            return std::nullopt;
        }
        position_ = end + 1;
        return text_.substr(start, end - start);
    }
    // A string up to the next quote, unchecked: for Base64 text, whose decoding rejects
    // every character (backslash, control, non-ASCII) that would make it anything else.
    std::optional<std::string_view> rawString()
    {
        if (!take('"')) {
            return std::nullopt;
        }
        const std::size_t start = position_;
        // The position is at most the text's size here, so the length cannot wrap; with nothing
        // left the search covers zero bytes and finds no quote.
        const void* end = std::memchr(text_.data() + start, '"', text_.size() - start);
        if (end == nullptr) {
            return std::nullopt;
        }
        // One past the closing quote, which is why the view below is one shorter than the distance
        // from start.
        position_ = static_cast<std::size_t>(static_cast<const char*>(end) - text_.data()) + 1;
        return text_.substr(start, position_ - 1 - start);
    }
    // A non-negative integer without sign, fraction or exponent that fits 32 bits.
    std::optional<std::uint32_t> plainUnsigned()
    {
        skipBlanks();
        const std::size_t start = position_;
        while (position_ < text_.size() && text_[position_] >= '0' && text_[position_] <= '9') {
            ++position_;
        }
        const std::size_t length = position_ - start;
        // JSON has no leading zeros, so "0" passes and "07" does not. A number that ends the text
        // is refused too, because an object still needs its closing brace. A sign leaves no digits
        // at all and gives a length of zero.
        if (length == 0 || (length > 1 && text_[start] == '0') || position_ >= text_.size() || text_[position_] == '.'
            || text_[position_] == 'e' || text_[position_] == 'E') {
            return std::nullopt;
        }
        std::uint32_t value = 0;
        const auto [end, error] = std::from_chars(text_.data() + start, text_.data() + position_, value);
        // Digits alone can still be too many: 4294967295 fits, 4294967296 gives a range error
        // here.
        if (error != std::errc() || end != text_.data() + position_) {
            return std::nullopt;
        }
        return value;
    }
    bool atEnd()
    {
        skipBlanks();
        return position_ == text_.size();
    }

private:
    std::string_view text_;
    std::size_t position_ = 0;
};

struct Fields {
    Uuid transferID;
    std::uint32_t chunkIndex = 0;
    std::uint32_t totalChunks = 0;
    // Points into the scanned text, which must outlive this struct.
    std::string_view dataBase64;
};

// The plain object of the four fields; `checkData` false leaves the data string to the
// caller's Base64 decoding.
std::optional<Fields> quickScan(std::string_view text, bool checkData)
{
    Scanner in(text);
    if (!in.take('{')) {
        return std::nullopt;
    }
    std::optional<std::uint32_t> index;
    std::optional<std::uint32_t> total;
    std::optional<std::string_view> data;
    std::optional<Uuid> transfer;
    // Four rounds that each fill a different field leave none of them empty, so the optionals can
    // be read without a check after the loop.
    for (int field = 0; field < 4; ++field) {
        if (field > 0 && !in.take(',')) {
            return std::nullopt;
        }
        const auto key = in.plainString();
        if (!key || !in.take(':')) {
            return std::nullopt;
        }
        if (*key == "chunkIndex" && !index) {
            index = in.plainUnsigned();
            if (!index) {
                return std::nullopt;
            }
        } else if (*key == "totalChunks" && !total) {
            total = in.plainUnsigned();
            if (!total) {
                return std::nullopt;
            }
        } else if (*key == "dataBase64" && !data) {
            data = checkData ? in.plainString() : in.rawString();
            if (!data) {
                return std::nullopt;
            }
        } else if (*key == "transferID" && !transfer) {
            const auto value = in.plainString();
            // An ID that does not parse ends the scan, and the general reader then decides what to
            // make of it.
            transfer = value ? Uuid::parse(*value) : std::nullopt;
            if (!transfer) {
                return std::nullopt;
            }
        } else {
            return std::nullopt; // another key, or one twice
        }
    }
    // Text after the closing brace, other than blanks, is refused as well.
    if (!in.take('}') || !in.atEnd()) {
        return std::nullopt;
    }
    return Fields{.transferID = *transfer, .chunkIndex = *index, .totalChunks = *total, .dataBase64 = *data};
}

} // namespace

std::string encode(const Uuid& transferID, std::uint32_t chunkIndex, std::uint32_t totalChunks, ByteView data)
{
    const std::string index = std::to_string(chunkIndex);
    const std::string total = std::to_string(totalChunks);
    const std::string id = transferID.string();
    const std::size_t encodedLength = base64::encodedSize(data.size());

    std::string out;
    // The fixed text below comes to 62 characters, so 80 covers it and the string is not moved
    // while it grows.
    out.reserve(encodedLength + index.size() + total.size() + id.size() + 80);
    out += R"({"chunkIndex":)";
    out += index;
    out += R"(,"dataBase64":")";
    const std::size_t start = out.size();
    out.resize(start + encodedLength);
    // Encoded straight into its place in the message, without a second string of that size.
    base64::encodeTo(data, out.data() + start);
    out += R"(","totalChunks":)";
    out += total;
    out += R"(,"transferID":")";
    out += id;
    out += R"("})";
    return out;
}

FileChunkMessage decode(std::string_view text)
{
    // The strict string check is needed here because the Base64 text is passed on as it is, with
    // no decoding to catch an escape.
    if (const auto fields = quickScan(text, true)) {
        FileChunkMessage message;
        message.transferID = fields->transferID;
        message.chunkIndex = fields->chunkIndex;
        message.totalChunks = fields->totalChunks;
        message.dataBase64 = std::string(fields->dataBase64);
        return message;
    }
    return json::decode<FileChunkMessage>(text);
}

DecodedChunk read(std::string_view text)
{
    if (const auto fields = quickScan(text, false)) {
        // The unchecked scan counts only when its data decodes; otherwise its other fields are
        // thrown away too and the text is read afresh.
        if (auto data = base64::decode(fields->dataBase64)) {
            return DecodedChunk{.transferID = fields->transferID,
                .chunkIndex = fields->chunkIndex,
                .totalChunks = fields->totalChunks,
                .data = std::move(data)};
        }
        // Escapes, or text that is not Base64: the general reader settles what it is.
    }
    // May throw. Data that is a proper JSON string but not Base64 does not: it comes back as an
    // empty optional for the caller to judge.
    const auto message = json::decode<FileChunkMessage>(text);
    return DecodedChunk{.transferID = message.transferID,
        .chunkIndex = message.chunkIndex,
        .totalChunks = message.totalChunks,
        .data = message.decodedData()};
}

} // namespace zr::filechunk
