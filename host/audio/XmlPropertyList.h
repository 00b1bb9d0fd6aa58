#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/coding/ByteCoding.h"

namespace tavelo {

// Why bytes are not a readable XML property list; what() names the first fault
// and its byte offset.
class PropertyListError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One value of an XML property list ("<plist version="1.0">…</plist>", as in a
// bundle's Contents/Info.plist).
struct PropertyListValue {
    enum class Kind { string, integer, real, boolean, date, data, array, dictionary };

    Kind kind = Kind::string;
    std::string text;  // string; date as written
    int64_t integer = 0;
    double real = 0;
    bool boolean = false;
    Bytes data;
    std::vector<PropertyListValue> array;
    std::vector<std::pair<std::string, PropertyListValue>> dictionary;  // in file order, keys unique

    // The value under `key` of a dictionary; null for a missing key or another kind.
    const PropertyListValue* find(std::string_view key) const;
    // The string under `key` of a dictionary; null unless it is a string.
    const std::string* string(std::string_view key) const;

    bool operator==(const PropertyListValue&) const = default;
};

// Parses the XML form of a property list. Accepts an XML declaration, a
// DOCTYPE without an internal subset, comments, CDATA, the five predefined
// entities and character references; refuses anything else, nesting deeper
// than `maximumDepth` and input longer than `maximumBytes`. Throws
// PropertyListError.
class XmlPropertyList {
public:
    static constexpr size_t maximumBytes = 1024 * 1024;
    static constexpr size_t maximumDepth = 64;

    static PropertyListValue parse(std::string_view bytes);
};

}  // namespace tavelo
