#include "host/input/PasteboardSnapshot.h"

namespace tavelo {

PasteboardSnapshot PasteboardSnapshot::capture(platform::Clipboard& pasteboard) { return {pasteboard.items()}; }

bool PasteboardSnapshot::restore(platform::Clipboard& pasteboard) const { return pasteboard.writeItems(items); }

}  // namespace tavelo
