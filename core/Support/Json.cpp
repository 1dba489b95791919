#include "Support/Json.h"

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace zr::json {

namespace {

// Builds the tree from the parser's events and stops the parse at the first container that
// would be deeper than maxDepth, so that nothing deeper is read or allocated. Pointers into
// the tree stay valid: a container on the stack only changes through its newest child, which
// is closed (popped) before its parent gets another.
class DepthLimitedBuilder {
public:
    explicit DepthLimitedBuilder(Json& root) : root_(root) { }

    bool tooDeep() const { return tooDeep_; }

    // NOLINTBEGIN(readability-identifier-naming): the names nlohmann's SAX interface calls
    bool null() { return add(nullptr); }
    bool boolean(bool value) { return add(value); }
    bool number_integer(Json::number_integer_t value) { return add(value); }
    bool number_unsigned(Json::number_unsigned_t value) { return add(value); }
    bool number_float(Json::number_float_t value, const Json::string_t& /*text*/) { return add(value); }
    bool string(Json::string_t& value) { return add(std::move(value)); }
    bool binary(Json::binary_t& value) { return add(Json::binary(std::move(value))); }

    bool start_object(std::size_t /*size*/) { return open(Json::object()); }
    bool key(Json::string_t& name)
    {
        member_ = &(*open_.back())[std::move(name)];
        return true;
    }
    bool end_object() { return close(); }

    bool start_array(std::size_t /*size*/) { return open(Json::array()); }
    bool end_array() { return close(); }

    bool parse_error(std::size_t /*position*/, const std::string& /*token*/, const Json::exception& /*error*/)
    {
        return false;
    }
    // NOLINTEND(readability-identifier-naming)

private:
    Json* place(Json value)
    {
        if (open_.empty()) {
            root_ = std::move(value);
            return &root_;
        }
        Json& parent = *open_.back();
        if (parent.is_array()) {
            parent.push_back(std::move(value));
            return &parent.back();
        }
        *member_ = std::move(value);
        return member_;
    }
    bool add(Json value)
    {
        place(std::move(value));
        return true;
    }
    bool open(Json container)
    {
        if (open_.size() >= maxDepth) {
            tooDeep_ = true;
            return false;
        }
        open_.push_back(place(std::move(container)));
        return true;
    }
    bool close()
    {
        open_.pop_back();
        return true;
    }

    Json& root_;
    std::vector<Json*> open_; // the containers still open, outermost first
    Json* member_ = nullptr; // the value slot of the object key just read
    bool tooDeep_ = false;
};

} // namespace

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
    // The parser takes a NUL byte for the end of the text and would accept whatever came
    // before it; a raw NUL is never JSON, wherever it is.
    if (text.find('\0') != std::string_view::npos) {
        throw JsonError("a NUL byte in a JSON document");
    }
    Json document;
    DepthLimitedBuilder builder(document);
    const bool complete = Json::sax_parse(text.begin(), text.end(), &builder);
    if (builder.tooDeep()) {
        throw JsonError("a JSON document nested more than " + std::to_string(maxDepth) + " levels deep");
    }
    if (!complete) {
        throw JsonError("not a JSON document");
    }
    return document;
}

} // namespace zr::json
