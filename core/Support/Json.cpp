#include "Support/Json.h"

namespace zr::json {

std::string Codec<std::string>::read(const Json& value)
{
    if (!value.is_string()) {
        throw JsonError("expected a string");
    }
    return value.get<std::string>();
}

bool Codec<bool>::read(const Json& value)
{
    if (!value.is_boolean()) {
        throw JsonError("expected a boolean");
    }
    return value.get<bool>();
}

double Codec<double>::read(const Json& value)
{
    if (!value.is_number()) {
        throw JsonError("expected a number");
    }
    const auto number = value.get<double>();
    if (!std::isfinite(number)) {
        throw JsonError("number out of range");
    }
    return number;
}

Json Codec<double>::write(double value)
{
    if (!std::isfinite(value)) {
        throw JsonError("a non-finite number cannot be written");
    }
    return value;
}

Bytes Codec<Bytes>::read(const Json& value)
{
    auto bytes = base64::decode(Codec<std::string>::read(value));
    if (!bytes) {
        throw JsonError("invalid Base64");
    }
    return std::move(*bytes);
}

Uuid Codec<Uuid>::read(const Json& value)
{
    const auto uuid = Uuid::parse(Codec<std::string>::read(value));
    if (!uuid) {
        throw JsonError("invalid UUID");
    }
    return *uuid;
}

ObjectReader::ObjectReader(const Json& object) : object_(object)
{
    if (!object_.is_object()) {
        throw JsonError("expected an object");
    }
}

const Json* ObjectReader::find(std::string_view key) const
{
    const auto it = object_.find(key);
    if (it == object_.end() || it->is_null()) {
        return nullptr;
    }
    return &*it;
}

std::string dump(const Json& document)
{
    try {
        return document.dump();
    } catch (const Json::exception& error) {
        throw JsonError(error.what());
    }
}

Json parse(std::string_view text)
{
    Json document = Json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (document.is_discarded()) {
        throw JsonError("not a JSON document");
    }
    return document;
}

} // namespace zr::json
