#pragma once

#include <vector>

#include "platform/Clipboard.h"

namespace tavelo {

// What the pasteboard held: every item with each type whose data could be read
// (where the pasteboard has types of its own, all of them, byte for byte).
struct PasteboardSnapshot {
    std::vector<platform::PasteboardItem> items;
    // The pasteboard could not be read: restoring leaves it as it is.
    bool unreadable = false;

    static PasteboardSnapshot capture(platform::Clipboard& pasteboard);
    // What a paste must put back, read off the main thread within one
    // deadline (Clipboard::keepForPaste): the items when `withItems`, else an
    // empty snapshot; unreadable when any of it could not be read in time.
    static PasteboardSnapshot captureForPaste(platform::Clipboard& pasteboard, bool withItems);
    // Clears the pasteboard and writes the captured items back in order (an
    // empty snapshot leaves it empty). False when the pasteboard refused, or
    // the snapshot could not be taken.
    bool restore(platform::Clipboard& pasteboard) const;
    bool operator==(const PasteboardSnapshot&) const = default;
};

}  // namespace tavelo
