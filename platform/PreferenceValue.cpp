/*
 * Builds tagged values and looks up dictionary entries by linear search. A factory fills just the
 * field its kind uses and leaves the others at their defaults, which the memberwise comparison
 * also covers. In a dictionary, items_[i] belongs to keys_[i], so both vectors must grow together.
 */
#include "platform/PreferenceValue.h"

namespace tavelo::platform {

PreferenceValue PreferenceValue::text(std::string value) {
    PreferenceValue v;
    v.kind_ = Kind::text;
    v.text_ = std::move(value);
    return v;
}

PreferenceValue PreferenceValue::number(double value) {
    PreferenceValue v;
    v.kind_ = Kind::number;
    v.number_ = value;
    return v;
}

PreferenceValue PreferenceValue::boolean(bool value) {
    PreferenceValue v;
    v.kind_ = Kind::boolean;
    v.boolean_ = value;
    return v;
}

PreferenceValue PreferenceValue::list(std::vector<PreferenceValue> items) {
    PreferenceValue v;
    v.kind_ = Kind::list;
    v.items_ = std::move(items);
    return v;
}

PreferenceValue PreferenceValue::dictionary() {
    PreferenceValue v;
    v.kind_ = Kind::dictionary;
    return v;
}

void PreferenceValue::set(std::string key, PreferenceValue value) {
    // On any other kind the entry is silently dropped.
    if (kind_ != Kind::dictionary) return;
    for (size_t i = 0; i < keys_.size(); ++i) {
        if (keys_[i] == key) {
            // The key keeps its place: setting a, b, then a again leaves a, b.
            items_[i] = std::move(value);
            return;
        }
    }
    keys_.push_back(std::move(key));
    items_.push_back(std::move(value));
}

// The pointer leads into items_, so a later set() that adds a key may invalidate it.
const PreferenceValue* PreferenceValue::member(std::string_view key) const {
    if (kind_ != Kind::dictionary) return nullptr;
    for (size_t i = 0; i < keys_.size(); ++i) {
        if (keys_[i] == key) return &items_[i];
    }
    return nullptr;
}

size_t PreferenceValue::size() const {
    return kind_ == Kind::list || kind_ == Kind::dictionary ? items_.size() : 0;
}

}  // namespace tavelo::platform
