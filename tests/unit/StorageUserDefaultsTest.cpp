/*
 * Checks how UserDefaults reads a JSON settings file and how it writes one. The first test stores
 * one value of each kind and asks for every key as string, integer and boolean, so both the
 * conversions and the fallbacks show. The second parses the file straight after the last set(),
 * with no separate save call in between.
 */
#include <gtest/gtest.h>

#include "Storage/UserDefaults.h"
#include "Support/AtomicFile.h"
#include "support/TempDir.h"

namespace zr {
namespace {

TEST(UserDefaults, TypedReadsTellStoredTypesApart)
{
    test::TempDir dir;
    const auto file = dir / "settings.json";
    ASSERT_TRUE(writeFileAtomically(file,
        asBytes(R"({"s":"text","t":true,"f":false,"zero":0,"one":1.0,"two":2,)"
                R"("neg":-4,"frac":-2.7,"huge":1e300,"big":18446744073709551615,)"
                R"("null":null,"list":[1]})")));
    const UserDefaults defaults(file);
    struct Case {
        const char* key;
        std::optional<std::string> string;
        std::int64_t integer;
        std::optional<bool> boolean;
    };
    // A number reads as a boolean only when it is 0 or 1: 1.0 gives true, 2 gives nothing.
    // Fractions are cut toward zero, so -2.7 gives -2, while 1e300 and 18446744073709551615,
    // outside int64, give 0 just like a missing key.
    const Case cases[] = {
        {"s", "text", 0, std::nullopt},
        {"t", std::nullopt, 0, true},
        {"f", std::nullopt, 0, false},
        {"zero", std::nullopt, 0, false},
        {"one", std::nullopt, 1, true},
        {"two", std::nullopt, 2, std::nullopt},
        {"neg", std::nullopt, -4, std::nullopt},
        {"frac", std::nullopt, -2, std::nullopt},
        {"huge", std::nullopt, 0, std::nullopt},
        {"big", std::nullopt, 0, std::nullopt},
        {"null", std::nullopt, 0, std::nullopt},
        {"list", std::nullopt, 0, std::nullopt},
        {"missing", std::nullopt, 0, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(defaults.string(c.key), c.string);
        EXPECT_EQ(defaults.integer(c.key), c.integer);
        EXPECT_EQ(defaults.boolean(c.key), c.boolean);
    }
}

TEST(UserDefaults, WritesAtOnceAndCreatesItsFolder)
{
    test::TempDir dir;
    const auto file = dir / "config/zrremote/settings.json";
    UserDefaults defaults(file);
    defaults.set("zr.relayUseTLS", false);
    defaults.set("name", std::string("\xFF\xFE")); // not UTF-8: written with replacement characters
    defaults.set("zr.relayPort", 8443);
    const auto stored = json::parse(asText(*readFile(file)));
    EXPECT_EQ(stored["zr.relayUseTLS"], json::Json(false));
    EXPECT_EQ(stored["zr.relayPort"], json::Json(8443));
    // A second object on the same path can only know the port from the file.
    EXPECT_EQ(UserDefaults(file).integer("zr.relayPort"), 8443);
}

} // namespace
} // namespace zr
