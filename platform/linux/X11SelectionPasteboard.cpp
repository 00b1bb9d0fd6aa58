/*
 * Exchanges Mac-style pasteboard items with the X selections CLIPBOARD and PRIMARY, and lends both
 * to a paste's text before the user's content goes back. One connection here hears owner changes;
 * offer_ serves what the host owns and reader_ asks other owners. A paste runs through
 * keepForPaste, writeForPaste, pasteKeysHandled, restoreAfterPaste for CLIPBOARD and endPaste for
 * PRIMARY. Kept contents and serials lie under pasteLock_, the change count and ping watch under
 * countLock_. Where they nest, the reader's turn comes first, then pasteLock_, then countLock_;
 * another order can deadlock.
 */
#include "platform/linux/X11SelectionPasteboard.h"

#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "platform/linux/XcbReply.h"

namespace tavelo::platform {

namespace {

constexpr const char* kCategory = "clipboard";
// Marks a pasteboard type that carries a whole X target in its name. targetType writes it and
// fromTargetType looks for it, so both must agree on it and on the newline as separator.
constexpr const char* kKeptPrefix = "x11-target\n";
// An item with this type also gets the password manager hint below when it is served.
constexpr const char* kConcealedType = "org.nspasteboard.ConcealedType";
// The hint that makes clipboard managers (Klipper, CopyQ and others) keep no history of an item.
constexpr const char* kPasswordManagerHint = "x-kde-passwordManagerHint";

struct TypeTarget {
    const char* type;
    const char* target;
};

// The Mac's types and their X targets, in order of preference for reading.
constexpr std::array<TypeTarget, 5> kTargets = {{
    {PasteboardType::string, "UTF8_STRING"},
    {PasteboardType::png, "image/png"},
    {"public.jpeg", "image/jpeg"},
    {PasteboardType::tiff, "image/tiff"},
    {PasteboardType::fileURL, "text/uri-list"},
}};

// Goes by length, so zero bytes inside the data survive the conversion in both directions.
std::string asText(const std::vector<uint8_t>& data) { return std::string(data.begin(), data.end()); }
std::vector<uint8_t> asBytes(const std::string& text) { return {text.begin(), text.end()}; }

// Splits at LF, drops one CR before it and leaves out empty lines: "a\r\n\r\nb" gives "a" and "b".
// items() relies on no line being empty when it looks at the first character.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) out.push_back(line);
        start = end + 1;
    }
    return out;
}

// STRING holds Latin-1, where a byte is the code point itself. Bytes from 0x80 up become two UTF-8
// bytes: 0xE9 gives 0xC0 | 3 = 0xC3 and 0x80 | 0x29 = 0xA9.
std::string latin1ToUtf8(const std::vector<uint8_t>& data) {
    std::string out;
    for (const uint8_t byte : data) {
        if (byte < 0x80) {
            out += static_cast<char>(byte);
        } else {
            out += static_cast<char>(0xC0 | (byte >> 6));
            out += static_cast<char>(0x80 | (byte & 0x3F));
        }
    }
    return out;
}

// The pointer leads into content and holds only until that vector changes or goes away. Where a
// target is listed twice, the first one counts.
const X11SelectionTarget* find(const X11SelectionContent& content, const std::string& target) {
    for (const auto& entry : content) {
        if (entry.target == target) return &entry;
    }
    return nullptr;
}

// The prefix test also takes text/plain with parameters, such as "text/plain;charset=utf-8".
bool isTextTarget(const std::string& target) {
    return target == "UTF8_STRING" || target == "STRING" || target == "TEXT" || target == "COMPOUND_TEXT" ||
           target.rfind("text/plain", 0) == 0;
}

}  // namespace

void X11SelectionPasteboard::ConnectionCloser::operator()(xcb_connection_t* connection) const {
    // xcb_connect gives an object back even when it fails, and that one must be disconnected as
    // well; the early returns in open leave this to the unique_ptr.
    xcb_disconnect(connection);
}

// An empty result means that the type has no row in kTargets. contentOf and writeForPaste take
// that as the sign of a type to be served under its own name.
std::string X11SelectionPasteboard::targetFor(const std::string& pasteboardType) {
    for (const auto& row : kTargets) {
        if (pasteboardType == row.type) return row.target;
    }
    return {};
}

// Packs a target into a type name that fromTargetType can take apart again. Position 0 of a
// UTF8_STRING target with format 8 gives the fields "x11-target", "000000", "UTF8_STRING",
// "UTF8_STRING" and "8", parted by newlines.
std::string X11SelectionPasteboard::targetType(const X11SelectionTarget& target, size_t position) {
    // The position first, zero-padded: an item's types in order are the targets in the owner's order.
    std::string number = std::to_string(position);
    // Without the zeros "10" would sort before "9" as text; "000009" and "000010" keep their
    // order. A number of six digits or more is left as it is.
    number.insert(0, number.size() < 6 ? 6 - number.size() : 0, '0');
    return kKeptPrefix + number + "\n" + target.target + "\n" + target.type + "\n" + std::to_string(target.format);
}

// The inverse of targetType, except that the position is dropped and the data stays empty for the
// caller to fill in. A name that lacks a field or the prefix gives nullopt, so ordinary types pass
// through unharmed.
std::optional<X11SelectionTarget> X11SelectionPasteboard::fromTargetType(const std::string& type) {
    const std::string prefix = kKeptPrefix;
    if (type.rfind(prefix, 0) != 0) return std::nullopt;
    const size_t positionEnd = type.find('\n', prefix.size());
    if (positionEnd == std::string::npos) return std::nullopt;
    const size_t targetEnd = type.find('\n', positionEnd + 1);
    if (targetEnd == std::string::npos) return std::nullopt;
    const size_t typeEnd = type.find('\n', targetEnd + 1);
    if (typeEnd == std::string::npos) return std::nullopt;
    const std::string format = type.substr(typeEnd + 1);
    // The three formats X allows for a property. The check also keeps std::stoi below from
    // throwing on other text.
    if (format != "8" && format != "16" && format != "32") return std::nullopt;
    return X11SelectionTarget{type.substr(positionEnd + 1, targetEnd - positionEnd - 1),
                              type.substr(targetEnd + 1, typeEnd - targetEnd - 1),
                              static_cast<uint8_t>(std::stoi(format)),
                              {}};
}

// Builds the pasteboard or returns null, and the connection closes itself on each early return.
// The offer and the reader are opened separately by display name; the connection made here is kept
// for owner changes and pings.
std::shared_ptr<X11SelectionPasteboard> X11SelectionPasteboard::open(const std::string& displayName,
                                                       std::shared_ptr<ProcessRunner> /*runner*/, Options options,
                                                       std::shared_ptr<DiagnosticSink> diagnostics) {
    std::unique_ptr<xcb_connection_t, ConnectionCloser> connection(
        xcb_connect(displayName.empty() ? nullptr : displayName.c_str(), nullptr));
    if (!connection || xcb_connection_has_error(connection.get())) {
        if (diagnostics) diagnostics->record(kCategory, "no X display for the pasteboard");
        return nullptr;
    }
    auto* c = connection.get();
    // This reply belongs to the connection's cache and must not be freed, unlike the replies held
    // in xcb::Reply.
    const xcb_query_extension_reply_t* extension = xcb_get_extension_data(c, &xcb_xfixes_id);
    if (!extension || !extension->present) {
        if (diagnostics) diagnostics->record(kCategory, "the X display has no XFIXES; the pasteboard is off");
        return nullptr;
    }
    // XFIXES wants the version settled before its other requests, so this comes ahead of the
    // selection subscription.
    xcb::Reply<xcb_xfixes_query_version_reply_t> version(
        xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 5, 0), nullptr));
    if (!version) return nullptr;
    static constexpr char name[] = "CLIPBOARD";
    xcb::Reply<xcb_intern_atom_reply_t> atom(
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, sizeof name - 1, name), nullptr));
    const xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(c));
    // The constructor takes the root window of the first screen without looking again, so a
    // display with no screen has to end here.
    if (!atom || screens.rem == 0) return nullptr;
    // All three ways for a selection to lose or change its owner are asked for: a new owner, a
    // destroyed owner window and a closed client. Otherwise changeCount would miss a clipboard
    // whose owner simply quit.
    xcb_xfixes_select_selection_input(c, screens.data->root, atom->atom,
                                      XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER |
                                          XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY |
                                          XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE);
    xcb_flush(c);
    const uint32_t clipboard = atom->atom;
    const uint8_t eventBase = extension->first_event;
    auto offer = X11SelectionOffer::open(displayName);
    auto reader = X11SelectionReader::open(displayName, options.timeoutSeconds, options.maximumReadBytes);
    if (!offer || !reader) {
        if (diagnostics) diagnostics->record(kCategory, "the X selections do not open; the pasteboard is off");
        return nullptr;
    }
    return std::shared_ptr<X11SelectionPasteboard>(new X11SelectionPasteboard(std::move(connection), clipboard, eventBase,
                                                                std::move(options), std::move(diagnostics),
                                                                std::move(offer), std::move(reader)));
}

// Expects a connection that open has already checked. The two atoms for the ping may end up 0 when
// the server does not answer; pingWindow then finds no window and pastes go on without a ping.
X11SelectionPasteboard::X11SelectionPasteboard(std::unique_ptr<xcb_connection_t, ConnectionCloser> connection,
                                 uint32_t clipboardAtom, uint8_t xfixesEvent, Options options,
                                 std::shared_ptr<DiagnosticSink> diagnostics,
                                 std::unique_ptr<X11SelectionOffer> offer, std::unique_ptr<X11SelectionReader> reader)
    : connection_(std::move(connection)),
      clipboardAtom_(clipboardAtom),
      xfixesEvent_(xfixesEvent),
      options_(std::move(options)),
      diagnostics_(std::move(diagnostics)),
      offer_(std::move(offer)),
      reader_(std::move(reader)) {
    auto* c = connection_.get();
    auto intern = [c](const char* name) -> uint32_t {
        xcb::Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
            c, xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name), xcb::DiscardError()));
        return reply ? reply->atom : 0;
    };
    root_ = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    protocolsAtom_ = intern("WM_PROTOCOLS");
    pingAtom_ = intern("_NET_WM_PING");
}

X11SelectionPasteboard::~X11SelectionPasteboard() {
    // The owner's window goes with the pasteboard: what it holds for the user is handed on first.
    close();
}

void X11SelectionPasteboard::log(const std::string& message) {
    if (diagnostics_) diagnostics_->record(kCategory, message);
}

// The flag is set by the first call and silences the later ones. The flags are members without a
// lock of their own, so callers hold pasteLock_.
void X11SelectionPasteboard::logOnce(bool& logged, const std::string& message) {
    if (std::exchange(logged, true)) return;
    log(message);
}

// Empties the event queue, counting owner changes of CLIPBOARD and noting the answer to a waiting
// ping. Both results are shared state, so the caller holds countLock_.
void X11SelectionPasteboard::countEvents() {
    while (xcb_generic_event_t* event = xcb_poll_for_event(connection_.get())) {
        // The top bit marks events sent by another client. Ping answers come that way, so it has
        // to be masked off before the kinds are compared.
        const uint8_t kind = event->response_type & 0x7F;
        if (kind == xfixesEvent_ + XCB_XFIXES_SELECTION_NOTIFY) {
            const auto* notify = reinterpret_cast<const xcb_xfixes_selection_notify_event_t*>(event);
            if (notify->selection == clipboardAtom_) ++changeCount_;
        } else if (kind == XCB_CLIENT_MESSAGE) {
            const auto* message = reinterpret_cast<const xcb_client_message_event_t*>(event);
            // Just the first answer with the current stamp counts; a late answer to an earlier
            // paste's ping carries another number and is passed by. The time noted is when the
            // answer is seen here, not when the client sent it.
            if (watch_ && watch_->stamp != 0 && !watch_->answered && message->format == 32 &&
                message->type == protocolsAtom_ && message->data.data32[0] == pingAtom_ &&
                message->data.data32[1] == watch_->stamp) {
                watch_->answered = std::chrono::steady_clock::now();
            }
        }
        // xcb hands over events allocated with malloc, so each one is freed here whatever its
        // kind.
        std::free(event);
    }
}

// Looks for a window that can answer a ping, starting at the focused one and climbing through its
// parents, because the focus often lies on a child of the window that carries WM_PROTOCOLS.
// Returns 0 when none is found.
uint32_t X11SelectionPasteboard::pingWindow() {
    auto* c = connection_.get();
    if (protocolsAtom_ == 0 || pingAtom_ == 0) return 0;
    xcb::Reply<xcb_get_input_focus_reply_t> focus(
        xcb_get_input_focus_reply(c, xcb_get_input_focus(c), xcb::DiscardError()));
    if (!focus || focus->focus <= 1) return 0;  // None, PointerRoot
    uint32_t window = focus->focus;
    // The limit of 16 levels bounds the round trips, up to two for each level. A window may vanish
    // on the way; its missing replies just end the search.
    for (int depth = 0; depth < 16 && window != XCB_NONE; ++depth) {
        xcb::Reply<xcb_get_property_reply_t> protocols(xcb_get_property_reply(
            c, xcb_get_property(c, 0, window, protocolsAtom_, XCB_ATOM_ATOM, 0, 64), xcb::DiscardError()));
        if (protocols && protocols->format == 32) {
            const auto* atoms = static_cast<const uint32_t*>(xcb_get_property_value(protocols.get()));
            // The value length is in bytes and an atom takes four: 12 bytes are 3 atoms.
            const int count = xcb_get_property_value_length(protocols.get()) / 4;
            if (std::find(atoms, atoms + count, pingAtom_) != atoms + count) return window;
        }
        xcb::Reply<xcb_query_tree_reply_t> tree(
            xcb_query_tree_reply(c, xcb_query_tree(c, window), xcb::DiscardError()));
        // The climb ends below the root, which is never pinged itself.
        if (!tree || tree->parent == tree->root) return 0;
        window = tree->parent;
    }
    return 0;
}

// Moves the watch on by at most one step for each call and never waits, so it depends on
// pasteKeysHandled being called repeatedly. True comes once, when the client has answered the ping
// but asked for no text. With pasteDeclineSeconds at 0.5, a write at 0 ms may be pinged from 100
// ms; an answer seen at 130 ms makes the calls from 630 ms on return true. The caller holds
// countLock_.
bool X11SelectionPasteboard::watchPaste() {
    if (!watch_) return false;
    if (offer_->focusedRequests() != watch_->requestsBefore) {
        // The client asks: its read counts when it comes.
        endWatch();
        return false;
    }
    const auto now = std::chrono::steady_clock::now();
    if (watch_->stamp == 0) {
        // The paste keys follow the write at once; the ping goes after them.
        if (now - watch_->written < std::chrono::milliseconds(100)) return false;
        const uint32_t window = pingWindow();
        if (window == 0) {
            // No window to ask for a sign a client still behind on its keys
            // could not give: its read or the limit ends the wait.
            endWatch();
            return false;
        }
        // A stamp of 0 means that no ping has gone out yet. A new number for each ping tells its
        // answer from older ones.
        watch_->stamp = ++pingStamp_;
        // Clients answer _NET_WM_PING to the root window's substructure
        // listeners: listened to while a ping waits, so that the root's other
        // events do not pile up meanwhile.
        const uint32_t rootEvents = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
        xcb_change_window_attributes(connection_.get(), root_, XCB_CW_EVENT_MASK, &rootEvents);
        xcb_client_message_event_t ping{};
        ping.response_type = XCB_CLIENT_MESSAGE;
        ping.format = 32;
        ping.window = window;
        ping.type = protocolsAtom_;
        ping.data.data32[0] = pingAtom_;
        ping.data.data32[1] = watch_->stamp;
        // The ping protocol carries the client's window in the third value.
        ping.data.data32[2] = window;
        // With an empty event mask the server delivers the event to the client that created the
        // window.
        xcb_send_event(connection_.get(), 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&ping));
        xcb_flush(connection_.get());
        return false;
    }
    if (!watch_->answered) return false;
    // A client that has handled the keys may still ask for the text a little later, so its answer
    // alone does not count as a refusal.
    if (now - *watch_->answered < std::chrono::duration<double>(options_.pasteDeclineSeconds)) return false;
    ++passedOver_;
    endWatch();
    return true;
}

void X11SelectionPasteboard::endWatch() {
    // The root's events were asked for together with the ping, so they need turning off only if a
    // stamp was given. The XFIXES subscription is separate and stays. The caller holds countLock_.
    if (watch_ && watch_->stamp != 0) {
        const uint32_t none = XCB_EVENT_MASK_NO_EVENT;
        xcb_change_window_attributes(connection_.get(), root_, XCB_CW_EVENT_MASK, &none);
        xcb_flush(connection_.get());
    }
    watch_.reset();
}

// Takes countLock_, so it must not be called with that lock held. On a broken connection the last
// known count comes back, which looks like no change.
int64_t X11SelectionPasteboard::changeCount() {
    std::lock_guard guard(countLock_);
    auto* c = connection_.get();
    if (xcb_connection_has_error(c)) return changeCount_;
    // A round trip: every owner change the server made before now is then in
    // the event queue.
    xcb::Reply<xcb_get_input_focus_reply_t> sync(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    countEvents();
    return changeCount_;
}

// Returns when the count has moved or timeoutSeconds has run out, without telling the caller
// which. before must be read ahead of the write; read afterwards, it could already include the
// change and the wait would run its full time.
void X11SelectionPasteboard::awaitChangeAfter(int64_t before) {
    // The owner change reaches this connection's event queue a moment after
    // the offer's own connection made it.
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(options_.timeoutSeconds));
    while (changeCount() == before) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) return;
        pollfd p{xcb_get_file_descriptor(connection_.get()), POLLIN, 0};
        // Slices of at most 100 ms, since an event that another call has already pulled off the
        // socket would not wake poll. An interrupted poll goes round again.
        if (::poll(&p, 1, static_cast<int>(std::min<long long>(left, 100))) < 0 && errno != EINTR) return;
    }
}

// Gets a selection from memory where the host owns it and from its owner otherwise. A null wanted
// means all targets; whole tells whether nothing was left out. An empty content is an answer,
// nullopt is none. It may take pasteLock_, so callers must not hold it.
std::optional<X11SelectionContent> X11SelectionPasteboard::contentOfSelection(X11SelectionReader::Turn& turn,
                                                                          const std::string& selection,
                                                                          const std::vector<std::string>* wanted,
                                                                          bool* whole) {
    if (whole) *whole = true;
    if (auto own = offer_->ownContent(selection, wanted)) {
        if (!own->offeredText) return std::move(own->content);
        // A paste's text: the selection is the user's, as kept for the paste
        // (only the wanted targets copied; the text itself never).
        std::lock_guard paste(pasteLock_);
        const auto& kept = selection == "PRIMARY" ? keptPrimary_ : keptClipboard_;
        X11SelectionContent content;
        if (kept) {
            for (const auto& target : *kept) {
                if (!wanted || std::find(wanted->begin(), wanted->end(), target.target) != wanted->end()) {
                    content.push_back(target);
                }
            }
        }
        // With nothing kept this is an empty content and not nullopt, so callers do not take the
        // host itself for an owner that fails to answer.
        return content;
    }
    return reader_->read(turn, selection, wanted, whole);
}

// Turns CLIPBOARD into Mac items: either one item with text and pictures, or one item for each
// file.
std::vector<PasteboardItem> X11SelectionPasteboard::items() {
    // Only the targets the Mac's types are made of are asked for.
    static const std::vector<std::string> wanted = [] {
        std::vector<std::string> out = {"text/plain;charset=utf-8", "STRING"};
        for (const auto& row : kTargets) out.emplace_back(row.target);
        return out;
    }();
    std::optional<X11SelectionContent> content;
    {
        auto turn = reader_->turn();
        content = contentOfSelection(turn, "CLIPBOARD", &wanted, nullptr);
    }
    if (!content) {
        std::lock_guard paste(pasteLock_);
        logOnce(loggedUnread_, "the owner of CLIPBOARD did not answer in time; a clipboard read finds nothing");
    }
    if (!content || content->empty()) return {};
    PasteboardItem item;
    std::vector<PasteboardItem> files;
    // The UTF-8 forms come first; STRING is the last choice because it holds no more than Latin-1.
    if (const auto* text = find(*content, "UTF8_STRING")) {
        item[PasteboardType::string] = text->data;
    } else if (const auto* plain = find(*content, "text/plain;charset=utf-8")) {
        item[PasteboardType::string] = plain->data;
    } else if (const auto* latin = find(*content, "STRING")) {
        item[PasteboardType::string] = asBytes(latin1ToUtf8(latin->data));
    }
    for (const auto& row : kTargets) {
        // Text was settled above. The types are C strings, so one side is made a std::string to
        // compare the characters and not the pointers.
        if (row.type == std::string(PasteboardType::string)) continue;
        const auto* entry = find(*content, row.target);
        if (!entry) continue;
        if (row.type == std::string(PasteboardType::fileURL)) {
            for (const auto& url : lines(asText(entry->data))) {
                if (url.front() == '#') continue;  // a comment line of the list
                files.push_back({{PasteboardType::fileURL, asBytes(url)}});
            }
            continue;
        }
        item[row.type] = entry->data;
    }
    // Files win over everything else on offer: a list with two URLs gives two items, and a text or
    // picture beside it is dropped.
    if (!files.empty()) return files;
    if (item.empty()) return {};
    return {item};
}

// Keeps the targets as they are in a single item, so that contentOf can build the same content
// again. The position in the name makes each key unique: three targets always give three entries,
// and writeItems compares the sizes on that basis.
std::vector<PasteboardItem> X11SelectionPasteboard::asKeptItems(X11SelectionContent content) {
    if (content.empty()) return {};
    PasteboardItem item;
    for (size_t i = 0; i < content.size(); ++i) {
        auto& target = content[i];
        item[targetType(target, i)] = std::move(target.data);
    }
    return {std::move(item)};
}

std::optional<std::vector<PasteboardItem>> X11SelectionPasteboard::itemsToKeep() {
    // Counted before the read. If the owner changes meanwhile, say from 7 to 8, the content is
    // stored with 7, and the later comparisons with changeCount see that it is stale.
    const int64_t count = changeCount();
    bool whole = true;
    std::optional<X11SelectionContent> content;
    {
        auto turn = reader_->turn();
        content = contentOfSelection(turn, "CLIPBOARD", nullptr, &whole);
    }
    {
        std::lock_guard paste(pasteLock_);
        // A content with gaps counts as unreadable: putting it back later would lose what was
        // missing.
        if (content && !whole) {
            log("the content of CLIPBOARD could not be read whole; it is not kept");
            content.reset();
        }
        // An owner that did not answer is not asked again for the paste that follows.
        lastKept_ = content;
        lastKeptCount_ = count;
        if (!content) {
            logOnce(loggedUnreadable_, "the owner of CLIPBOARD did not answer; texts are typed instead of pasted");
        }
    }
    if (!content) return std::nullopt;
    return asKeptItems(std::move(*content));
}

// Reads what the user has so that writeForPaste need not read. PRIMARY is set aside in
// keptBeside_, CLIPBOARD in lastKept_ along with its count. nullopt means that the text is to be
// typed; without withItems an empty list comes back and lastKept_ stays as it was.
std::optional<std::vector<PasteboardItem>> X11SelectionPasteboard::keepForPaste(bool withItems) {
    // One turn at the reader, whose deadline covers both selections.
    auto turn = reader_->turn();
    std::optional<X11SelectionContent> primary;
    // While an earlier paste's text is still served, what the user had there is kept already.
    bool primaryKept = false;
    {
        std::lock_guard paste(pasteLock_);
        primaryKept = keptPrimary_.has_value();
    }
    bool whole = true;
    // Something kept is not enough: if the user has selected anew since the earlier paste, PRIMARY
    // no longer offers that paste's text and has to be read again.
    if (!primaryKept || !offer_->offersTextOn("PRIMARY")) {
        primary = contentOfSelection(turn, "PRIMARY", nullptr, &whole);
        if (!primary || !whole) {
            std::lock_guard paste(pasteLock_);
            keptBeside_.reset();
            if (!primary) {
                logOnce(loggedUnreadable_,
                        "the owner of PRIMARY did not answer in time; texts are typed instead of pasted");
            } else {
                log("the content of PRIMARY could not be read whole: the text is typed instead and its owner keeps it");
            }
            return std::nullopt;
        }
    }
    std::optional<X11SelectionContent> clipboard;
    // As in itemsToKeep, the count comes before the read so that a change during it shows.
    const int64_t count = changeCount();
    if (withItems) clipboard = contentOfSelection(turn, "CLIPBOARD", nullptr, &whole);
    std::lock_guard paste(pasteLock_);
    keptBeside_ = std::move(primary);
    if (!withItems) return std::vector<PasteboardItem>{};
    if (clipboard && !whole) {
        log("the content of CLIPBOARD could not be read whole: the text is typed instead and its owner keeps it");
        lastKept_.reset();
        // A count of -1 matches no real one, so neither writeItems nor writeForPaste will use the
        // old content.
        lastKeptCount_ = -1;
        keptBeside_.reset();
        return std::nullopt;
    }
    lastKept_ = clipboard;
    lastKeptCount_ = count;
    if (!clipboard) {
        keptBeside_.reset();
        logOnce(loggedUnreadable_, "the owner of CLIPBOARD did not answer in time; texts are typed instead of pasted");
        return std::nullopt;
    }
    return asKeptItems(*clipboard);
}

// Waits until the host's own write has been counted, or the time is up, so that callers comparing
// counts afterwards do not mistake it for someone else's copy. False means there was nothing to
// serve or the offer refused.
bool X11SelectionPasteboard::serveItems(const std::vector<PasteboardItem>& items) {
    X11SelectionContent content = contentOf(items);
    if (content.empty()) return false;
    const int64_t before = changeCount();
    if (!offer_->serve("CLIPBOARD", std::move(content))) return false;
    awaitChangeAfter(before);
    return true;
}

// Maps items back to X targets. Kept targets return with their own type and format, Mac types get
// their X names, and unknown types are served under the name they have.
X11SelectionContent X11SelectionPasteboard::contentOf(const std::vector<PasteboardItem>& items) {
    X11SelectionContent content;
    std::string uris;
    std::string copiedFiles;
    bool concealed = false;
    // The first entry for a target stays and later ones are dropped, so the order of the items
    // decides between duplicates.
    auto add = [&](X11SelectionTarget target) {
        if (!find(content, target.target)) content.push_back(std::move(target));
    };
    for (const auto& item : items) {
        for (const auto& [type, data] : item) {
            if (auto kept = fromTargetType(type)) {
                kept->data = data;
                add(std::move(*kept));
            } else if (type == PasteboardType::string) {
                for (auto& target : X11SelectionOffer::textContent(asText(data))) add(std::move(target));
            } else if (type == PasteboardType::fileURL) {
                // URLs are gathered over all items and added once after the loop, because each
                // file is an item of its own. Files a and b give "a\r\nb\r\n" here and
                // "copy\na\nb" for the GNOME target.
                uris += asText(data) + "\r\n";
                copiedFiles += "\n" + asText(data);
            } else if (const std::string target = targetFor(type); !target.empty()) {
                add({target, target, 8, data});
            } else if (type != PasteboardType::legacyFileNames && !type.empty()) {
                // A type only the Mac knows (the markers for clipboard managers) as a target of its name.
                add({type, type, 8, data});
                concealed = concealed || type == kConcealedType;
            }
        }
    }
    if (!uris.empty()) {
        add({"x-special/gnome-copied-files", "x-special/gnome-copied-files", 8, asBytes("copy" + copiedFiles)});
        add({"text/uri-list", "text/uri-list", 8, asBytes(uris)});
    }
    if (concealed) add({kPasswordManagerHint, kPasswordManagerHint, 8, asBytes("secret")});
    return content;
}

// Serves the items on CLIPBOARD, or gives it up for an empty list. In that case the result just
// says whether the connection still works.
bool X11SelectionPasteboard::writeItems(const std::vector<PasteboardItem>& items) {
    if (!items.empty()) {
        // What was read last and CLIPBOARD still holds needs no new owner.
        if (items.size() == 1) {
            std::lock_guard paste(pasteLock_);
            // Equal sizes, together with every kept target being found with the same data, mean
            // that the two contents are the same.
            if (lastKept_ && lastKeptCount_ >= 0 && lastKept_->size() == items.front().size()) {
                bool same = true;
                for (size_t i = 0; i < lastKept_->size(); ++i) {
                    const auto& target = (*lastKept_)[i];
                    const auto found = items.front().find(targetType(target, i));
                    same = same && found != items.front().end() && found->second == target.data;
                }
                // The count is asked for last because it costs a round trip. It runs with
                // pasteLock_ held, which is why pasteLock_ must come before countLock_ elsewhere
                // too.
                if (same && lastKeptCount_ == changeCount()) return true;
            }
        }
        return serveItems(items);
    }
    // No item: the host gives CLIPBOARD up where it owns it; another
    // client's content is not the host's to take away.
    offer_->serve("CLIPBOARD", {});
    return !xcb_connection_has_error(connection_.get());
}

// Puts a text on both selections and starts the watch for its keys. It needs keepForPaste, or an
// earlier paste still being served, to have stored the user's content. False tells the caller that
// the text was not offered. Anything but a single item with a text goes to writeItems.
bool X11SelectionPasteboard::writeForPaste(std::vector<PasteboardItem> items) {
    // Only a text is served for a paste.
    if (items.size() != 1) return writeItems(items);
    const auto text = items.front().find(PasteboardType::string);
    if (text == items.front().end()) return writeItems(items);
    X11SelectionContent markers;
    bool concealed = false;
    for (const auto& [type, data] : items.front()) {
        // What remains are the markers for clipboard managers, which go along with the text. Other
        // forms of the item, such as pictures or kept targets, are left out.
        if (type == PasteboardType::string || !targetFor(type).empty() || fromTargetType(type)) continue;
        markers.push_back({type, type, 8, data});
        concealed = concealed || type == kConcealedType;
    }
    if (concealed) markers.push_back({kPasswordManagerHint, kPasswordManagerHint, 8, asBytes("secret")});
    std::lock_guard paste(pasteLock_);
    // Nothing is read here (keepForPaste read it, off the main thread): what
    // was not kept makes the text typed instead.
    if (!keptPrimary_ || !offer_->offersTextOn("PRIMARY")) {
        if (!keptBeside_) return false;
        keptPrimary_ = std::move(keptBeside_);
    }
    keptBeside_.reset();
    if (!keptClipboard_ || !offer_->offersTextOn("CLIPBOARD")) {
        // The content read just before this paste, unless CLIPBOARD changed since.
        if (!lastKept_ || lastKeptCount_ < 0 || lastKeptCount_ != changeCount()) {
            log("CLIPBOARD changed while it was read for a paste: the newer content stays and the text is typed");
            keptPrimary_.reset();
            return false;
        }
        keptClipboard_ = lastKept_;
    }
    const int64_t before = changeCount();
    // The text is moved out of items here, so the iterator's data must not be used after this
    // line.
    const bool offered = offer_->offer(std::move(text->second), markers);
    // What goes back after the paste goes back only over what this paste serves.
    pasteClipboardSerial_ = offer_->servedSerial("CLIPBOARD");
    pastePrimarySerial_ = offer_->servedSerial("PRIMARY");
    if (!offered) return false;
    awaitChangeAfter(before);
    // Taken only now, because changeCount and awaitChangeAfter above take countLock_ themselves.
    std::lock_guard guard(countLock_);
    endWatch();
    // The present number of requests is the baseline: any different number later ends the watch,
    // as the client has then asked for itself.
    watch_ = PasteWatch{std::chrono::steady_clock::now(), offer_->focusedRequests(), 0, std::nullopt};
    return true;
}

// Counts real reads; pastes that a client passed over are added in pasteKeysHandled alone.
std::optional<uint64_t> X11SelectionPasteboard::pasteReads() { return offer_->reads(); }

bool X11SelectionPasteboard::pasteStillServed(int64_t /*writtenAt*/) {
    uint64_t clipboard = 0, primary = 0;
    {
        std::lock_guard paste(pasteLock_);
        clipboard = pasteClipboardSerial_;
        primary = pastePrimarySerial_;
    }
    // Each selection on its own: a copy to one leaves the text on the other.
    return offer_->serves("PRIMARY", primary) || offer_->serves("CLIPBOARD", clipboard);
}

// Gives the number of pastes dealt with so far, whether read or passed over: 3 reads and 1 paste
// passed over make 4. Calling it is also what drives the watch forward.
std::optional<uint64_t> X11SelectionPasteboard::pasteKeysHandled() {
    bool passed = false;
    std::unique_lock guard(countLock_);
    if (watch_) {
        // The client's answer to the ping is in the event queue after a round trip.
        auto* c = connection_.get();
        if (watch_->stamp != 0 && !watch_->answered && !xcb_connection_has_error(c)) {
            xcb::Reply<xcb_get_input_focus_reply_t> sync(
                xcb_get_input_focus_reply(c, xcb_get_input_focus(c), xcb::DiscardError()));
        }
        countEvents();
        passed = watchPaste();
    }
    // Must come before pasteLock_ is taken: writeForPaste holds that lock while it waits for
    // countLock_, and the opposite order here could leave both stuck. passedOverCount below also
    // takes countLock_ again.
    guard.unlock();
    if (passed) {
        std::lock_guard paste(pasteLock_);
        logOnce(loggedPassedOver_,
                "a focused client handled the paste keys and asked for nothing: the keys after its paste go on");
    }
    return offer_->reads() + passedOverCount();
}

// Puts CLIPBOARD back if the host still serves this paste's text there; a newer copy stays.
// PRIMARY waits for endPaste.
bool X11SelectionPasteboard::restoreAfterPaste(const std::vector<PasteboardItem>& items, int64_t /*writtenAt*/) {
    std::lock_guard paste(pasteLock_);
    // The serial is used up by this call, whether or not the content goes back.
    const uint64_t serial = std::exchange(pasteClipboardSerial_, 0);
    // Whether the host still serves the paste's text is the offer's to say:
    // a change count cannot tell a newer copy from the host's own write.
    if (!offer_->replaceIfServing("CLIPBOARD", serial, contentOf(items))) {
        log("CLIPBOARD no longer holds the pasted text: what is there now stays");
        return false;
    }
    return true;
}

uint64_t X11SelectionPasteboard::passedOverCount() {
    std::lock_guard guard(countLock_);
    return passedOver_;
}

// Closes the paste: stops the watch, gives PRIMARY back and forgets what was kept. CLIPBOARD is
// not written here, so restoreAfterPaste has to come first where it should be restored.
void X11SelectionPasteboard::endPaste() {
    {
        std::lock_guard guard(countLock_);
        endWatch();
    }
    std::lock_guard paste(pasteLock_);
    // Someone who selected something since keeps it.
    const uint64_t serial = std::exchange(pastePrimarySerial_, 0);
    if (keptPrimary_ || serial != 0) {
        // With nothing kept, an empty content takes the place of the pasted text.
        offer_->replaceIfServing("PRIMARY", serial, keptPrimary_.value_or(X11SelectionContent{}));
    }
    keptPrimary_.reset();
    keptClipboard_.reset();
    pasteClipboardSerial_ = 0;
}

PasteKeys X11SelectionPasteboard::pasteKeys() const { return PasteKeys::shiftInsert; }

// Picks the keys for pasting what CLIPBOARD holds. Shift+Insert is chosen for plain text alone,
// after a copy of it is put on PRIMARY; all other cases, failures among them, give systemPaste.
// UTF8_STRING beside text/uri-list gives systemPaste, STRING on its own gives shiftInsert.
PasteKeys X11SelectionPasteboard::prepareForPaste() {
    auto turn = reader_->turn();
    std::optional<std::vector<std::string>> targets;
    std::optional<X11SelectionContent> own;
    // Of the host's own content only the text is copied out, and nothing of a paste's text.
    static const std::vector<std::string> textTargets = {"UTF8_STRING", "STRING"};
    if (auto served = offer_->ownContent("CLIPBOARD", &textTargets)) {
        // The host's own content: from memory (while a paste's text is
        // served, what the user had there).
        if (served->offeredText) {
            own.emplace();
            targets.emplace();
            std::lock_guard paste(pasteLock_);
            if (keptClipboard_) {
                for (const auto& target : *keptClipboard_) {
                    targets->push_back(target.target);
                    if (std::find(textTargets.begin(), textTargets.end(), target.target) != textTargets.end()) {
                        own->push_back(target);
                    }
                }
            }
        } else {
            own = std::move(served->content);
            // The full list of targets, although just the text was copied out: a picture among
            // them must still lead to systemPaste.
            targets = std::move(served->targets);
        }
    } else {
        targets = reader_->targets(turn, "CLIPBOARD");
    }
    if (!targets || targets->empty()) return PasteKeys::systemPaste;
    bool text = false;
    for (const auto& target : *targets) {
        if (isTextTarget(target)) {
            text = true;
        } else if (target.rfind("image/", 0) == 0 || target == "text/uri-list" ||
                   target == "x-special/gnome-copied-files") {
            return PasteKeys::systemPaste;  // pictures and files paste from CLIPBOARD
        }
    }
    if (!text) return PasteKeys::systemPaste;
    // Once own is set, the reader is not asked, even when the target is missing from it.
    auto readTarget = [&](const char* name) -> std::optional<X11SelectionTarget> {
        if (!own) return reader_->readTarget(turn, "CLIPBOARD", name);
        if (const auto* entry = find(*own, name)) return *entry;
        return std::nullopt;
    };
    std::optional<X11SelectionTarget> found = readTarget("UTF8_STRING");
    std::string utf8;
    if (found) {
        utf8 = asText(found->data);
    } else if ((found = readTarget("STRING"))) {
        utf8 = latin1ToUtf8(found->data);
    } else {
        // Text offered only under other names, such as text/plain, ends here: nothing could be
        // read for PRIMARY.
        return PasteKeys::systemPaste;
    }
    // Terminals paste PRIMARY on Shift+Insert: the text goes there too.
    if (!offer_->serve("PRIMARY", X11SelectionOffer::textContent(utf8))) return PasteKeys::systemPaste;
    return PasteKeys::shiftInsert;
}

// Gives back what a pending paste covered and then hands CLIPBOARD on. The order matters: the
// other way round, the clipboard manager would keep the pasted text and not the user's content. A
// second call finds nothing kept and goes straight to the ownership check.
void X11SelectionPasteboard::close() {
    {
        std::lock_guard paste(pasteLock_);
        // A paste still waiting for its read: what the user had goes back
        // first, where the paste's text is still what the host serves.
        if (keptClipboard_) offer_->replaceIfServing("CLIPBOARD", pasteClipboardSerial_, *keptClipboard_);
        if (keptPrimary_) offer_->replaceIfServing("PRIMARY", pastePrimarySerial_, *keptPrimary_);
        keptClipboard_.reset();
        keptPrimary_.reset();
        pasteClipboardSerial_ = pastePrimarySerial_ = 0;
    }
    // Where another client owns CLIPBOARD there is nothing to hand over. This part runs without
    // pasteLock_, as the hand-over may take up to handOverSeconds.
    if (!offer_->ownsClipboard()) return;
    // X selections end with their owner: a clipboard manager keeps CLIPBOARD.
    if (offer_->handOver(options_.handOverSeconds)) {
        log("CLIPBOARD handed to the clipboard manager");
    } else {
        log("no clipboard manager took CLIPBOARD: it ends with the host");
    }
}

bool X11SelectionPasteboard::replaceWithText(const std::string& text) {
    // From the outside in, the braces are the list, its single item and that item's pair of type
    // and data.
    return writeItems({{{PasteboardType::string, asBytes(text)}}});
}

}  // namespace tavelo::platform
