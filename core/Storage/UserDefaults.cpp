/*
 * Keeps a JSON object in memory behind one mutex and, when given a file, loads it once at
 * construction. From then on readers use memory alone, while set() changes the object and then
 * writes all of it out. string(), integer() and boolean() go through value(), which copies the
 * entry under the lock, so they examine their copy with the lock already released.
 */
#include "Storage/UserDefaults.h"

#include <cmath>
#include <limits>

#include "Support/AtomicFile.h"

namespace zr {

UserDefaults::UserDefaults(std::optional<std::filesystem::path> file)
{
    if (!file) {
        return;
    }
    file_.emplace(std::move(*file));
    const auto contents = file_->read();
    if (!contents) {
        return;
    }
    try {
        // Parsed into a local first, so values_ stays an object whatever the file holds; set()
        // relies on that when it indexes by key.
        auto document = json::parse(asText(*contents));
        if (document.is_object()) {
            values_ = std::move(document);
            return;
        }
    } catch (const json::JsonError&) {
    }
    // Reached when parsing throws and also when the text is valid JSON of another kind, such as an
    // array. A file that could not be read returned earlier and is not marked.
    file_->markUnusable();
}

std::optional<json::Json> UserDefaults::value(std::string_view key) const
{
    MutexLock lock(mutex_);
    const auto found = values_.find(key);
    if (found == values_.end()) {
        return std::nullopt;
    }
    return *found;
}

std::optional<std::string> UserDefaults::string(std::string_view key) const
{
    const auto stored = value(key);
    if (!stored || !stored->is_string()) {
        return std::nullopt;
    }
    return stored->get<std::string>();
}

std::int64_t UserDefaults::integer(std::string_view key) const
{
    const auto stored = value(key);
    if (!stored) {
        return 0;
    }
    // Unsigned values come first because is_number_integer() is true for them too, and 2^63 read
    // as a signed number would turn negative instead of giving 0.
    if (stored->is_number_unsigned()) {
        const auto number = stored->get<std::uint64_t>();
        return number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
            ? 0
            : static_cast<std::int64_t>(number);
    }
    if (stored->is_number_integer()) {
        return stored->get<std::int64_t>();
    }
    if (stored->is_number_float()) {
        // Cut toward zero before the range test, so 2.9 gives 2 and -2.9 gives -2. The lower bound
        // is inclusive because -2^63 fits exactly.
        const double number = std::trunc(stored->get<double>());
        // 2^63 itself does not fit; every double below it does.
        constexpr double limit = 9223372036854775808.0;
        return std::isfinite(number) && number >= -limit && number < limit ? static_cast<std::int64_t>(number) : 0;
    }
    return 0;
}

std::optional<bool> UserDefaults::boolean(std::string_view key) const
{
    const auto stored = value(key);
    if (!stored) {
        return std::nullopt;
    }
    if (stored->is_boolean()) {
        return stored->get<bool>();
    }
    if (stored->is_number()) {
        // Compared as a double so that 1 and 1.0 both give true, while 0.5 or 2 falls through to
        // nothing.
        const double number = stored->get<double>();
        if (number == 0) {
            return false;
        }
        if (number == 1) {
            return true;
        }
    }
    return std::nullopt;
}

void UserDefaults::set(std::string_view key, json::Json value)
{
    MutexLock lock(mutex_);
    values_[std::string(key)] = std::move(value);
    if (!file_) {
        return;
    }
    // Text that is not UTF-8 is written with replacement characters rather than poisoning
    // every later write of the file; the value in memory stays as given.
    const std::string text = values_.dump(-1, ' ', false, json::Json::error_handler_t::replace);
    createDirectories(file_->path().parent_path());
    file_->write(asBytes(text));
}

} // namespace zr
