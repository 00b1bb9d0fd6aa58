/*
 * Reads and writes the X selections by running xclip, while an XCB connection of its own counts
 * through XFIXES how often CLIPBOARD changes owner. A write notes the count, hands over the data
 * and waits for the count to move, so that the change is normally counted by the time it returns.
 * A single text to be pasted can instead be served by offer_, in which case the user's PRIMARY
 * text is kept until endPaste puts it back. pasteLock_ covers that kept text, toolLock_ the runs
 * of xclip, and countLock_ the event queue and the count; where they nest they are taken in this
 * order, and keeping to it avoids a deadlock.
 */
#include "platform/linux/XClipPasteboard.h"

#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace tavelo::platform {

namespace {

constexpr const char* kCategory = "clipboard";

// XCB allocates replies with malloc and leaves them to the caller, so they need free and not
// delete.
template <typename T>
struct FreeReply {
    void operator()(T* reply) const { std::free(reply); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeReply<T>>;

struct TypeTarget {
    const char* type;
    const char* target;
};

// Written in this order of preference; read in the same order.
constexpr std::array<TypeTarget, 5> kTargets = {{
    {PasteboardType::string, "UTF8_STRING"},
    {PasteboardType::png, "image/png"},
    {"public.jpeg", "image/jpeg"},
    {PasteboardType::tiff, "image/tiff"},
    {PasteboardType::fileURL, "text/uri-list"},
}};

std::string asText(const std::vector<uint8_t>& data) { return std::string(data.begin(), data.end()); }

// Accepts LF and CRLF and drops empty lines: "a\r\n\r\nb" gives a and b. Callers count on no line
// being empty.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        // A last line without a line break runs to the end of the text; start then lies past the
        // end and the loop stops.
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) out.push_back(line);
        start = end + 1;
    }
    return out;
}

}  // namespace

// xcb_connect returns an object that has to be disconnected even when connecting failed, so this
// runs on the error paths of open as well.
void XClipPasteboard::ConnectionCloser::operator()(xcb_connection_t* connection) const {
    xcb_disconnect(connection);
}

// Empty when X has no counterpart in the table.
std::string XClipPasteboard::targetFor(const std::string& pasteboardType) {
    for (const auto& row : kTargets) {
        if (pasteboardType == row.type) return row.target;
    }
    return {};
}

std::vector<std::string> XClipPasteboard::readArguments(const std::string& target, const char* selection) {
    return {"-selection", selection, "-out", "-target", target};
}

std::vector<std::string> XClipPasteboard::writeArguments(const std::string& target, const char* selection) {
    return {"-selection", selection, "-in", "-target", target};
}

// Gives null when the display, XFIXES, the atom or a screen is missing. Early returns need no
// cleanup, as the connection and the replies are owned from the moment they arrive.
std::shared_ptr<XClipPasteboard> XClipPasteboard::open(const std::string& displayName,
                                                       std::shared_ptr<ProcessRunner> runner, Options options,
                                                       std::shared_ptr<DiagnosticSink> diagnostics) {
    std::unique_ptr<xcb_connection_t, ConnectionCloser> connection(
        xcb_connect(displayName.empty() ? nullptr : displayName.c_str(), nullptr));
    if (!connection || xcb_connection_has_error(connection.get())) {
        if (diagnostics) diagnostics->record(kCategory, "no X display for the pasteboard");
        return nullptr;
    }
    auto* c = connection.get();
    // This reply belongs to the connection's cache and must not be freed, so it stays a plain
    // pointer, unlike the replies below.
    const xcb_query_extension_reply_t* extension = xcb_get_extension_data(c, &xcb_xfixes_id);
    if (!extension || !extension->present) {
        if (diagnostics) diagnostics->record(kCategory, "the X display has no XFIXES; the pasteboard is off");
        return nullptr;
    }
    // XFIXES expects a client to announce its version before it uses other requests of the
    // extension, so this comes ahead of the selection request.
    Reply<xcb_xfixes_query_version_reply_t> version(
        xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 5, 0), nullptr));
    if (!version) return nullptr;
    static constexpr char name[] = "CLIPBOARD";
    // sizeof counts the closing zero, so 10 - 1 = 9 letters are sent. The 0 before it asks the
    // server to create the atom if nobody has yet.
    Reply<xcb_intern_atom_reply_t> atom(
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, sizeof name - 1, name), nullptr));
    const xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(c));
    if (!atom || screens.rem == 0) return nullptr;
    // Besides a new owner, the loss of one is watched, through its window or its client going
    // away, so a clipboard that becomes empty counts as a change too. The root window only serves
    // as the address for the events.
    xcb_xfixes_select_selection_input(c, screens.data->root, atom->atom,
                                      XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER |
                                          XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY |
                                          XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE);
    // Nothing waits for a reply here, so without the flush the request could sit in the buffer
    // while changes go uncounted.
    xcb_flush(c);
    const uint32_t clipboard = atom->atom;
    const uint8_t eventBase = extension->first_event;
    // Doing without the offer is no failure: writeForPaste then goes through xclip, and pasteKeys
    // names the other keys.
    auto offer = X11SelectionOffer::open(displayName);
    if (!offer && diagnostics) diagnostics->record(kCategory, "texts are pasted without being served by the host");
    return std::shared_ptr<XClipPasteboard>(new XClipPasteboard(std::move(connection), clipboard, eventBase,
                                                                displayName, std::move(runner), std::move(options),
                                                                std::move(diagnostics), std::move(offer)));
}

XClipPasteboard::XClipPasteboard(std::unique_ptr<xcb_connection_t, ConnectionCloser> connection,
                                 uint32_t clipboardAtom, uint8_t xfixesEvent, std::string displayName,
                                 std::shared_ptr<ProcessRunner> runner, Options options,
                                 std::shared_ptr<DiagnosticSink> diagnostics,
                                 std::unique_ptr<X11SelectionOffer> offer)
    : connection_(std::move(connection)),
      clipboardAtom_(clipboardAtom),
      xfixesEvent_(xfixesEvent),
      displayName_(std::move(displayName)),
      runner_(std::move(runner)),
      options_(std::move(options)),
      diagnostics_(std::move(diagnostics)),
      offer_(std::move(offer)) {}

XClipPasteboard::~XClipPasteboard() = default;

void XClipPasteboard::log(const std::string& message) {
    if (diagnostics_) diagnostics_->record(kCategory, message);
}

// The caller holds countLock_. The queue is emptied without blocking, and events of other kinds
// are freed unread.
void XClipPasteboard::countEvents() {
    while (xcb_generic_event_t* event = xcb_poll_for_event(connection_.get())) {
        // The mask removes the top bit, which marks events sent by another client. XFIXES events
        // are numbered from a base the server assigns, hence the sum.
        if ((event->response_type & 0x7F) == xfixesEvent_ + XCB_XFIXES_SELECTION_NOTIFY) {
            const auto* notify = reinterpret_cast<const xcb_xfixes_selection_notify_event_t*>(event);
            if (notify->selection == clipboardAtom_) ++changeCount_;
        }
        std::free(event);
    }
}

// With a broken connection the last known count is returned, which to a caller looks like no
// change.
int64_t XClipPasteboard::changeCount() {
    std::lock_guard guard(countLock_);
    auto* c = connection_.get();
    if (xcb_connection_has_error(c)) return changeCount_;
    // A round trip: every owner change the server made before now is then in
    // the event queue.
    Reply<xcb_get_input_focus_reply_t> sync(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    countEvents();
    return changeCount_;
}

// The count passed in has to be taken before the write; taken afterwards it could already include
// the change, and the wait would last the whole time-out. Running out of time is not reported.
void XClipPasteboard::awaitChangeAfter(int64_t before) {
    // xclip takes the selection in the background copy it leaves behind, which
    // may reach the server a moment after the tool ended.
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(options_.timeoutSeconds));
    while (changeCount() == before) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) return;
        pollfd p{xcb_get_file_descriptor(connection_.get()), POLLIN, 0};
        // Waits 100 ms at most, or less near the deadline: with 30 ms left it waits 30. The cap
        // matters because changeCount on another thread may already have read the event off the
        // socket, and poll would then not wake for it. An interrupting signal just leads to
        // another round.
        if (::poll(&p, 1, static_cast<int>(std::min<long long>(left, 100))) < 0 && errno != EINTR) return;
    }
}

// Looked up on each use, so an xclip installed or removed meanwhile is noticed. The first folder
// that has it wins.
std::optional<std::filesystem::path> XClipPasteboard::tool() const {
    for (const auto& folder : options_.toolFolders) {
        const auto candidate = folder / "xclip";
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return std::nullopt;
}

// No value means that the run failed or timed out; an empty string is a successful read of
// nothing.
std::optional<std::string> XClipPasteboard::read(const std::filesystem::path& xclip, const std::string& target,
                                                 const char* selection) {
    ProcessRequest request;
    request.program = xclip;
    request.arguments = readArguments(target, selection);
    // Names the display explicitly so that xclip works on the one this connection watches,
    // whatever the environment says.
    request.arguments.insert(request.arguments.begin(), {"-display", displayName_});
    request.timeoutSeconds = options_.timeoutSeconds;
    request.maximumOutputBytes = options_.maximumReadBytes;
    const ProcessOutcome outcome = runner_->run(request);
    if (outcome.status == ProcessOutcome::Status::timedOut) log("xclip ran longer than its time-out reading " + target);
    if (outcome.status != ProcessOutcome::Status::exited || outcome.exitCode != 0) return std::nullopt;
    return outcome.output;
}

// Asks for the list of targets first and then fetches each known one in a run of its own.
// toolLock_ is held throughout, so no write by this object falls in between, but another program
// can still take the selection; a target that then fails is left out.
std::vector<PasteboardItem> XClipPasteboard::items() {
    const auto xclip = tool();
    if (!xclip) return {};
    std::lock_guard guard(toolLock_);
    const auto targets = read(*xclip, "TARGETS");
    if (!targets) return {};
    const std::vector<std::string> offered = lines(*targets);
    auto offers = [&](const std::string& target) {
        for (const auto& name : offered) {
            if (name == target) return true;
        }
        return false;
    };
    PasteboardItem item;
    std::vector<PasteboardItem> files;
    for (const auto& row : kTargets) {
        bool present = offers(row.target);
        if (!present && row.type == std::string(PasteboardType::string)) present = offers("STRING") || offers("TEXT");
        if (!present) continue;
        auto data = read(*xclip, row.target);
        if (!data) continue;
        if (row.type == std::string(PasteboardType::fileURL)) {
            // Each address becomes an item of its own, while the other types share one item.
            // front() is valid because lines leaves out empty lines.
            for (const auto& url : lines(*data)) {
                if (url.front() == '#') continue;  // a comment line of the list
                files.push_back({{PasteboardType::fileURL, std::vector<uint8_t>(url.begin(), url.end())}});
            }
            continue;
        }
        item[row.type] = std::vector<uint8_t>(data->begin(), data->end());
    }
    // Files win over everything else: when text or an image was offered beside them, it is
    // dropped.
    if (!files.empty()) return files;
    if (item.empty()) return {};
    return {item};
}

// Picks the first row of kTargets that the items can fill. An item with text and a PNG is written
// as text alone. Addresses are gathered from all items, the other types from the first item only.
bool XClipPasteboard::writeItems(const std::vector<PasteboardItem>& items) {
    // The one type xclip serves: text first.
    std::string target;
    std::string data;
    for (const auto& row : kTargets) {
        if (!items.empty() && row.type == std::string(PasteboardType::fileURL)) {
            std::string list;
            for (const auto& item : items) {
                // A text/uri-list ends its lines with CRLF, so two files give two terminated
                // lines.
                if (auto url = item.find(row.type); url != item.end()) list += asText(url->second) + "\r\n";
            }
            if (!list.empty()) {
                target = row.target;
                data = std::move(list);
                break;
            }
            continue;
        }
        if (items.empty()) break;
        if (auto found = items.front().find(row.type); found != items.front().end()) {
            target = row.target;
            data = asText(found->second);
            break;
        }
    }
    if (target.empty()) {
        if (!items.empty()) return false;  // nothing X can hold
        // No item: CLIPBOARD loses its owner.
        {
            std::lock_guard guard(countLock_);
            xcb_set_selection_owner(connection_.get(), XCB_NONE, clipboardAtom_, XCB_CURRENT_TIME);
            xcb_flush(connection_.get());
        }
        // The request has no reply, so only a lost connection shows up as a failure.
        return !xcb_connection_has_error(connection_.get());
    }
    const auto xclip = tool();
    if (!xclip) return false;
    std::lock_guard guard(toolLock_);
    // Read before xclip starts, as awaitChangeAfter requires. countLock_ is taken inside while
    // toolLock_ is held.
    const int64_t before = changeCount();
    const bool written = write(*xclip, target, data, "clipboard");
    if (written) awaitChangeAfter(before);
    // Tells whether xclip accepted the data. It stays true if the owner change was not seen in
    // time.
    return written;
}

bool XClipPasteboard::write(const std::filesystem::path& xclip, const std::string& target, const std::string& data,
                            const char* selection) {
    ProcessRequest request;
    request.program = xclip;
    request.arguments = writeArguments(target, selection);
    request.arguments.insert(request.arguments.begin(), {"-display", displayName_});
    request.timeoutSeconds = options_.timeoutSeconds;
    request.standardInput = data;
    const ProcessOutcome outcome = runner_->run(request);
    if (outcome.status == ProcessOutcome::Status::timedOut) log("xclip ran longer than its time-out writing " + target);
    // The byte count is checked as well, because xclip could exit normally after taking only part
    // of the data and would then serve a cut text.
    return outcome.status == ProcessOutcome::Status::exited && outcome.exitCode == 0 &&
           outcome.inputBytesWritten == data.size();
}

// Anything but a single item with a text goes to writeItems. For such an item only the text is
// offered, and other types in it are ignored.
bool XClipPasteboard::writeForPaste(const std::vector<PasteboardItem>& items) {
    // Only a text is served by the host.
    if (!offer_ || items.size() != 1) return writeItems(items);
    const auto text = items.front().find(PasteboardType::string);
    if (text == items.front().end()) return writeItems(items);
    std::lock_guard paste(pasteLock_);
    // While an earlier paste's text is still offered, what the user had is already kept.
    if (!offer_->ownsPrimary()) {
        // Cleared first, so that a missing xclip or a failed read leaves nothing kept rather than
        // the text of an earlier paste.
        keptPrimary_.reset();
        if (const auto xclip = tool()) {
            std::lock_guard guard(toolLock_);
            keptPrimary_ = read(*xclip, "UTF8_STRING", "primary");
            // Owners that know only the older Latin-1 target still get their text kept.
            if (!keptPrimary_) keptPrimary_ = read(*xclip, "STRING", "primary");
        }
    }
    const int64_t before = changeCount();
    if (!offer_->offer(asText(text->second))) return false;
    awaitChangeAfter(before);
    return true;
}

// No value means that reads cannot be counted here, which differs from a count of 0, a text nobody
// has read yet.
std::optional<uint64_t> XClipPasteboard::pasteReads() {
    if (!offer_) return std::nullopt;
    return offer_->reads();
}

// Restores PRIMARY only; CLIPBOARD is left as it is.
void XClipPasteboard::endPaste() {
    if (!offer_) return;
    std::lock_guard paste(pasteLock_);
    // Someone who selected something since keeps it.
    if (!offer_->ownsPrimary()) return;
    // Moving out of an optional leaves it engaged with an emptied string, so it is reset as well;
    // otherwise it would still look like kept text.
    const std::optional<std::string> kept = std::move(keptPrimary_);
    keptPrimary_.reset();
    const auto xclip = tool();
    if (kept && xclip) {
        std::lock_guard guard(toolLock_);
        // Once this succeeds xclip owns PRIMARY and nothing remains to be done. With no kept text,
        // no tool or a failed write, the selection is left without an owner below, so the pasted
        // text does not linger there.
        if (write(*xclip, "UTF8_STRING", *kept, "primary")) return;
    }
    std::lock_guard guard(countLock_);
    xcb_set_selection_owner(connection_.get(), XCB_NONE, XCB_ATOM_PRIMARY, XCB_CURRENT_TIME);
    xcb_flush(connection_.get());
}

PasteKeys XClipPasteboard::pasteKeys() const { return offer_ ? PasteKeys::shiftInsert : PasteKeys::systemPaste; }

// Goes through xclip and not through the offer. An empty text is still written as a text; only an
// empty list of items clears the clipboard.
bool XClipPasteboard::replaceWithText(const std::string& text) {
    return writeItems({{{PasteboardType::string, std::vector<uint8_t>(text.begin(), text.end())}}});
}

}  // namespace tavelo::platform
