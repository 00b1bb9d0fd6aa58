#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace tavelo::platform {

// Type names of pasteboard data (the Mac's type identifiers).
namespace PasteboardType {
inline constexpr const char* string = "public.utf8-plain-text";
inline constexpr const char* png = "public.png";
inline constexpr const char* tiff = "public.tiff";
inline constexpr const char* fileURL = "public.file-url";  // one "file://" URL per item
inline constexpr const char* legacyFileNames = "NSFilenamesPboardType";
}  // namespace PasteboardType

// One pasteboard item: its data for each type it offers.
using PasteboardItem = std::map<std::string, std::vector<uint8_t>>;

// The system's general pasteboard. Reading and writing may start helper
// programs and block for a bounded time; changeCount never does.
class Clipboard {
public:
    virtual ~Clipboard() = default;
    // Replaces the clipboard's contents with `text`; false when refused or unavailable.
    virtual bool replaceWithText(const std::string& text) = 0;

    // A number that changes whenever the pasteboard's content changes, by this
    // process or another. Cheap: no content is read.
    virtual int64_t changeCount() { return 0; }
    // Every item with every type whose data can be read, in order.
    virtual std::vector<PasteboardItem> items() { return {}; }
    // Clears the pasteboard and writes these items in order (none: it stays
    // empty). False when the pasteboard refused the write.
    virtual bool writeItems(const std::vector<PasteboardItem>& items) {
        (void)items;
        return false;
    }
};

}  // namespace tavelo::platform
