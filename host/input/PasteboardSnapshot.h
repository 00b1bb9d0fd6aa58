#pragma once

#include <vector>

#include "platform/Clipboard.h"

namespace tavelo {

// What the pasteboard held: every item with each type whose data could be read.
struct PasteboardSnapshot {
    std::vector<platform::PasteboardItem> items;

    static PasteboardSnapshot capture(platform::Clipboard& pasteboard);
    // Clears the pasteboard and writes the captured items back in order (an
    // empty snapshot leaves it empty). False when the pasteboard refused.
    bool restore(platform::Clipboard& pasteboard) const;
    bool operator==(const PasteboardSnapshot&) const = default;
};

}  // namespace tavelo
