#pragma once

#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "Support/Base64.h"
#include "Support/Bytes.h"
#include "Support/Date.h"
#include "Support/RawEnum.h"
#include "Support/Uuid.h"

// Strict JSON for every document we read and write, in files and on the wire:
// - an absent optional is left out; a null reads as absent;
// - a required key that is missing or null, a value of the wrong type, a number out of its
//   field's range, a non-finite double, bad Base64, a bad UUID or an unknown enumeration
//   text fails the whole document;
// - keys a type does not know are ignored.
namespace zr::json {

using Json = nlohmann::json;

class JsonError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// How a value of type T is read from and written to JSON. Records provide
// `static T fromJson(const Json&)` and `Json toJson() const`; the basic types below
// have their own specialisations.
template <class T> struct Codec {
    static T read(const Json& value) { return T::fromJson(value); }
    static Json write(const T& value) { return value.toJson(); }
};

template <> struct Codec<std::string> {
    static std::string read(const Json& value);
    static Json write(const std::string& value) { return value; }
};

template <> struct Codec<bool> {
    static bool read(const Json& value);
    static Json write(bool value) { return value; }
};

template <> struct Codec<double> {
    static double read(const Json& value);
    static Json write(double value);
};

// Integers: JSON numbers without fraction, within the range of the field's type.
template <std::integral T>
requires(!std::same_as<T, bool>) struct Codec<T> {
    static T read(const Json& value)
    {
        if (value.is_number_unsigned()) {
            const auto number = value.get<std::uint64_t>();
            if (number > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
                throw JsonError("number out of range");
            }
            return static_cast<T>(number);
        }
        if (value.is_number_integer()) {
            const auto number = value.get<std::int64_t>();
            if constexpr (std::is_unsigned_v<T>) {
                // A signed number that is not negative ("-0", or one built in memory from a
                // signed value) is still a valid unsigned value.
                if (number < 0) {
                    throw JsonError("negative number for an unsigned field");
                }
                if (static_cast<std::uint64_t>(number) > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
                    throw JsonError("number out of range");
                }
                return static_cast<T>(number);
            } else {
                if (number < static_cast<std::int64_t>(std::numeric_limits<T>::min())
                    || number > static_cast<std::int64_t>(std::numeric_limits<T>::max())) {
                    throw JsonError("number out of range");
                }
                return static_cast<T>(number);
            }
        }
        throw JsonError("expected an integer");
    }
    static Json write(T value) { return value; }
};

// Binary data: a standard Base64 string.
template <> struct Codec<Bytes> {
    static Bytes read(const Json& value);
    static Json write(const Bytes& value) { return base64::encode(value); }
};

// UUIDs: the hyphenated form, written in upper case, read in either case.
template <> struct Codec<Uuid> {
    static Uuid read(const Json& value);
    static Json write(const Uuid& value) { return value.string(); }
};

// Dates in files: seconds since 2001 as a number.
template <> struct Codec<Date> {
    static Date read(const Json& value) { return Date::fromSecondsSince2001(Codec<double>::read(value)); }
    static Json write(Date value) { return Codec<double>::write(value.secondsSince2001()); }
};

// Enumerations with a text raw value.
template <class E>
requires(std::is_enum_v<E>&& std::same_as<RawValueType<E>, std::string_view>) struct Codec<E> {
    static E read(const Json& value)
    {
        const auto text = Codec<std::string>::read(value);
        if (const auto result = fromRawValue<E>(text)) {
            return *result;
        }
        throw JsonError("unknown enumeration value");
    }
    static Json write(E value) { return std::string(rawValue(value)); }
};

template <class T>
requires(!std::same_as<T, std::uint8_t>) struct Codec<std::vector<T>> {
    static std::vector<T> read(const Json& value)
    {
        if (!value.is_array()) {
            throw JsonError("expected an array");
        }
        std::vector<T> out;
        out.reserve(value.size());
        for (const auto& element : value) {
            out.push_back(Codec<T>::read(element));
        }
        return out;
    }
    static Json write(const std::vector<T>& values)
    {
        Json out = Json::array();
        for (const auto& element : values) {
            out.push_back(Codec<T>::write(element));
        }
        return out;
    }
};

// Reads the fields of one JSON object.
class ObjectReader {
public:
    explicit ObjectReader(const Json& object);

    template <class T> T required(std::string_view key) const
    {
        const Json* value = find(key);
        if (value == nullptr) {
            throw JsonError("missing key \"" + std::string(key) + "\"");
        }
        return Codec<T>::read(*value);
    }

    template <class T> std::optional<T> optional(std::string_view key) const
    {
        const Json* value = find(key);
        if (value == nullptr) {
            return std::nullopt;
        }
        return Codec<T>::read(*value);
    }

    // The value at key, or null when the key is missing or its value is null.
    const Json* find(std::string_view key) const;

private:
    const Json& object_;
};

// Builds one JSON object; absent optionals leave no key.
class ObjectWriter {
public:
    template <class T> ObjectWriter& field(std::string_view key, const T& value)
    {
        object_[std::string(key)] = Codec<T>::write(value);
        return *this;
    }

    template <class T> ObjectWriter& field(std::string_view key, const std::optional<T>& value)
    {
        if (value) {
            field(key, *value);
        }
        return *this;
    }

    Json take() { return std::move(object_); }

private:
    Json object_ = Json::object();
};

// The deepest nesting of arrays and objects a document may have; the outermost container is
// level 1. No message nests beyond a few levels and no stored file beyond a few more; deeper
// text is refused while it is read, before a tree is built for it, so that a peer cannot make
// us build (and later recurse through) an arbitrarily deep one.
inline constexpr std::size_t maxDepth = 32;

// Compact UTF-8 text of a document. Throws JsonError on text that is not valid UTF-8.
std::string dump(const Json& document);
// Parses one complete document; throws JsonError on anything that is not JSON, including
// text with a raw NUL byte anywhere and documents nested deeper than maxDepth. Every reader
// of outside text (peers, files, the network) goes through here.
Json parse(std::string_view text);

template <class T> std::string encodeText(const T& value)
{
    return dump(Codec<T>::write(value));
}

template <class T> Bytes encode(const T& value)
{
    return toBytes(encodeText(value));
}

template <class T> T decode(std::string_view text)
{
    return Codec<T>::read(parse(text));
}

template <class T> T decode(ByteView bytes)
{
    return decode<T>(asText(bytes));
}

// decode(), with every failure turned into nothing.
template <class T> std::optional<T> tryDecode(ByteView bytes)
{
    try {
        return decode<T>(bytes);
    } catch (const JsonError&) {
        return std::nullopt;
    }
}

} // namespace zr::json
