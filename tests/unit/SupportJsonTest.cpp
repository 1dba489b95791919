/*
 * Checks the JSON layer from single values up to whole documents. Codec<T> converts one value and
 * throws JsonError when it does not fit, ObjectReader and ObjectWriter handle the fields of an
 * object, and parse() and dump() guard the text itself. Most tests are tables of inputs that must
 * be refused, because a value silently wrapped, cut or defaulted would be worse than an error. The
 * last part attacks parse() with deep nesting and raw NUL bytes.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Models/DeviceModels.h"
#include "Support/Json.h"

namespace zr::json {
namespace {

// Reads one JSON value as T and gives it back as text, or nothing when reading fails.
template <class T> std::optional<std::string> readAs(std::string_view text)
{
    try {
        const T value = Codec<T>::read(parse(text));
        // Doubles go through the JSON writer, which gives -2.0 for -2; std::to_string would pad to
        // six decimals and hide small differences.
        if constexpr (std::is_same_v<T, double>) {
            return Json(value).dump();
        } else {
            return std::to_string(value);
        }
    } catch (const JsonError&) {
        // Only JsonError counts as a refusal. Another exception type escapes and fails the test.
        return std::nullopt;
    }
}

struct NumberCase {
    const char* field;
    std::function<std::optional<std::string>(std::string_view)> read;
    std::string_view text;
    std::optional<std::string> expected; // nothing: reading must fail
};

TEST(JsonCodec, NumbersMustFitTheirField)
{
    // The limits are tested on both sides: 65535 fits uint16 and 65536 does not. Form matters as
    // well as value, since 1e3 is refused for int64 although 1000 would fit, while -0 is accepted
    // as 0.
    const NumberCase cases[] = {
        {"uint16", readAs<std::uint16_t>, "0", "0"},
        {"uint16", readAs<std::uint16_t>, "65535", "65535"},
        {"uint16", readAs<std::uint16_t>, "65536", std::nullopt},
        {"uint16", readAs<std::uint16_t>, "70000", std::nullopt},
        {"uint16", readAs<std::uint16_t>, "-1", std::nullopt},
        {"uint16", readAs<std::uint16_t>, "-0", "0"},
        {"uint16", readAs<std::uint16_t>, "80.5", std::nullopt},
        {"uint16", readAs<std::uint16_t>, "\"80\"", std::nullopt},
        {"uint16", readAs<std::uint16_t>, "true", std::nullopt},
        {"uint32", readAs<std::uint32_t>, "4294967295", "4294967295"},
        {"uint32", readAs<std::uint32_t>, "4294967296", std::nullopt},
        {"uint64", readAs<std::uint64_t>, "18446744073709551615", "18446744073709551615"},
        {"uint64", readAs<std::uint64_t>, "18446744073709551616", std::nullopt},
        {"uint64", readAs<std::uint64_t>, "-1", std::nullopt},
        {"int64", readAs<std::int64_t>, "-9223372036854775808", "-9223372036854775808"},
        {"int64", readAs<std::int64_t>, "9223372036854775807", "9223372036854775807"},
        {"int64", readAs<std::int64_t>, "9223372036854775808", std::nullopt},
        {"int64", readAs<std::int64_t>, "1e3", std::nullopt},
        {"double", readAs<double>, "1.5", "1.5"},
        {"double", readAs<double>, "-2", "-2.0"},
        {"double", readAs<double>, "18446744073709551615", "1.8446744073709552e+19"},
        {"double", readAs<double>, "\"1.5\"", std::nullopt},
        {"double", readAs<double>, "false", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.field) + " " + std::string(c.text));
        EXPECT_EQ(c.read(c.text), c.expected);
    }
}

TEST(JsonCodec, UnsignedFieldsAcceptNonNegativeValuesBuiltInMemory)
{
    // A document built in memory holds a signed number where a parsed one would be unsigned.
    EXPECT_EQ(Codec<std::uint16_t>::read(Json(std::int64_t{443})), 443);
    // A plain cast would turn 70000 into 4464 and the -1 below into 18446744073709551615, so the
    // signed path needs its own range check.
    EXPECT_THROW(Codec<std::uint16_t>::read(Json(std::int64_t{70'000})), JsonError);
    EXPECT_THROW(Codec<std::uint64_t>::read(Json(std::int64_t{-1})), JsonError);
}

TEST(JsonCodec, NonFiniteDoublesCannotBeWrittenOrRead)
{
    for (const double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
             -std::numeric_limits<double>::infinity()}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(Codec<double>::write(bad), JsonError);
        // Parsed text cannot produce such a number, but a Json built in memory can hold one, so
        // reading has to check too.
        EXPECT_THROW(Codec<double>::read(Json(bad)), JsonError);
    }
    // Beyond the range of a double is not even a document.
    EXPECT_THROW(parse("1e400"), JsonError);
}

TEST(JsonCodec, TextBinaryUuidAndDateFollowTheConventions)
{
    // The bytes FB FF split into the six-bit groups 62, 63 and 60, which are '+', '/' and '8', so
    // this short value uses both characters that the URL-safe alphabet replaces.
    EXPECT_EQ(dump(Codec<Bytes>::write(Bytes{0xFB, 0xFF})), "\"+/8=\"");
    EXPECT_EQ(Codec<Bytes>::read(Json("+/8=")), (Bytes{0xFB, 0xFF}));
    EXPECT_THROW(Codec<Bytes>::read(Json("-_8=")), JsonError);
    EXPECT_THROW(Codec<Bytes>::read(Json(42)), JsonError);

    const auto uuid = Codec<Uuid>::read(Json("6ba7b810-9dad-11d1-80b4-00c04fd430c8"));
    // Lower case is accepted but upper case is written, so a UUID read and written again may
    // differ in text from its source.
    EXPECT_EQ(Codec<Uuid>::write(uuid), Json("6BA7B810-9DAD-11D1-80B4-00C04FD430C8"));
    EXPECT_THROW(Codec<Uuid>::read(Json("6ba7b810-9dad-11d1-80b4-00c04fd430c")), JsonError);

    // Dates are seconds since 2001 as a plain number.
    EXPECT_EQ(dump(Codec<Date>::write(Date::fromSecondsSince2001(0))), "0.0");
    // From 1970 to 2001 there are 31 years with 8 leap days: 11323 days of 86400 seconds, hence
    // 978307200.
    EXPECT_EQ(dump(Codec<Date>::write(Date::fromSecondsSince1970(0))), "-978307200.0");
    EXPECT_EQ(Codec<Date>::read(parse("12.25")), Date::fromSecondsSince2001(12.25));
    EXPECT_THROW(Codec<Date>::read(Json("12.25")), JsonError);

    EXPECT_THROW(Codec<std::string>::read(Json(1)), JsonError);
    EXPECT_THROW(Codec<bool>::read(Json(1)), JsonError);
    EXPECT_THROW(Codec<bool>::read(Json("true")), JsonError);
}

TEST(JsonCodec, TextEnumerationsMatchTheirRawValueExactly)
{
    EXPECT_EQ(Codec<DeviceStatus>::read(Json("online")), DeviceStatus::online);
    // The enumerator ends in an underscore because auto is a keyword; the text form has none.
    EXPECT_EQ(Codec<QualityPreset>::write(QualityPreset::auto_), Json("auto"));
    // These catch a comparison that ignores case, trims spaces or accepts a prefix.
    for (const char* bad : {"Online", "online ", "onlin", ""}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(Codec<DeviceStatus>::read(Json(bad)), JsonError);
    }
    EXPECT_THROW(Codec<DeviceStatus>::read(Json(0)), JsonError);
}

TEST(JsonCodec, OneBadElementFailsTheWholeArray)
{
    EXPECT_EQ(Codec<std::vector<std::uint16_t>>::read(parse("[1,2,3]")), (std::vector<std::uint16_t>{1, 2, 3}));
    // The bad element is neither dropped nor replaced, so a caller never gets a list shorter than
    // the one in the document.
    EXPECT_THROW(Codec<std::vector<std::uint16_t>>::read(parse("[1,70000,3]")), JsonError);
    EXPECT_THROW(Codec<std::vector<std::uint16_t>>::read(parse("[1,null]")), JsonError);
    EXPECT_THROW(Codec<std::vector<std::uint16_t>>::read(parse("{}")), JsonError);
}

TEST(JsonObjectReader, NullReadsAsAbsentAndUnknownKeysAreIgnored)
{
    const Json document = parse(R"({"a":1,"b":null,"extra":{"deep":[1,2]}})");
    const ObjectReader in(document);
    EXPECT_EQ(in.required<std::int64_t>("a"), 1);
    EXPECT_EQ(in.optional<std::int64_t>("a"), 1);
    EXPECT_EQ(in.optional<std::int64_t>("b"), std::nullopt);
    EXPECT_EQ(in.optional<std::int64_t>("missing"), std::nullopt);
    EXPECT_THROW(in.required<std::int64_t>("b"), JsonError);
    EXPECT_THROW(in.required<std::int64_t>("missing"), JsonError);
    // A present optional of the wrong type is still an error, not "absent".
    EXPECT_THROW(in.optional<std::string>("a"), JsonError);

    for (const char* notAnObject : {"[]", "1", "\"x\"", "null"}) {
        SCOPED_TRACE(notAnObject);
        // A top-level null is refused as well, although a null field counts as absent.
        EXPECT_THROW(ObjectReader{parse(notAnObject)}, JsonError);
    }
}

TEST(JsonObjectWriter, LeavesAbsentOptionalsOut)
{
    // Presence decides, not the value: an optional holding 0 is written.
    const Json document = ObjectWriter()
                              .field("kept", std::optional<std::string>("x"))
                              .field("absent", std::optional<std::string>())
                              .field("zero", std::optional<std::int64_t>(0))
                              .take();
    EXPECT_EQ(dump(document), R"({"kept":"x","zero":0})");
}

TEST(JsonText, ParseAcceptsOneCompleteDocumentOnly)
{
    // The last two entries are properly quoted strings with bad contents: a byte that is not UTF-8
    // and half of a surrogate pair.
    for (const char* bad : {"", " ", "{", "{\"a\":1", "{\"a\":1} {}", "{\"a\":1}x", "{'a':1}", "{\"a\":01}",
             "{\"a\":NaN}", "[1,]", "\"\xff\"", "\"\\ud800\""}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(parse(bad), JsonError);
    }
    EXPECT_EQ(parse(" {\"a\" : [1, 2]} \n"), Json::parse(R"({"a":[1,2]})"));
}

// A document `depth` levels deep around `inner`: level i opens with levels[i % size] and is
// closed by its pair.
std::string nestedDocument(
    std::size_t depth, const std::vector<std::pair<std::string_view, std::string_view>>& levels, std::string_view inner)
{
    // With depth 3, the array and object pairs in turn and null inside, the result is
    // [{"k":[null]}].
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) {
        text += levels[i % levels.size()].first;
    }
    text += inner;
    // The test runs before the decrement, so the body sees depth - 1 down to 0 and the unsigned
    // counter never wraps inside it. Closers must come in reverse order to match their openers.
    for (std::size_t i = depth; i-- > 0;) {
        text += levels[i % levels.size()].second;
    }
    return text;
}

// Nesting is counted while reading: a document one level deeper than the limit is refused
// however it nests, and so is a deep one of several megabytes.
TEST(JsonText, NestingDeeperThanTheLimitIsRefused)
{
    const struct {
        const char* name;
        std::vector<std::pair<std::string_view, std::string_view>> levels;
        std::string_view inner;
    } shapes[] = {
        {"empty arrays", {{"[", "]"}}, ""},
        {"arrays around a value", {{"[", "]"}}, "1"},
        {"objects", {{"{\"a\":", "}"}}, "0"},
        {"objects with empty keys", {{"{\"\":", "}"}}, "true"},
        {"arrays and objects", {{"[", "]"}, {"{\"k\":", "}"}}, "null"},
        {"after siblings", {{"[0,", "]"}, {"{\"a\":1,\"b\":", ",\"c\":\"z\"}"}}, "\"x\""},
    };
    for (const auto& shape : shapes) {
        SCOPED_TRACE(shape.name);
        // Only containers count as levels: a scalar in the middle adds none, so the same depth
        // holds for every shape.
        const std::string atTheLimit = nestedDocument(maxDepth, shape.levels, shape.inner);
        EXPECT_NO_THROW(parse(atTheLimit)) << atTheLimit;
        const std::string tooDeep = nestedDocument(maxDepth + 1, shape.levels, shape.inner);
        EXPECT_THROW(parse(tooDeep), JsonError) << tooDeep;
    }

    // Depth is counted down again as containers close: many siblings at the limit are fine.
    const std::string atTheLimit = nestedDocument(maxDepth - 1, {{"[", "]"}}, "");
    // The outer bracket adds the one level left out above, so each sibling reaches maxDepth
    // exactly.
    std::string wide = "[" + atTheLimit;
    for (int i = 0; i < 100; ++i) {
        wide += "," + atTheLimit;
    }
    EXPECT_NO_THROW(parse(wide + "]"));
    // One more array around the last sibling makes maxDepth + 1, which must still be noticed after
    // 101 siblings have closed.
    EXPECT_THROW(parse(wide + ",[" + atTheLimit + "]]"), JsonError);

    constexpr std::size_t size = 4 * 1024 * 1024;
    for (const std::pair<std::string_view, std::string_view> level : {std::pair{"[", "]"}, std::pair{"{\"\":", "}"}}) {
        SCOPED_TRACE(level.first);
        // Dividing by the opener's length keeps the opening part at 4 MiB: 4194304 levels for
        // arrays, 1048576 for objects with their four-byte opener.
        const std::string complete = nestedDocument(size / level.first.size(), {level}, "0");
        try {
            parse(complete);
            ADD_FAILURE() << "a document " << size / level.first.size() << " levels deep was read";
        } catch (const JsonError& error) {
            // The message is checked so that a refusal for some other reason, such as a syntax
            // error, does not pass as the depth limit.
            EXPECT_NE(std::string_view(error.what()).find("deep"), std::string_view::npos) << error.what();
        }
        // The first half holds nothing but openers, so the parser meets the depth without ever
        // seeing a container close.
        EXPECT_THROW(parse(complete.substr(0, complete.size() / 2)), JsonError);
    }
}

// A raw NUL byte is never JSON; the reader must not take it for the end of the text and
// accept what came before it. An escaped NUL inside a string is fine.
TEST(JsonText, ARawNulByteRefusesTheDocument)
{
    using namespace std::string_literals;
    // The s suffix keeps the full length. Built from a plain char pointer, each string would end
    // at its first NUL and the test would lose its point.
    for (const std::string& bad :
        {"{\"a\":1}\0"s, "{\"a\":1}\0{\"precious\":\"data\"}"s, "\0{}"s, "[1,\0 2]"s, "\"a\0b\""s, "{\"a\":1} \0"s}) {
        SCOPED_TRACE(testing::PrintToString(bad));
        EXPECT_THROW(parse(bad), JsonError);
    }
    // In the raw literal the escape reaches the parser as six characters, and the parsed string
    // then holds a real NUL between a and b.
    EXPECT_EQ(parse(R"("a\u0000b")"), Json("a\0b"s));
}

TEST(JsonText, DumpIsCompactAndRefusesInvalidUtf8)
{
    EXPECT_EQ(dump(Json::parse(R"({ "a" : [ 1 , "é" ] })")), "{\"a\":[1,\"é\"]}");
    // C3 opens a two-byte UTF-8 sequence, but 28 is not a continuation byte.
    EXPECT_THROW(dump(Json(std::string("\xC3\x28"))), JsonError);
}

TEST(JsonText, TryDecodeTurnsEveryFailureIntoNothing)
{
    // Range errors and syntax errors both end as nothing here, where parse() and Codec would
    // throw.
    EXPECT_EQ(tryDecode<std::uint16_t>(asBytes("443")), std::optional<std::uint16_t>(443));
    EXPECT_EQ(tryDecode<std::uint16_t>(asBytes("70000")), std::nullopt);
    EXPECT_EQ(tryDecode<std::uint16_t>(asBytes("not json")), std::nullopt);
    EXPECT_EQ(tryDecode<std::string>(asBytes("\"caf\xc3\xa9\"")), std::optional<std::string>("caf\xc3\xa9"));
}

} // namespace
} // namespace zr::json
