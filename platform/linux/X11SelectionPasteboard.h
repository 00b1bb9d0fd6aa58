#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/Clipboard.h"
#include "platform/DiagnosticSink.h"
#include "platform/ProcessRunner.h"
#include "platform/linux/X11SelectionContent.h"
#include "platform/linux/X11SelectionOffer.h"
#include "platform/linux/X11SelectionReader.h"

struct xcb_connection_t;

namespace tavelo::platform {

// The X11 CLIPBOARD selection as the Mac's pasteboard, read and served by the
// host's own X connections (no helper program): X11SelectionReader reads
// every target another client offers, X11SelectionOffer serves what the host
// writes. The change count counts the XFIXES selection-owner events of
// CLIPBOARD on a connection of its own, so reading it asks no owner.
//
// items() gives the Mac's types (text, PNG, JPEG, TIFF, files from
// `text/uri-list`); itemsToKeep() every target with its type and format
// (as one item whose types are targetType() names), which writeItems serves
// back byte for byte. Written items are served as: text UTF8_STRING, TEXT,
// text/plain;charset=utf-8 (and STRING when Latin-1); pictures image/png,
// image/jpeg, image/tiff; files text/uri-list and x-special/gnome-copied-files;
// any other type as a target of its name, and a concealed item also carries
// `x-kde-passwordManagerHint` = `secret`, which clipboard managers honour.
// Writing no item leaves CLIPBOARD without an owner.
//
// A text written for a paste is served as CLIPBOARD and as PRIMARY, pasted
// with Shift+Insert: toolkits paste CLIPBOARD on it (GTK, Qt, Tk) and
// terminals PRIMARY, and the reads of the focused client are counted. Each
// selection keeps the text on its own: a client that takes one of them ends
// the paste there alone, and the paste is still served while either
// selection holds it (pasteStillServed).
// What CLIPBOARD and PRIMARY held is read whole first, off the main thread
// and within one deadline for both, counted from when the read gets the
// reader (keepForPaste); when either cannot be read whole by then the paste
// is refused (logged), so the text is typed instead and the user's owners
// keep their selections. While the host itself owns a selection, what it
// serves is taken from memory, never read back through X (a paste's text is
// never copied for it: what the user had is taken instead). A clipboard read
// asks only for the targets the Mac's types are made of, within one deadline;
// itemsToKeep and prepareForPaste read CLIPBOARD within one deadline each too
// (the host calls every read off its main thread). While a paste's text is
// served, a clipboard read gets what the user had.
//
// The user's content goes back (restoreAfterPaste, endPaste, close) only
// while the host still owns the selection with the text it took it with for
// the paste (X11SelectionOffer::replaceIfServing, the one place that
// decides): a selection another client has taken since, or a write that
// never took, keeps what it has (logged).
//
// pasteReads counts the reads of the last pasted text by the focused process
// (X11SelectionOffer): only they bring the user's content back.
// pasteKeysHandled counts them and each paste passed over: the client that
// has the keyboard focus answered a _NET_WM_PING sent to its top-level once
// the keys had gone (0.1 s after the write, which the keys follow at once),
// which reaches it behind them, so a client busy with earlier keys answers
// only after it has read them, and then asked for nothing
// pasteDeclineSeconds after. A client that answers no ping (Tk, xterm, a plain
// Xlib window) gives no such sign: keyboard work behind its paste waits for
// its read or the host's limit.
//
// Locks: pasteLock_ may be held while countLock_ is taken, never the reverse.
// No lock is held while a selection is read (reads wait on other clients);
// countLock_ is held for round trips on the pasteboard's own connection only.
class X11SelectionPasteboard final : public Clipboard {
public:
    struct Options {
        // How long an owner may take to answer all of one read: the snapshot
        // before a paste (CLIPBOARD and PRIMARY together), a clipboard read,
        // the look at CLIPBOARD before a paste of it.
        double timeoutSeconds = 3.0;
        // Largest content kept of one selection.
        size_t maximumReadBytes = x11SelectionKeptBytes;
        // How long close() waits for a clipboard manager to take CLIPBOARD.
        double handOverSeconds = 3.0;
        // A paste whose focused client has handled the paste keys (it
        // answered a _NET_WM_PING sent after them) and asked for nothing
        // this long after is settled as not taken.
        double pasteDeclineSeconds = 1.0;
    };

    // Empty when the display does not open or has no XFIXES. `runner` is not
    // used: selections are read and served without helper programs.
    static std::shared_ptr<X11SelectionPasteboard> open(const std::string& displayName, std::shared_ptr<ProcessRunner> runner,
                                                 Options options, std::shared_ptr<DiagnosticSink> diagnostics = nullptr);
    ~X11SelectionPasteboard() override;
    X11SelectionPasteboard(const X11SelectionPasteboard&) = delete;
    X11SelectionPasteboard& operator=(const X11SelectionPasteboard&) = delete;

    bool replaceWithText(const std::string& text) override;
    int64_t changeCount() override;
    std::vector<PasteboardItem> items() override;
    std::optional<std::vector<PasteboardItem>> itemsToKeep() override;
    std::optional<std::vector<PasteboardItem>> keepForPaste(bool withItems) override;
    bool writeItems(const std::vector<PasteboardItem>& items) override;
    bool writeForPaste(std::vector<PasteboardItem> items) override;
    std::optional<uint64_t> pasteReads() override;
    bool pasteStillServed(int64_t writtenAt) override;
    std::optional<uint64_t> pasteKeysHandled() override;
    bool restoreAfterPaste(const std::vector<PasteboardItem>& items, int64_t writtenAt) override;
    void endPaste() override;
    PasteKeys pasteKeys() const override;
    PasteKeys prepareForPaste() override;
    void close() override;

    // The X target a pasteboard type is written and read as; empty for types X has no target for.
    static std::string targetFor(const std::string& pasteboardType);
    // The pasteboard type itemsToKeep() gives a kept target under, at its position among the owner's targets.
    static std::string targetType(const X11SelectionTarget& target, size_t position);
    // The target a targetType() name stands for (its data empty); none for other types.
    static std::optional<X11SelectionTarget> fromTargetType(const std::string& type);

private:
    struct ConnectionCloser {
        void operator()(xcb_connection_t* connection) const;
    };
    X11SelectionPasteboard(std::unique_ptr<xcb_connection_t, ConnectionCloser> connection, uint32_t clipboardAtom,
                    uint8_t xfixesEvent, Options options, std::shared_ptr<DiagnosticSink> diagnostics,
                    std::unique_ptr<X11SelectionOffer> offer, std::unique_ptr<X11SelectionReader> reader);

    static std::vector<PasteboardItem> asKeptItems(X11SelectionContent content);
    void log(const std::string& message);
    void logOnce(bool& logged, const std::string& message);
    // With countLock_ held.
    void countEvents();
    // With countLock_ held: the look at whether the focused client has passed
    // over the paste; true when it has just now.
    bool watchPaste();
    uint64_t passedOverCount();
    // With countLock_ held: the watch ends (and the root's events are no longer listened to).
    void endWatch();
    // The focused window or its nearest ancestor that answers _NET_WM_PING; 0 when none.
    uint32_t pingWindow();
    // Waits (bounded by the time-out) until the change count passes `before`.
    void awaitChangeAfter(int64_t before);
    // Serves these items as CLIPBOARD; false when none of them is something X can hold.
    bool serveItems(const std::vector<PasteboardItem>& items);
    // The targets these items are served as (empty: none X can hold).
    static X11SelectionContent contentOf(const std::vector<PasteboardItem>& items);
    // What a selection holds: from memory when the host owns it, else read
    // in `turn` (none when not answered in time; `whole` false when a target
    // was left out). While a paste's text is served there, what the user had.
    std::optional<X11SelectionContent> contentOfSelection(X11SelectionReader::Turn& turn, const std::string& selection,
                                                          const std::vector<std::string>* wanted, bool* whole);

    std::unique_ptr<xcb_connection_t, ConnectionCloser> connection_;
    const uint32_t clipboardAtom_;
    const uint8_t xfixesEvent_;
    const Options options_;
    const std::shared_ptr<DiagnosticSink> diagnostics_;

    std::mutex countLock_;
    int64_t changeCount_ = 0;
    // Guarded by countLock_: the paste being watched for a pass-over.
    struct PasteWatch {
        std::chrono::steady_clock::time_point written;
        uint64_t requestsBefore = 0;
        uint32_t stamp = 0;  // of the ping sent; 0 = none yet
        std::optional<std::chrono::steady_clock::time_point> answered;
    };
    std::optional<PasteWatch> watch_;
    uint32_t pingStamp_ = 0;
    uint64_t passedOver_ = 0;
    uint32_t root_ = 0, protocolsAtom_ = 0, pingAtom_ = 0;

    const std::unique_ptr<X11SelectionOffer> offer_;
    const std::unique_ptr<X11SelectionReader> reader_;
    std::mutex pasteLock_;
    // Guarded by pasteLock_: the last CLIPBOARD read whole and the change count it was read at.
    std::optional<X11SelectionContent> lastKept_;
    int64_t lastKeptCount_ = -1;
    // While a paste's text is served: what CLIPBOARD and PRIMARY held before.
    std::optional<X11SelectionContent> keptClipboard_;
    std::optional<X11SelectionContent> keptPrimary_;
    // What keepForPaste read of PRIMARY for the paste that follows.
    std::optional<X11SelectionContent> keptBeside_;
    // The offer's numbers of the paste's text on CLIPBOARD and PRIMARY (0: none).
    uint64_t pasteClipboardSerial_ = 0;
    uint64_t pastePrimarySerial_ = 0;
    bool loggedUnreadable_ = false;
    bool loggedUnread_ = false;
    bool loggedPassedOver_ = false;
};

}  // namespace tavelo::platform
