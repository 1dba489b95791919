#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "Support/Json.h"
#include "Support/StoreFile.h"
#include "Support/ThreadSafety.h"

namespace zr {

// The application's settings domain: one JSON object in one file, each value keeping its
// type (a boolean stays a boolean, a string a string), so that readers can tell a stored
// "true" from a stored true. Every change is written at once, atomically. A file that is
// not a JSON object counts as empty and is kept aside before the first write.
// Thread-safe: readers on any thread see whole values. One instance per file: the settings
// store and the language choice share the application's instance.
class UserDefaults {
public:
    // Without a file the values live in memory only.
    explicit UserDefaults(std::optional<std::filesystem::path> file);

    // The stored value, of whatever type.
    std::optional<json::Json> value(std::string_view key) const;
    // The stored string; nothing when the key is missing or holds another type.
    std::optional<std::string> string(std::string_view key) const;
    // The stored number as an integer (a fraction is cut off); 0 when the key is missing,
    // holds another type or a number outside the 64-bit range.
    std::int64_t integer(std::string_view key) const;
    // The stored boolean; a number that is exactly 0 or 1 counts as false or true. Nothing
    // for anything else.
    std::optional<bool> boolean(std::string_view key) const;

    // Stores the value and writes the file. A failed write leaves the value in force in memory
    // and is reported once through the log until a write succeeds; the next write carries it.
    void set(std::string_view key, json::Json value);

private:
    mutable Mutex mutex_; // held across the file write so writes stay in order
    json::Json values_ GUARDED_BY(mutex_) = json::Json::object();
    std::optional<StoreFile> file_ GUARDED_BY(mutex_);
};

} // namespace zr
