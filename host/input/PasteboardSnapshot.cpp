/*
 * Turns a clipboard read into a snapshot that keeps a failed read distinct from an empty
 * pasteboard.
 */
#include "host/input/PasteboardSnapshot.h"

namespace tavelo {

PasteboardSnapshot PasteboardSnapshot::capture(platform::Clipboard& pasteboard) {
    auto items = pasteboard.itemsToKeep();
    if (!items) return {{}, true};
    return {std::move(*items), false};
}

PasteboardSnapshot PasteboardSnapshot::captureForPaste(platform::Clipboard& pasteboard, bool withItems) {
    auto items = pasteboard.keepForPaste(withItems);
    if (!items) return {{}, true};
    return {std::move(*items), false};
}

bool PasteboardSnapshot::restore(platform::Clipboard& pasteboard) const {
    // Writing the empty items of a failed read would wipe content that was never saved.
    if (unreadable) return false;
    return pasteboard.writeItems(items);
}

}  // namespace tavelo
