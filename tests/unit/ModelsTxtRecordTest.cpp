/*
 * Pins down how TXT record bytes become key and value entries and back, and how a service name is
 * cut to the size of a DNS label. Input is built with wire(), run through TxtRecord::parse() and
 * compared by text() or entries(). Writing is checked the other way round: add() fills a record,
 * and serialize() must give bytes that parse() turns into an equal record. Lengths are tested at
 * their edges, 255 bytes for a string and 63 for a label.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "Models/ServicePublisher.h"
#include "Models/TxtRecord.h"

namespace zr {
namespace {

// The wire form of the given strings, each behind its length byte.
Bytes wire(const std::vector<std::string>& strings)
{
    Bytes bytes;
    for (const auto& string : strings) {
        // The length has one byte, so a string may hold at most 255 bytes here; 256 would wrap to
        // 0 and read as an empty string.
        bytes.push_back(static_cast<std::uint8_t>(string.size()));
        bytes.insert(bytes.end(), string.begin(), string.end());
    }
    return bytes;
}

TEST(TxtRecord, ReadsValuesByKeyAndNeverTrustsTheBytes)
{
    using namespace std::string_literals;
    struct Case {
        const char* name;
        Bytes wire;
        const char* key;
        std::optional<std::string> text;
    };
    const std::string longValue(253, 'v'); // "k=" and the value fill one string exactly
    const std::vector<Case> cases{
        {"a value", wire({"id=ZR-1", "port=5900"}), "port", "5900"},
        {"an empty value", wire({"ip="}), "ip", ""},
        {"a value holding =", wire({"name=a=b"}), "name", "a=b"},
        {"keys ignore ASCII case", wire({"ID=ZR-1"}), "id", "ZR-1"},
        {"a key without =", wire({"id"}), "id", std::nullopt},
        {"a missing key", wire({"id=ZR-1"}), "name", std::nullopt},
        {"the first of duplicate keys", wire({"id=first", "id=second"}), "id", "first"},
        {"duplicates differing in case", wire({"Id=first", "iD=second"}), "id", "first"},
        {"a key without = still shadows a later value", wire({"id", "id=second"}), "id", std::nullopt},
        {"a string starting with = is ignored", wire({"=ZR-1", "id=ZR-2"}), "id", "ZR-2"},
        {"empty strings are ignored", wire({"", "id=ZR-1", ""}), "id", "ZR-1"},
        {"a key with a control byte is ignored", wire({"i\x01d=x", "id=ZR-1"}), "id", "ZR-1"},
        {"a key with a byte above ASCII is ignored", wire({"\xc3\xa9=x"}), "\xc3\xa9", std::nullopt},
        {"UTF-8 text", wire({"name=B\xc3\xbcro"}), "name", "B\xc3\xbcro"},
        {"a value that is not UTF-8", wire({"name=\xff\xfe"}), "name", std::nullopt},
        {"a value holding NUL", wire({"ip=10.0.0.1\0evil"s}), "ip", std::nullopt},
        {"the longest string", wire({"k=" + longValue}), "k", longValue},
        {"a string cut short by the end", Bytes{7, 'i', 'd', '=', 'Z'}, "id", std::nullopt},
        {"strings before a cut-short one stay",
            [] {
                Bytes bytes = wire({"id=ZR-1"});
                // Announces 200 bytes where one follows, so parsing has to end here and keep the
                // entry already read.
                bytes.push_back(200);
                bytes.push_back('x');
                return bytes;
            }(),
            "id", "ZR-1"},
        {"no data", Bytes{}, "id", std::nullopt},
        {"the empty record", Bytes{0}, "id", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto record = TxtRecord::parse(c.wire);
        EXPECT_EQ(record.text(c.key), c.text) << c.name;
    }
}

TEST(TxtRecord, KeepsEntriesInOrderAndTellsAKeyWithoutValueFromAnEmptyOne)
{
    const auto record = TxtRecord::parse(wire({"flag", "id=ZR-1", "ip=", "ID=dup", "=x"}));
    // Of five strings three stay: ID=dup repeats id in another case, and =x has no key.
    const std::vector<TxtRecord::Entry> expected{{"flag", std::nullopt}, {"id", "ZR-1"}, {"ip", ""}};
    EXPECT_EQ(record.entries(), expected);
}

TEST(TxtRecord, WritesWhatItReadsAndFitsLongValuesAtACharacterBoundary)
{
    TxtRecord record;
    EXPECT_TRUE(record.add("id", "ZR-ABCD-1234"));
    EXPECT_TRUE(record.add("name", "Studio PC"));
    EXPECT_TRUE(record.add("ip", ""));
    EXPECT_FALSE(record.add("ID", "again")) << "a key already there";
    EXPECT_FALSE(record.add("", "x"));
    EXPECT_FALSE(record.add("a=b", "x"));
    // 255 key bytes and the = make 256, one more than the length byte can state.
    EXPECT_FALSE(record.add(std::string(255, 'k'), "")) << "no room for the =";
    EXPECT_EQ(TxtRecord::parse(record.serialize()), record);
    // The round trip alone would also pass if reading and writing shared a mistake, so the exact
    // bytes are compared too.
    EXPECT_EQ(record.serialize(), wire({"id=ZR-ABCD-1234", "name=Studio PC", "ip="}));

    // "é" is two bytes: 126 of them and "n=" make 254 bytes, and a 127th would not fit.
    std::string accents;
    for (int i = 0; i < 200; ++i) {
        accents += "\xc3\xa9";
    }
    TxtRecord longRecord;
    ASSERT_TRUE(longRecord.add("n", accents));
    const auto value = TxtRecord::parse(longRecord.serialize()).text("n");
    ASSERT_TRUE(value);
    // Of 255 bytes n= takes 2 and leaves 253, an odd number, so the cut falls at 252 and the last
    // byte stays unused rather than holding half a character.
    EXPECT_EQ(*value, accents.substr(0, 252));

    EXPECT_EQ(TxtRecord().serialize(), Bytes{0}) << "an empty record is one empty string";
}

TEST(TxtRecord, ServiceNamesFitADnsLabel)
{
    EXPECT_EQ(fittedServiceName("Studio PC"), "Studio PC");
    EXPECT_EQ(fittedServiceName(std::string(63, 'a')), std::string(63, 'a'));
    EXPECT_EQ(fittedServiceName(std::string(80, 'a')), std::string(63, 'a'));
    std::string euros; // three bytes each: 21 of them fill 63 bytes
    for (int i = 0; i < 30; ++i) {
        euros += "\xe2\x82\xac";
    }
    // 1 + 60 is 61 bytes; one more euro sign would make 64, so two bytes of the 63 stay empty.
    EXPECT_EQ(fittedServiceName("x" + euros), "x" + euros.substr(0, 60));
}

} // namespace
} // namespace zr
