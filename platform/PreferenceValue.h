#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tavelo::platform {

// One value of a preferences file, as property lists hold them: text, a
// number, a truth value, a list or a dictionary with text keys (in the order
// they were read).
class PreferenceValue {
public:
    enum class Kind { text, number, boolean, list, dictionary };

    static PreferenceValue text(std::string value);
    static PreferenceValue number(double value);
    static PreferenceValue boolean(bool value);
    static PreferenceValue list(std::vector<PreferenceValue> items);
    static PreferenceValue dictionary();

    Kind kind() const { return kind_; }
    // The value when it is of that kind; null otherwise.
    const std::string* asText() const { return kind_ == Kind::text ? &text_ : nullptr; }
    const std::vector<PreferenceValue>* asList() const { return kind_ == Kind::list ? &items_ : nullptr; }
    bool isDictionary() const { return kind_ == Kind::dictionary; }
    double asNumber() const { return number_; }
    bool asBoolean() const { return boolean_; }

    // Dictionary entries; a later entry under a key replaces the earlier one.
    void set(std::string key, PreferenceValue value);
    // The entry under `key`; null when absent or this is no dictionary.
    const PreferenceValue* member(std::string_view key) const;
    // The number of list items or dictionary entries; 0 for the other kinds.
    size_t size() const;

    bool operator==(const PreferenceValue&) const = default;

private:
    Kind kind_ = Kind::text;
    std::string text_;
    double number_ = 0;
    bool boolean_ = false;
    // List items, or dictionary values beside their keys.
    std::vector<PreferenceValue> items_;
    std::vector<std::string> keys_;
};

}  // namespace tavelo::platform
