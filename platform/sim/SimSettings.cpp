/*
 * Keeps typed values in a map and answers each getter from it. A getter logs the key before
 * looking it up, so reads() also lists keys that were missing or had another type. One lock guards
 * both values and log.
 */
#include "platform/sim/SimSettings.h"

#include <algorithm>

namespace tavelo::platform {

std::optional<std::string> SimSettings::string(std::string_view key) const {
    std::lock_guard guard(lock_);
    reads_.emplace_back(key);
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    if (auto text = std::get_if<std::string>(&it->second)) return *text;
    return std::nullopt;
}

// Accepts a stored flag or text. Text always yields an answer: "YES" gives true, while "on" or an
// empty string gives false rather than nothing. A stored list gives nothing.
std::optional<bool> SimSettings::boolean(std::string_view key) const {
    std::lock_guard guard(lock_);
    reads_.emplace_back(key);
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    if (auto flag = std::get_if<bool>(&it->second)) return *flag;
    const auto* stored = std::get_if<std::string>(&it->second);
    if (!stored) return std::nullopt;
    std::string text = *stored;
    // The unsigned char parameter matters, as std::tolower is undefined for negative values.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return text == "true" || text == "yes" || text == "1";
}

std::optional<std::vector<std::string>> SimSettings::stringArray(std::string_view key) const {
    std::lock_guard guard(lock_);
    reads_.emplace_back(key);
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    if (auto list = std::get_if<std::vector<std::string>>(&it->second)) return *list;
    return std::nullopt;
}

// Like the other setters, replaces any earlier value, even one of a different type.
void SimSettings::setStringArray(std::string_view key, std::vector<std::string> value) {
    std::lock_guard guard(lock_);
    values_.insert_or_assign(std::string(key), std::move(value));
}

void SimSettings::setString(std::string_view key, std::string value) {
    std::lock_guard guard(lock_);
    values_.insert_or_assign(std::string(key), std::move(value));
}

void SimSettings::setBoolean(std::string_view key, bool value) {
    std::lock_guard guard(lock_);
    values_.insert_or_assign(std::string(key), value);
}

// Removing a missing key does nothing.
void SimSettings::remove(std::string_view key) {
    std::lock_guard guard(lock_);
    if (auto it = values_.find(key); it != values_.end()) values_.erase(it);
}

std::vector<std::string> SimSettings::reads() const {
    std::lock_guard guard(lock_);
    return reads_;
}

}  // namespace tavelo::platform
