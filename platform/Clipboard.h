#pragma once

#include <cstdint>
#include <map>
#include <optional>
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

// The keys that paste what Clipboard::writeForPaste put on the pasteboard:
// the system's own paste shortcut (Command+V, Control+V), or Shift+Insert,
// which X toolkits paste CLIPBOARD or PRIMARY with and terminals PRIMARY.
enum class PasteKeys { systemPaste, shiftInsert };

// One pasteboard item: its data for each type it offers.
using PasteboardItem = std::map<std::string, std::vector<uint8_t>>;

// The system's general pasteboard. Reading waits on the applications that
// own its content (for a bounded time: keep it off the main thread); writing
// and changeCount never wait on them.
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
    // Everything the pasteboard holds, as writeItems puts it back whole (where
    // the pasteboard has types of its own beside the Mac's, those); none when
    // it cannot be read.
    virtual std::optional<std::vector<PasteboardItem>> itemsToKeep() { return items(); }
    // Clears the pasteboard and writes these items in order (none: it stays
    // empty). False when the pasteboard refused the write.
    virtual bool writeItems(const std::vector<PasteboardItem>& items) {
        (void)items;
        return false;
    }

    // Before a paste, off the main thread: what the paste will have to put
    // back, read within one deadline: the pasteboard's items (as itemsToKeep)
    // when `withItems` (else an empty list), and where the system pastes
    // from more than one place (X11: PRIMARY beside CLIPBOARD) what is there,
    // kept for writeForPaste. None when any of it could not be read in time.
    virtual std::optional<std::vector<PasteboardItem>> keepForPaste(bool withItems) {
        if (!withItems) return std::vector<PasteboardItem>{};
        return itemsToKeep();
    }
    // Puts items on the pasteboard for the one paste the host presses next,
    // as writeItems does, reading nothing. A pasteboard that serves them
    // itself counts the application's reads of them (pasteReads); where the
    // system pastes from more than one place (X11: PRIMARY beside CLIPBOARD)
    // they go there too, after what keepForPaste kept of it has been set
    // aside for endPaste (false when nothing was kept). The items are handed
    // over, so that a large text is served without another copy.
    virtual bool writeForPaste(std::vector<PasteboardItem> items) { return writeItems(items); }
    // How many times the application that had the keyboard focus at a
    // writeForPaste has taken that content, counted over all of them; empty
    // where the pasteboard cannot tell when it is read.
    virtual std::optional<uint64_t> pasteReads() { return std::nullopt; }
    // How many times the application that had the keyboard focus at a
    // writeForPaste has shown it handled the paste keys: each read
    // (pasteReads), and each sign it took the keys in that a client still
    // behind on them could not give (X11: its answer to a ping sent after
    // them, then nothing asked for a while). Keyboard work held behind a
    // paste may go on at it; the user's content comes back only on a read.
    virtual std::optional<uint64_t> pasteKeysHandled() { return pasteReads(); }
    // Whether what the last writeForPaste wrote is still there for the
    // application to read: the pasteboard unchanged since `writtenAt` (its
    // change count just after the write); where the system pastes from more
    // than one place (X11: CLIPBOARD and PRIMARY), any of them still holding
    // it, so that a copy to one leaves the paste waiting on the other.
    virtual bool pasteStillServed(int64_t writtenAt) { return changeCount() == writtenAt; }
    // After a paste: puts these items (what the paste replaced) back, only
    // while the pasteboard still holds what the host wrote for it, so that
    // newer content always wins. `writtenAt`: the change count just after
    // the host's write. False when nothing was put back: someone wrote since,
    // or the host's write never took.
    virtual bool restoreAfterPaste(const std::vector<PasteboardItem>& items, int64_t writtenAt) {
        if (changeCount() != writtenAt) return false;
        return writeItems(items);
    }
    // Puts back what writeForPaste kept beside the pasteboard (X11: PRIMARY,
    // unless someone has selected something since). The pasteboard itself is
    // the caller's to restore.
    virtual void endPaste() {}
    virtual PasteKeys pasteKeys() const { return PasteKeys::systemPaste; }
    // Readies what the pasteboard holds for one paste and says which keys
    // paste it (X11: a text alone goes on PRIMARY too and is pasted with
    // Shift+Insert, which terminals paste PRIMARY with; pictures and files
    // with the system's paste keys). Reads the pasteboard (X11: asks its
    // owner, within one deadline): keep it off the main thread.
    virtual PasteKeys prepareForPaste() { return PasteKeys::systemPaste; }
    // Before the process exits: what a paste still waiting for its read holds
    // goes back to the user, and content the process serves itself is handed
    // to whoever keeps it once the process is gone (X11: the clipboard manager).
    virtual void close() {}
};

}  // namespace tavelo::platform
