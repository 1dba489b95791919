/*
 * Checks the device, session record and telemetry models through their text, JSON, equality, hash
 * and duration results. Two builders supply filled-in samples; the tests encode one, change a
 * single key in the parsed document and decode it again. json::decode is used where reading has to
 * work, and json::tryDecode where std::nullopt is the expected answer. Removing a key and setting
 * it to null are tried separately, since a reader could easily treat them differently. Time comes
 * from a fake clock or an explicit value, except in one check of the wall-clock default.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Models/DeviceModels.h"
#include "Support/Clock.h"
#include "Support/Json.h"

namespace zr {
namespace {

using json::Json;
using namespace std::chrono_literals;

// Every case in declaration order with its raw text, and exact, case-sensitive look-up.
template <class E> void expectTextEnumeration(const std::vector<std::string_view>& names)
{
    const auto cases = allCases<E>();
    // Fatal on purpose: the loop below uses one index for both lists, so a shorter list of names
    // would be read past its end.
    ASSERT_EQ(cases.size(), names.size());
    // A set drops equal values, so an enumerator returned twice would make it smaller than the
    // list.
    std::set<E> distinct(cases.begin(), cases.end());
    EXPECT_EQ(distinct.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(names[i]);
        EXPECT_EQ(rawValue(cases[i]), names[i]);
        EXPECT_EQ(fromRawValue<E>(names[i]), cases[i]);
        // The names passed in begin with a lower-case letter, so this yields a different text:
        // "online" becomes "Online". The cast to unsigned char matters because std::toupper is
        // undefined for negative char values.
        std::string capitalised(names[i]);
        capitalised[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(capitalised[0])));
        EXPECT_EQ(fromRawValue<E>(capitalised), std::nullopt);
        // Tries each proper prefix, the empty text included: for "high" these are "", "h", "hi"
        // and "hig". This works only while no name in a list is a prefix of another.
        for (std::size_t length = 0; length < names[i].size(); ++length) {
            EXPECT_EQ(fromRawValue<E>(names[i].substr(0, length)), std::nullopt);
        }
        EXPECT_EQ(fromRawValue<E>(std::string(names[i]) + " "), std::nullopt);
    }
}

TEST(DeviceModels, TextEnumerationsUseTheirCaseNames)
{
    // The order of names is part of the check, because position i is compared with position i of
    // allCases.
    expectTextEnumeration<DeviceStatus>({"online", "offline", "connecting", "connected", "reconnecting", "error"});
    expectTextEnumeration<ConnectionMode>({"directLAN", "relayWAN"});
    expectTextEnumeration<SessionRecord::SessionDirection>({"outgoing", "incoming"});
    expectTextEnumeration<QualityPreset>({"auto", "high", "balanced", "lowBandwidth"});
}

TEST(DeviceModels, QualityPresetsFixTheirEncodingParameters)
{
    const struct {
        QualityPreset preset;
        std::int64_t maxWidth;
        std::int64_t bitrate;
        std::int64_t fps;
        double jpeg;
    } table[] = {
        {QualityPreset::auto_, 1920, 6'500'000, 30, 0.84},
        {QualityPreset::high, 2560, 12'000'000, 30, 0.91},
        {QualityPreset::balanced, 1600, 3'500'000, 24, 0.75},
        {QualityPreset::lowBandwidth, 1280, 1'500'000, 15, 0.58},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(rawValue(row.preset));
        EXPECT_EQ(maxWidth(row.preset), row.maxWidth);
        EXPECT_EQ(targetBitrateBps(row.preset), row.bitrate);
        EXPECT_EQ(targetFPS(row.preset), row.fps);
        // Compared exactly, without a tolerance, so the model has to hold the very double that the
        // literal in the table gives.
        EXPECT_EQ(jpegQuality(row.preset), row.jpeg);
    }
}

// The three optional fields are filled so that clearing one is a real change. The name holds
// quotes and a non-ASCII character to exercise JSON escaping, and .125 is exact in binary, so the
// date can be compared with ==. The empty notes text must survive as a present value.
RemoteDevice sampleDevice()
{
    return RemoteDevice{
        .id = "482-913-557",
        .name = "Studio \"Mac\" ✓",
        .osVersion = "macOS 14.4",
        .architecture = "arm64",
        .status = DeviceStatus::reconnecting,
        .lastSeen = Date::fromSecondsSince2001(725'000'000.125),
        .isFavorite = true,
        .isTrusted = true,
        .publicKeyBase64 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=",
        .directHost = "studio.local",
        .directPort = 49810,
        .notes = "",
        .isLocalMachine = false,
    };
}

std::set<std::string> keysOf(const Json& object)
{
    // Only top-level keys are collected, and the set makes comparisons independent of the order in
    // which they were written.
    std::set<std::string> keys;
    for (const auto& item : object.items()) {
        keys.insert(item.key());
    }
    return keys;
}

// The sample's JSON with one key changed (a null value) or removed (a discarded value).
std::string deviceWith(const std::string& key, const Json& value)
{
    // Starting from the encoder's own output keeps the rest of the document valid, so a decoding
    // failure can only come from the changed key.
    Json document = json::parse(json::encodeText(sampleDevice()));
    // A discarded value is never part of a JSON document, which leaves it free to mean "remove". A
    // nullptr argument becomes an ordinary JSON null and takes the other branch.
    if (value.is_discarded()) {
        document.erase(key);
    } else {
        document[key] = value;
    }
    return document.dump();
}

const Json keyRemoved = Json(Json::value_t::discarded);

TEST(RemoteDevice, RoundTripsThroughJsonUnderItsFieldNames)
{
    const RemoteDevice device = sampleDevice();
    const std::string text = json::encodeText(device);
    EXPECT_EQ(json::decode<RemoteDevice>(text), device);
    // The round trip alone would still pass if writer and reader shared a misspelt key; the
    // literal names here rule that out.
    EXPECT_EQ(keysOf(json::parse(text)),
        (std::set<std::string>{"id", "name", "osVersion", "architecture", "status", "lastSeen", "isFavorite",
            "isTrusted", "publicKeyBase64", "directHost", "directPort", "notes", "isLocalMachine"}));
    EXPECT_EQ(json::parse(text)["status"], "reconnecting");
    EXPECT_EQ(json::parse(text)["lastSeen"], 725'000'000.125);
}

TEST(RemoteDevice, AbsentOptionalsAreLeftOutAndReadBackAbsent)
{
    // Each row pairs a JSON key with the change that clears the same member, so the edited
    // document and the expected device describe the same thing.
    const struct {
        const char* key;
        std::function<void(RemoteDevice&)> clear;
    } optionals[] = {
        {"publicKeyBase64", [](RemoteDevice& d) { d.publicKeyBase64.reset(); }},
        {"directHost", [](RemoteDevice& d) { d.directHost.reset(); }},
        {"directPort", [](RemoteDevice& d) { d.directPort.reset(); }},
    };
    for (const auto& field : optionals) {
        SCOPED_TRACE(field.key);
        RemoteDevice expected = sampleDevice();
        field.clear(expected);
        const std::string written = json::encodeText(expected);
        // Absence is tested in three forms: the key left out by the writer, the key erased from a
        // full document, and the key set to null. The three must decode to the same device.
        EXPECT_FALSE(json::parse(written).contains(field.key)) << written;
        EXPECT_EQ(json::decode<RemoteDevice>(written), expected);
        EXPECT_EQ(json::decode<RemoteDevice>(deviceWith(field.key, keyRemoved)), expected);
        EXPECT_EQ(json::decode<RemoteDevice>(deviceWith(field.key, nullptr)), expected);
    }
}

TEST(RemoteDevice, EveryRequiredFieldMustBePresentAndNotNull)
{
    // These ten keys and the three optional ones above make up the thirteen that the encoder
    // writes. A new required field belongs in this list too.
    for (const char* key : {"id", "name", "osVersion", "architecture", "status", "lastSeen", "isFavorite", "isTrusted",
             "notes", "isLocalMachine"}) {
        SCOPED_TRACE(key);
        EXPECT_EQ(json::tryDecode<RemoteDevice>(asBytes(deviceWith(key, keyRemoved))), std::nullopt);
        EXPECT_EQ(json::tryDecode<RemoteDevice>(asBytes(deviceWith(key, nullptr))), std::nullopt);
    }
}

TEST(RemoteDevice, AnyBadValueFailsTheWholeRecord)
{
    // Values are not converted to fit: 80.5 is not rounded, "80" is not parsed, 1 is not true and
    // true is not a number. A wrong type in an optional field also fails the record instead of
    // reading as absent.
    const struct {
        const char* key;
        Json value;
    } cases[] = {
        {"status", "Online"},
        {"status", "online "},
        {"status", 0},
        {"directPort", 70'000},
        {"directPort", -1},
        {"directPort", 65'536},
        {"directPort", 80.5},
        {"directPort", "80"},
        {"isFavorite", "true"},
        {"isFavorite", 1},
        {"lastSeen", "0"},
        {"lastSeen", true},
        {"id", 482'913'557},
        {"notes", Json::array()},
        {"publicKeyBase64", 1},
        {"directHost", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " = " + c.value.dump());
        EXPECT_EQ(json::tryDecode<RemoteDevice>(asBytes(deviceWith(c.key, c.value))), std::nullopt);
    }
    // 65,535 is the largest 16-bit port, so together with the 65,536 row above it pins the limit
    // from both sides.
    EXPECT_TRUE(json::tryDecode<RemoteDevice>(asBytes(deviceWith("directPort", 65'535))));
    EXPECT_TRUE(json::tryDecode<RemoteDevice>(asBytes(deviceWith("futureField", "ignored"))));

    // In a list, one unreadable record makes the whole list unreadable.
    const std::string good = json::encodeText(sampleDevice());
    const std::string bad = deviceWith("directPort", 70'000);
    // The list of two good records must decode first; otherwise the failure on the next line could
    // come from the list form rather than from the bad record.
    EXPECT_TRUE(json::tryDecode<std::vector<RemoteDevice>>(asBytes("[" + good + "," + good + "]")));
    EXPECT_EQ(json::tryDecode<std::vector<RemoteDevice>>(asBytes("[" + good + "," + bad + "]")), std::nullopt);
}

TEST(RemoteDevice, DatesAreWrittenAsSecondsSince2001)
{
    RemoteDevice device = sampleDevice();
    device.lastSeen = Date::fromSecondsSince2001(0);
    // Comparing the dumped text shows that a whole number of seconds is still written as a
    // floating-point number.
    EXPECT_EQ(json::parse(json::encodeText(device))["lastSeen"].dump(), "0.0");
    device.lastSeen = Date::fromSecondsSince1970(0);
    // From 1970 to 2001 there are 31 years with 8 leap days, 11,323 days, and 11,323 × 86,400 =
    // 978,307,200 seconds. Earlier dates are therefore negative.
    EXPECT_EQ(json::parse(json::encodeText(device))["lastSeen"].dump(), "-978307200.0");
    EXPECT_EQ(json::decode<RemoteDevice>(json::encodeText(device)).lastSeen, Date::fromSecondsSince1970(0));
}

TEST(RemoteDevice, EveryFieldTakesPartInEquality)
{
    const RemoteDevice base = sampleDevice();
    // One change for each of the thirteen fields, each to a value the sample does not have. An
    // empty directHost and port 0 must differ from the sample's values, and 0.001 s is far above
    // the spacing of doubles near 725,000,000, so it is not rounded away.
    const std::function<void(RemoteDevice&)> changes[] = {
        [](RemoteDevice& d) { d.id += "x"; },
        [](RemoteDevice& d) { d.name += "x"; },
        [](RemoteDevice& d) { d.osVersion += "x"; },
        [](RemoteDevice& d) { d.architecture += "x"; },
        [](RemoteDevice& d) { d.status = DeviceStatus::online; },
        [](RemoteDevice& d) { d.lastSeen = d.lastSeen + 0.001; },
        [](RemoteDevice& d) { d.isFavorite = !d.isFavorite; },
        [](RemoteDevice& d) { d.isTrusted = !d.isTrusted; },
        [](RemoteDevice& d) { d.publicKeyBase64.reset(); },
        [](RemoteDevice& d) { d.directHost = ""; },
        [](RemoteDevice& d) { d.directPort = 0; },
        [](RemoteDevice& d) { d.notes = "changed"; },
        [](RemoteDevice& d) { d.isLocalMachine = !d.isLocalMachine; },
    };
    const std::hash<RemoteDevice> hash;
    // Seeded with the unchanged device, so thirteen changes must leave fourteen entries.
    std::set<std::size_t> hashes{hash(base)};
    for (std::size_t i = 0; i < std::size(changes); ++i) {
        SCOPED_TRACE(i);
        RemoteDevice changed = base;
        changes[i](changed);
        EXPECT_NE(changed, base);
        hashes.insert(hash(changed));
    }
    // Two devices built separately but equal must hash alike, as unordered containers require.
    EXPECT_EQ(hash(sampleDevice()), hash(base));
    EXPECT_EQ(hashes.size(), std::size(changes) + 1); // a hash that ignores a field would collide here
}

// The byte count is the largest unsigned 64-bit value, which a double cannot hold exactly, so a
// detour through floating point would show up in the round trip. The id is dereferenced unchecked
// and has to stay a well-formed UUID.
SessionRecord sampleRecord()
{
    return SessionRecord{
        .id = *Uuid::parse("0f8fad5b-d9cb-469f-a165-70867728950e"),
        .remoteDeviceID = "123-456-789",
        .remoteDeviceName = "Office",
        .direction = SessionRecord::SessionDirection::incoming,
        .mode = ConnectionMode::relayWAN,
        .startedAt = Date::fromSecondsSince2001(700'000'000),
        .endedAt = Date::fromSecondsSince2001(700'000'090.5),
        .status = "User disconnected",
        .bytesTransferred = 18'446'744'073'709'551'615ULL,
    };
}

TEST(SessionRecord, WritesItsIdInUpperCaseAndReadsEitherCase)
{
    const SessionRecord record = sampleRecord();
    const Json document = json::parse(json::encodeText(record));
    EXPECT_EQ(document["id"], "0F8FAD5B-D9CB-469F-A165-70867728950E");
    EXPECT_EQ(document["direction"], "incoming");
    EXPECT_EQ(document["mode"], "relayWAN");
    EXPECT_EQ(json::decode<SessionRecord>(document.dump()), record);

    Json lower = document;
    lower["id"] = "0f8fad5b-d9cb-469f-a165-70867728950e";
    EXPECT_EQ(json::decode<SessionRecord>(lower.dump()).id, record.id);
    // The last group now has eleven digits instead of twelve, so the whole record is refused.
    lower["id"] = "0f8fad5b-d9cb-469f-a165-70867728950";
    EXPECT_EQ(json::tryDecode<SessionRecord>(asBytes(lower.dump())), std::nullopt);
}

TEST(SessionRecord, ARunningRecordHasNoEndKey)
{
    SessionRecord record = sampleRecord();
    record.endedAt.reset();
    record.status = "active";
    const std::string text = json::encodeText(record);
    // Searching the raw text is enough here because no value in this record contains that word.
    EXPECT_EQ(text.find("endedAt"), std::string::npos);
    EXPECT_EQ(json::decode<SessionRecord>(text), record);

    Json withNull = json::parse(text);
    withNull["endedAt"] = nullptr;
    EXPECT_EQ(json::decode<SessionRecord>(withNull.dump()), record);

    Json negative = json::parse(text);
    // Stored unsigned, -1 would wrap round to the largest count, so it has to be refused.
    negative["bytesTransferred"] = -1;
    EXPECT_EQ(json::tryDecode<SessionRecord>(asBytes(negative.dump())), std::nullopt);
}

TEST(SessionRecord, DurationRunsToTheEndOrToNow)
{
    // The clock stands at the record's start, so measuring to "now" would give 0; getting 90.5
    // proves that a set end time wins.
    FakeClock clock(Date::fromSecondsSince2001(700'000'000));
    SessionRecord record = sampleRecord();
    EXPECT_EQ(record.durationSeconds(clock.now()), 90.5);

    record.endedAt.reset();
    record.startedAt = clock.now();
    EXPECT_EQ(record.durationSeconds(clock.now()), 0.0);
    clock.advance(42s);
    EXPECT_EQ(record.durationSeconds(clock.now()), 42.0);

    // An end before the start gives a negative duration; it is not clamped to zero, so callers
    // must be ready for one.
    record.endedAt = record.startedAt - 5;
    EXPECT_EQ(record.durationSeconds(clock.now()), -5.0);

    // Without an explicit time, "now" is the wall clock.
    record.endedAt.reset();
    record.startedAt = Date::now() - 10;
    // Time passes between the two clock readings, hence the wide tolerance for a slow machine.
    EXPECT_NEAR(record.durationSeconds(), 10.0, 5.0);
}

TEST(SessionTelemetry, StartsAsTheZeroTelemetry)
{
    // A const object can be default-initialised only when its type gives its members their values,
    // so these numbers come from the type and are not leftovers in memory.
    const SessionTelemetry zero;
    EXPECT_EQ(zero.fps, 0.0);
    EXPECT_EQ(zero.rttMs, 0.0);
    EXPECT_EQ(zero.kbps, 0.0);
    EXPECT_EQ(zero.droppedFrames, 0);
    EXPECT_EQ(zero.activeCodec, "H.264 HW");
    EXPECT_EQ(zero.resolution, "\xE2\x80\x94"); // the one character U+2014
    EXPECT_EQ(zero.mode, ConnectionMode::directLAN);
    EXPECT_EQ(zero.sasCode, "");
    EXPECT_FALSE(zero.encrypted);

    // Since NaN is unequal to itself, telemetry holding one never equals even its own copy.
    SessionTelemetry withNaN;
    withNaN.fps = std::numeric_limits<double>::quiet_NaN();
    EXPECT_NE(withNaN, withNaN); // doubles compare numerically
}

} // namespace
} // namespace zr
