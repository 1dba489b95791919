#include "Transfer/FileChunkCodec.h"

#include <array>
#include <charconv>
#include <optional>

#include "Support/Json.h"

namespace zr::filechunk {
namespace {

constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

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
        while (position_ < text_.size() && isBlank(text_[position_])) {
            ++position_;
        }
    }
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
        const std::size_t end = text_.find('"', start);
        if (end == std::string_view::npos) {
            return std::nullopt;
        }
        // One pass the compiler can vectorise: a chunk's string is a quarter of a megabyte.
        bool unusual = false;
        for (std::size_t i = start; i < end; ++i) {
            const auto c = static_cast<unsigned char>(text_[i]);
            unusual |= c == '\\' || c < 0x20 || c >= 0x80;
        }
        if (unusual) {
            return std::nullopt;
        }
        position_ = end + 1;
        return text_.substr(start, end - start);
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
        if (length == 0 || (length > 1 && text_[start] == '0') || position_ >= text_.size() || text_[position_] == '.'
            || text_[position_] == 'e' || text_[position_] == 'E') {
            return std::nullopt;
        }
        std::uint32_t value = 0;
        const auto [end, error] = std::from_chars(text_.data() + start, text_.data() + position_, value);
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

std::optional<FileChunkMessage> quickDecode(std::string_view text)
{
    Scanner in(text);
    if (!in.take('{')) {
        return std::nullopt;
    }
    std::optional<std::uint32_t> index;
    std::optional<std::uint32_t> total;
    std::optional<std::string_view> data;
    std::optional<Uuid> transfer;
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
            data = in.plainString();
            if (!data) {
                return std::nullopt;
            }
        } else if (*key == "transferID" && !transfer) {
            const auto value = in.plainString();
            transfer = value ? Uuid::parse(*value) : std::nullopt;
            if (!transfer) {
                return std::nullopt;
            }
        } else {
            return std::nullopt; // another key, or one twice
        }
    }
    if (!in.take('}') || !in.atEnd()) {
        return std::nullopt;
    }
    FileChunkMessage message;
    message.transferID = *transfer;
    message.chunkIndex = *index;
    message.totalChunks = *total;
    message.dataBase64 = std::string(*data);
    return message;
}

} // namespace

std::string encode(const Uuid& transferID, std::uint32_t chunkIndex, std::uint32_t totalChunks, ByteView data)
{
    const std::string index = std::to_string(chunkIndex);
    const std::string total = std::to_string(totalChunks);
    const std::string id = transferID.string();
    const std::size_t encodedLength = (data.size() + 2) / 3 * 4;

    std::string out;
    out.reserve(encodedLength + index.size() + total.size() + id.size() + 80);
    out += R"({"chunkIndex":)";
    out += index;
    out += R"(,"dataBase64":")";
    const std::size_t start = out.size();
    out.resize(start + encodedLength);
    char* to = out.data() + start;
    std::size_t i = 0;
    for (; i + 3 <= data.size(); i += 3) {
        const std::uint32_t bits = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
        *to++ = alphabet[(bits >> 18) & 63];
        *to++ = alphabet[(bits >> 12) & 63];
        *to++ = alphabet[(bits >> 6) & 63];
        *to++ = alphabet[bits & 63];
    }
    if (const std::size_t rest = data.size() - i; rest > 0) {
        std::uint32_t bits = std::uint32_t{data[i]} << 16;
        if (rest == 2) {
            bits |= std::uint32_t{data[i + 1]} << 8;
        }
        *to++ = alphabet[(bits >> 18) & 63];
        *to++ = alphabet[(bits >> 12) & 63];
        *to++ = rest == 2 ? alphabet[(bits >> 6) & 63] : '=';
        *to++ = '=';
    }
    out += R"(","totalChunks":)";
    out += total;
    out += R"(,"transferID":")";
    out += id;
    out += R"("})";
    return out;
}

FileChunkMessage decode(std::string_view text)
{
    if (auto message = quickDecode(text)) {
        return std::move(*message);
    }
    return json::decode<FileChunkMessage>(text);
}

} // namespace zr::filechunk
