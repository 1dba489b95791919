#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "Support/Base64.h"

namespace zr::base64 {
namespace {

TEST(Base64, EncodesAndDecodesTheStandardVectors)
{
    const struct {
        std::string_view plain;
        std::string_view encoded;
    } cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.plain);
        EXPECT_EQ(encode(asBytes(c.plain)), c.encoded);
        EXPECT_EQ(decode(c.encoded), std::optional<Bytes>(toBytes(c.plain)));
    }
}

TEST(Base64, RoundTripsEveryByteValueAtEveryPaddingLength)
{
    Bytes all(256);
    for (std::size_t i = 0; i < all.size(); ++i) {
        all[i] = static_cast<std::uint8_t>(255 - i); // starts with 0xFF, so '+' and '/' both appear
    }
    for (std::size_t length : {std::size_t{254}, std::size_t{255}, std::size_t{256}}) {
        SCOPED_TRACE(length);
        const ByteView bytes = ByteView(all).first(length);
        const std::string text = encode(bytes);
        EXPECT_EQ(text.size() % 4, 0U);
        EXPECT_EQ(text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
            std::string::npos);
        EXPECT_EQ(decode(text), std::optional<Bytes>(Bytes(bytes.begin(), bytes.end())));
    }
    EXPECT_EQ(encode(Bytes{0xFB, 0xEF, 0xFF}), "++//");
}

TEST(Base64, DecodingIsStrict)
{
    const char* const rejected[] = {
        "Zg", // padding missing
        "Zg=", // padding short
        "Zm9vYg", // padding missing after a full quantum
        "Zm9v\nYmFy", // line break
        "Zm9vYmFy\n", // trailing line break
        "Zm9v\r\nYmFy", // MIME-style line break
        "Zm9v YmFy", // white space
        " Zm9vYmFy", // leading white space
        "-_8=", // URL-safe alphabet
        "Zm9v_w==", // URL-safe alphabet mixed in
        "Zg==Zg==", // padding before the end
        "Z===", // too much padding
        "====", // padding only
        "Zm9vY===", // too much padding in the last quantum
        "Zm=v", // padding inside the last quantum
    };
    for (const char* text : rejected) {
        SCOPED_TRACE(text);
        EXPECT_EQ(decode(text), std::nullopt);
    }
    const std::string withNul("Zm9v\0Zm9", 8);
    EXPECT_EQ(decode(withNul), std::nullopt);
}

} // namespace
} // namespace zr::base64
