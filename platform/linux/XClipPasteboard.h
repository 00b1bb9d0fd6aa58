#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/Clipboard.h"
#include "platform/DiagnosticSink.h"
#include "platform/ProcessRunner.h"
#include "platform/linux/X11SelectionOffer.h"

struct xcb_connection_t;

namespace tavelo::platform {

// The X11 CLIPBOARD selection as the Mac's pasteboard. Content goes in and out
// through `xclip` (found in fixed system folders, started with an argument
// vector, time-bounded and killed at its time-out). The change count counts
// the XFIXES selection-owner events of CLIPBOARD on a connection of its own,
// so reading it starts no process. Files are offered as `text/uri-list`.
//
// xclip serves one type at a time: of items with several types one is written,
// text first, then PNG, JPEG, TIFF, files. Types only the Mac knows (the
// transient markers of clipboard managers) are not written. Writing no item
// leaves CLIPBOARD without an owner.
//
// A text written for a paste is served by the host itself (X11SelectionOffer)
// as CLIPBOARD and as PRIMARY, pasted with Shift+Insert: toolkits paste
// CLIPBOARD (GTK, Qt) or PRIMARY (Tk) on it and terminals PRIMARY, and the
// reads of the focused client are counted. The PRIMARY text the user had is
// kept and put back by endPaste through xclip. Thread-safe.
class XClipPasteboard final : public Clipboard {
public:
    struct Options {
        std::vector<std::filesystem::path> toolFolders = {"/usr/bin", "/bin", "/usr/local/bin"};
        double timeoutSeconds = 3.0;
        // Largest content read from the selection.
        size_t maximumReadBytes = 128u << 20;
    };

    // Empty when the display does not open or has no XFIXES.
    static std::shared_ptr<XClipPasteboard> open(const std::string& displayName, std::shared_ptr<ProcessRunner> runner,
                                                 Options options, std::shared_ptr<DiagnosticSink> diagnostics = nullptr);
    ~XClipPasteboard() override;
    XClipPasteboard(const XClipPasteboard&) = delete;
    XClipPasteboard& operator=(const XClipPasteboard&) = delete;

    bool replaceWithText(const std::string& text) override;
    int64_t changeCount() override;
    std::vector<PasteboardItem> items() override;
    bool writeItems(const std::vector<PasteboardItem>& items) override;
    bool writeForPaste(const std::vector<PasteboardItem>& items) override;
    std::optional<uint64_t> pasteReads() override;
    void endPaste() override;
    PasteKeys pasteKeys() const override;

    // The X target a pasteboard type is written and read as; empty for types X has no target for.
    static std::string targetFor(const std::string& pasteboardType);
    // The argument vector of one xclip run (after the program).
    static std::vector<std::string> readArguments(const std::string& target, const char* selection = "clipboard");
    static std::vector<std::string> writeArguments(const std::string& target, const char* selection = "clipboard");

private:
    struct ConnectionCloser {
        void operator()(xcb_connection_t* connection) const;
    };
    XClipPasteboard(std::unique_ptr<xcb_connection_t, ConnectionCloser> connection, uint32_t clipboardAtom,
                    uint8_t xfixesEvent, std::string displayName, std::shared_ptr<ProcessRunner> runner,
                    Options options, std::shared_ptr<DiagnosticSink> diagnostics,
                    std::unique_ptr<X11SelectionOffer> offer);

    std::optional<std::filesystem::path> tool() const;
    std::optional<std::string> read(const std::filesystem::path& xclip, const std::string& target,
                                    const char* selection = "clipboard");
    // Runs one xclip that takes a selection with this data; true when it did.
    bool write(const std::filesystem::path& xclip, const std::string& target, const std::string& data,
               const char* selection);
    void log(const std::string& message);
    // With countLock_ held.
    void countEvents();
    // Waits (bounded by the time-out) until the change count passes `before`.
    void awaitChangeAfter(int64_t before);

    std::unique_ptr<xcb_connection_t, ConnectionCloser> connection_;
    const uint32_t clipboardAtom_;
    const uint8_t xfixesEvent_;
    const std::string displayName_;
    const std::shared_ptr<ProcessRunner> runner_;
    const Options options_;
    const std::shared_ptr<DiagnosticSink> diagnostics_;

    std::mutex countLock_;
    int64_t changeCount_ = 0;
    std::mutex toolLock_;  // one xclip at a time

    const std::unique_ptr<X11SelectionOffer> offer_;
    std::mutex pasteLock_;
    // The user's PRIMARY text while a paste's text is offered there (none: PRIMARY had no text).
    std::optional<std::string> keptPrimary_;
};

}  // namespace tavelo::platform
