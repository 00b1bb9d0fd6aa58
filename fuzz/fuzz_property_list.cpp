// Feeds arbitrary bytes to the XML property list reader (a driver bundle's
// Info.plist): it must never crash and fail only with PropertyListError; what
// it accepts holds unique dictionary keys and stays within the nesting limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "host/audio/XmlPropertyList.h"

namespace {

void check(const tavelo::PropertyListValue& value, size_t depth) {
    if (depth > tavelo::XmlPropertyList::maximumDepth) std::abort();
    std::set<std::string> keys;
    for (const auto& [key, child] : value.dictionary) {
        if (!keys.insert(key).second) std::abort();
        if (value.find(key) != &child) std::abort();
        check(child, depth + 1);
    }
    for (const auto& child : value.array) check(child, depth + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    try {
        const tavelo::PropertyListValue plist = tavelo::XmlPropertyList::parse(bytes);
        check(plist, 1);
        (void)plist.string("CFBundleShortVersionString");
    } catch (const tavelo::PropertyListError&) {
    }
    return 0;
}
