/*
 * Owns X selections through an unmapped window and answers other clients' requests for their
 * content. Callers prepare targets with intern(), get a server time stamp and take the selection;
 * a private thread in run() then serves each request, whole or in pieces, and drops the content
 * when another client takes over. lock_ guards what both sides share (the served content, stamps,
 * focus and hand-over state), while the list of running transfers belongs to the thread alone.
 * takeLock_ keeps stamping and taking together and is acquired before lock_. Calls that wait for
 * the thread, such as serverTime() and handOver(), must not be made on it.
 */
#include "platform/linux/X11SelectionOffer.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <sys/uio.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <chrono>
#include <climits>
#include <cstring>
#include <vector>

#include "platform/linux/XcbReply.h"

namespace tavelo::platform {

namespace {

using Clock = std::chrono::steady_clock;

// How long taking a selection waits for the server's time stamp.
constexpr std::chrono::seconds kStampWait{3};
// Pairs of a MULTIPLE request read at most.
constexpr uint32_t kMultiplePairs = 4096;

// Latin-1 bytes of a UTF-8 text; empty when a character lies beyond U+00FF.
std::optional<std::string> latin1(std::string_view utf8) {
    // Two-byte sequences led by C2 or C3 cover U+0080 to U+00FF; the lead's low two bits become
    // the top bits of the result. For C3 A9: (C3 & 03) << 6 is C0, A9 & 3F is 29, together E9. A
    // lead byte cut off at the end of the text gives nothing.
    std::string out;
    for (size_t i = 0; i < utf8.size(); ++i) {
        const auto byte = static_cast<unsigned char>(utf8[i]);
        if (byte < 0x80) {
            out += static_cast<char>(byte);
        } else if ((byte == 0xC2 || byte == 0xC3) && i + 1 < utf8.size()) {
            out += static_cast<char>(((byte & 0x03) << 6) | (static_cast<unsigned char>(utf8[++i]) & 0x3F));
        } else {
            return std::nullopt;
        }
    }
    return out;
}

std::vector<uint8_t> bytes(const std::string& text) { return {text.begin(), text.end()}; }

}  // namespace

void X11SelectionOffer::ConnectionCloser::operator()(xcb_connection_t* connection) const {
    xcb_disconnect(connection);
}

std::unique_ptr<X11SelectionOffer> X11SelectionOffer::open(const std::string& displayName, Limits limits) {
    std::unique_ptr<xcb_connection_t, ConnectionCloser> connection(
        xcb_connect(displayName.empty() ? nullptr : displayName.c_str(), nullptr));
    // xcb_connect returns an object even when connecting failed, so the error has to be asked for;
    // the owning pointer disconnects it on each early return.
    if (!connection || xcb_connection_has_error(connection.get())) return nullptr;
    if (xcb_setup_roots_iterator(xcb_get_setup(connection.get())).rem == 0) return nullptr;
    std::unique_ptr<X11SelectionOffer> offer(new X11SelectionOffer(std::move(connection), limits));
    // The constructor cannot return a failure, so it leaves the window at 0 or the descriptor
    // negative. In both cases no thread was started, and destroying the offer only releases what
    // it holds.
    if (offer->wakeFd_ < 0 || offer->window_ == 0) return nullptr;
    return offer;
}

X11SelectionOffer::X11SelectionOffer(std::unique_ptr<xcb_connection_t, ConnectionCloser> connection, Limits limits)
    : connection_(std::move(connection)), limits_(limits) {
    auto* c = connection_.get();
    const xcb_setup_t* setup = xcb_get_setup(c);
    idMask_ = setup->resource_id_mask;
    root_ = xcb_setup_roots_iterator(setup).data->root;
    // A ChangeProperty request's header is 24 bytes (28 with BIG-REQUESTS);
    // pieces are whole 32-bit units, so every format splits at their ends.
    const size_t largestProperty = size_t{xcb_get_maximum_request_length(c)} * 4 - 28;
    // With a maximum request of 65535 units the limit is 65535 * 4 - 28 = 262112 bytes, unless the
    // configured piece is smaller. The floor of 4 lets a transfer in any format advance by at
    // least one item.
    pieceBytes_ = std::max<size_t>(std::min(limits_.pieceBytes, largestProperty), 4) & ~size_t{3};
    clipboard_ = atom("CLIPBOARD");
    primary_ = XCB_ATOM_PRIMARY;
    targets_ = atom("TARGETS");
    multiple_ = atom("MULTIPLE");
    timestamp_ = atom("TIMESTAMP");
    incr_ = atom("INCR");
    atomPair_ = atom("ATOM_PAIR");
    manager_ = atom("CLIPBOARD_MANAGER");
    saveTargets_ = atom("SAVE_TARGETS");
    handOverProperty_ = atom("TAVELO_SAVE_TARGETS");
    stampProperty_ = atom("TAVELO_SELECTION_TIME");
    window_ = xcb_generate_id(c);
    // Its own property changes bring the server's time for taking a selection.
    const uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window_, root_, -1, -1, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &events);
    // A round trip after creating the window: a reply shows that the connection still works once
    // the server has got this far.
    xcb::Reply<xcb_get_input_focus_reply_t> sync(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    for (const uint32_t needed : {clipboard_, targets_, multiple_, timestamp_, incr_, atomPair_, manager_,
                                  saveTargets_, handOverProperty_, stampProperty_}) {
        // A single atom that could not be interned makes the whole offer unusable, since requests
        // are told apart by comparing these values.
        if (needed == XCB_NONE) window_ = 0;
    }
    if (!sync || window_ == 0) {
        window_ = 0;
        return;
    }
    // Created last, so the thread starts only when the atoms, the window and the piece size it
    // reads are final.
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ >= 0) thread_ = std::thread([this] { run(); });
}

X11SelectionOffer::~X11SelectionOffer() {
    // The flag is set before the wake, so the thread finds it when it comes out of poll(). The
    // descriptor is closed after the join because the thread polls it; the connection outlives the
    // thread as a member.
    stopping_ = true;
    wake();
    if (thread_.joinable()) thread_.join();
    if (wakeFd_ >= 0) ::close(wakeFd_);
}

uint32_t X11SelectionOffer::atom(const std::string& name) {
    auto* c = connection_.get();
    xcb::Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
        c, xcb_intern_atom(c, 0, static_cast<uint16_t>(name.size()), name.data()), xcb::DiscardError()));
    // Events read with the reply are the thread's to answer.
    wake();
    return reply ? reply->atom : XCB_NONE;
}

// Waiting for a reply can move events from the socket into xcb's queue, where poll() on the socket
// no longer notices them. Writing to the eventfd sends run() round its loop to drain that queue.
// Several wakes add up in the counter and are cleared by one read.
void X11SelectionOffer::wake() {
    if (wakeFd_ < 0) return;
    const uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(wakeFd_, &one, sizeof one);
}

// Asks the server rather than served_, which still holds the old content until the thread has
// handled the SelectionClear of a lost selection.
bool X11SelectionOffer::owns(uint32_t selection) {
    auto* c = connection_.get();
    xcb::Reply<xcb_get_selection_owner_reply_t> reply(
        xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, selection), xcb::DiscardError()));
    wake();
    return reply && reply->owner == window_;
}

// The window changes one of its own properties, and handle() records the time in the resulting
// PropertyNotify. lock_ must be free on entry, because it is taken here and the thread needs it to
// store the stamp. Returns 0 when no stamp comes within the wait, which take() refuses.
uint32_t X11SelectionOffer::serverTime() {
    auto* c = connection_.get();
    std::unique_lock guard(lock_);
    // Read before the request goes out, so a stamp that arrives before the wait begins still
    // satisfies it: with 7 noted here, a counter already at 8 ends the wait at once.
    const uint64_t before = stamps_;
    guard.unlock();
    // Appending nothing changes no value, yet the server reports the change with its time.
    xcb_change_property(c, XCB_PROP_MODE_APPEND, window_, stampProperty_, XCB_ATOM_INTEGER, 32, 0, nullptr);
    xcb_flush(c);
    wake();
    guard.lock();
    if (!stamped_.wait_for(guard, kStampWait, [&] { return stamps_ > before; })) return 0;
    return lastStamp_;
}

// Asks the server which local process is behind the client that created a resource. Gives nothing
// when the extension is absent or the request fails, so callers can use it only as an additional
// match. It is a round trip and is called without lock_.
std::optional<uint32_t> X11SelectionOffer::processOf(uint32_t resource) {
    // X-Resource QueryClientIds with the local-client-PID mask; xcb has no
    // binding here, so the request is made by hand.
    static xcb_extension_t resourceExtension = {"X-Resource", 0};
    auto* c = connection_.get();
    const xcb_query_extension_reply_t* extension = xcb_get_extension_data(c, &resourceExtension);
    if (!extension || !extension->present) return std::nullopt;
    constexpr uint32_t localClientPid = 2;
    struct {
        uint8_t major = 0;
        uint8_t minor = 0;
        uint16_t length = 0;
        uint32_t specs = 1;
        uint32_t client = 0;
        uint32_t mask = localClientPid;
    } request;
    request.client = resource;
    // xcb_send_request uses the two entries in front of the pointer it is given, so the request's
    // own parts start at index 2.
    iovec parts[4] = {};
    parts[2].iov_base = &request;
    parts[2].iov_len = sizeof request;
    parts[3].iov_base = nullptr;
    parts[3].iov_len = 0;
    static const xcb_protocol_request_t protocol = {2, &resourceExtension, 4 /* QueryClientIds */, 0};
    const unsigned int sequence = xcb_send_request(c, XCB_REQUEST_CHECKED, parts + 2, &protocol);
    xcb_generic_error_t* error = nullptr;
    auto* reply = static_cast<uint8_t*>(xcb_wait_for_reply(c, sequence, &error));
    std::free(error);
    if (!reply) return std::nullopt;
    std::optional<uint32_t> pid;
    uint32_t ids = 0, words = 0;
    std::memcpy(&words, reply + 4, 4);
    std::memcpy(&ids, reply + 8, 4);
    // The reply is a 32-byte header followed by the number of 4-byte words announced in it. One
    // PID record has words = 4, so size is 48: the mask lies at 36, the length at 40 and the value
    // at 44.
    const size_t size = 32 + size_t{words} * 4;
    size_t at = 32;
    // Each record is a 12-byte head plus its value, and both the count and the size bound the
    // walk, so a count larger than the data does not read past the reply.
    for (uint32_t i = 0; i < ids && at + 12 <= size; ++i) {
        uint32_t mask = 0, length = 0;
        std::memcpy(&mask, reply + at + 4, 4);
        std::memcpy(&length, reply + at + 8, 4);
        if (mask == localClientPid && length == 4 && at + 16 <= size) {
            uint32_t value = 0;
            std::memcpy(&value, reply + at + 12, 4);
            pid = value;
        }
        at += 12 + length;
    }
    std::free(reply);
    wake();
    return pid;
}

X11SelectionContent X11SelectionOffer::textContent(const std::string& text) {
    X11SelectionContent content = {{"UTF8_STRING", "UTF8_STRING", 8, bytes(text)},
                                   {"TEXT", "UTF8_STRING", 8, bytes(text)},
                                   {"text/plain;charset=utf-8", "text/plain;charset=utf-8", 8, bytes(text)}};
    // STRING is Latin-1 by convention, so a text containing the euro sign, U+20AC, is offered
    // under the three UTF-8 names only.
    if (const auto asLatin1 = latin1(text)) content.push_back({"STRING", "STRING", 8, bytes(*asLatin1)});
    return content;
}

// Turns content into servable targets, with an empty type standing for the target's own name. The
// buffers are shared and constant, so later steps copy pointers instead of bytes.
X11SelectionOffer::Targets X11SelectionOffer::intern(const X11SelectionContent& content) {
    std::vector<ServedTarget> targets;
    for (const auto& target : content) {
        ServedTarget served;
        served.name = target.target;
        served.typeName = target.type.empty() ? target.target : target.type;
        served.format = target.format;
        // Targets with the same bytes (a text's several names) share one buffer.
        for (const auto& earlier : targets) {
            if (earlier.data && *earlier.data == target.data) served.data = earlier.data;
        }
        if (!served.data) served.data = std::make_shared<const std::vector<uint8_t>>(target.data);
        targets.push_back(std::move(served));
    }
    return intern(std::move(targets));
}

// Resolves names to atoms, one round trip each, which is why callers do this before taking a lock.
// Order is kept and a format other than 16 or 32 becomes 8. The result can be empty but is not
// null, which replaceIfServing() relies on to tell it from a request to give up.
X11SelectionOffer::Targets X11SelectionOffer::intern(std::vector<ServedTarget> targets) {
    auto out = std::make_shared<std::vector<ServedTarget>>();
    for (auto& target : targets) {
        target.target = atom(target.name);
        target.type = atom(target.typeName);
        target.format = target.format == 16 || target.format == 32 ? target.format : 8;
        // The protocol's targets are the offer's own to answer.
        if (target.target == XCB_NONE || target.type == XCB_NONE || target.target == targets_ ||
            target.target == multiple_ || target.target == timestamp_) {
            continue;
        }
        if (!target.data) target.data = std::make_shared<const std::vector<uint8_t>>();
        out->push_back(std::move(target));
    }
    return out;
}

// Stores the content under a new serial, then claims the selection. The caller holds takeLock_, so
// that a stamp obtained earlier is not used after a later one.
bool X11SelectionOffer::take(uint32_t selection, Served served) {
    auto* c = connection_.get();
    const uint32_t time = served.time;
    // Without its own time the window could not give the selection up safely.
    if (time == 0) return false;
    {
        std::lock_guard guard(lock_);
        served.serial = ++serials_;
        // In place before the server learns of the new owner, so a request that arrives at once
        // already finds its content.
        served_[selection] = std::move(served);
    }
    xcb_set_selection_owner(c, window_, selection, time);
    // The server silently ignores a claim with a time older than the selection's last change, so
    // success is read back from it.
    return owns(selection);
}

// Serial 0 gives up whatever is served and succeeds even if nothing is; another serial must match
// the current content. With serial 5 served, a call with 4 returns false and changes nothing.
// Takes lock_ itself, so the caller must not hold it.
bool X11SelectionOffer::giveUp(uint32_t selection, uint64_t serial) {
    uint32_t time = 0;
    {
        std::lock_guard guard(lock_);
        const auto found = served_.find(selection);
        if (found == served_.end()) return serial == 0;
        if (serial != 0 && found->second.serial != serial) return false;
        time = found->second.time;
        served_.erase(found);
    }
    // The server ignores a time older than the selection's last change: a
    // client that took it since keeps it.
    xcb_set_selection_owner(connection_.get(), XCB_NONE, selection, time);
    xcb_flush(connection_.get());
    return true;
}

// Puts a text on both CLIPBOARD and PRIMARY, with marker targets beside it, and remembers who has
// the keyboard focus so that reads by that client can be counted. True only if both selections
// were obtained; the second is tried even when the first fails.
bool X11SelectionOffer::offer(std::vector<uint8_t> text, const X11SelectionContent& markers) {
    auto* c = connection_.get();
    xcb::Reply<xcb_get_input_focus_reply_t> focus(
        xcb_get_input_focus_reply(c, xcb_get_input_focus(c), xcb::DiscardError()));
    wake();
    std::optional<uint32_t> client;
    // None and PointerRoot (0, 1) name no window; the keys then go where the pointer is.
    if (focus && focus->focus > 1 && focus->focus != root_) client = focus->focus & ~idMask_;
    // The text's targets share one buffer; STRING has one of its own only
    // when the text is Latin-1 beyond ASCII.
    const bool ascii = std::all_of(text.begin(), text.end(), [](uint8_t byte) { return (byte & 0x80) == 0; });
    std::shared_ptr<const std::vector<uint8_t>> latin;
    if (!ascii) {
        const std::string_view view(reinterpret_cast<const char*>(text.data()), text.size());
        if (const auto asLatin1 = latin1(view)) latin = std::make_shared<const std::vector<uint8_t>>(bytes(*asLatin1));
    }
    auto utf8 = std::make_shared<const std::vector<uint8_t>>(std::move(text));
    if (ascii) latin = utf8;
    std::vector<ServedTarget> served;
    uint64_t number = 0;
    {
        std::lock_guard guard(lock_);
        // From here on countRead() ignores reads of earlier texts, even while those are still
        // being served.
        number = ++offers_;
    }
    // Only reads of the text show that the paste was taken.
    auto textTarget = [&](const char* name, const char* type, std::shared_ptr<const std::vector<uint8_t>> data) {
        ServedTarget target;
        target.name = name;
        target.typeName = type;
        target.data = std::move(data);
        target.offer = number;
        served.push_back(std::move(target));
    };
    textTarget("UTF8_STRING", "UTF8_STRING", utf8);
    textTarget("TEXT", "UTF8_STRING", utf8);
    textTarget("text/plain;charset=utf-8", "text/plain;charset=utf-8", utf8);
    if (latin) textTarget("STRING", "STRING", latin);
    for (const auto& marker : markers) {
        ServedTarget target;
        target.name = marker.target;
        target.typeName = marker.type.empty() ? marker.target : marker.type;
        target.format = marker.format;
        target.data = std::make_shared<const std::vector<uint8_t>>(marker.data);
        served.push_back(std::move(target));
    }
    utf8.reset();
    latin.reset();
    const Targets targets = intern(std::move(served));
    const std::optional<uint32_t> process = client ? processOf(focus->focus) : std::nullopt;
    {
        std::lock_guard guard(lock_);
        // Recorded before the selections are taken; the first request of the new offer would
        // otherwise be matched against the previous focus.
        focusClient_ = client;
        focusProcess_ = process;
    }
    std::lock_guard taking(takeLock_);
    // One stamp serves both selections, so a failed stamp of 0 makes both takes fail.
    const uint32_t time = serverTime();
    const bool clipboard = take(clipboard_, {targets, true, time});
    const bool primary = take(primary_, {targets, true, time});
    return clipboard && primary;
}

// Serves given content on a selection, or gives the selection up when the content is empty. This
// content is not marked as an offered text, so requests for it do not add to the focused-request
// count.
bool X11SelectionOffer::serve(const std::string& selectionName, X11SelectionContent content) {
    const uint32_t selection = selectionName == "PRIMARY" ? primary_ : atom(selectionName);
    if (selection == XCB_NONE) return false;
    if (content.empty()) {
        std::lock_guard taking(takeLock_);
        giveUp(selection, 0);
        return true;
    }
    // Interning needs a round trip per name and is done before takeLock_, so other takers are not
    // held up by it.
    Targets targets = intern(content);
    content.clear();
    std::lock_guard taking(takeLock_);
    return take(selection, {std::move(targets), false, serverTime()});
}

// Reports what this window serves, or nothing when it does not own the selection. A null `wanted`
// copies every target; otherwise all names are listed but only the wanted ones bring their bytes.
// For an offered text only the flag and the serial are filled in.
std::optional<X11SelectionOffer::Own> X11SelectionOffer::ownContent(const std::string& selectionName,
                                                                   const std::vector<std::string>* wanted) {
    const uint32_t selection = selectionName == "PRIMARY" ? primary_ : atom(selectionName);
    Served served;
    {
        std::lock_guard guard(lock_);
        const auto found = served_.find(selection);
        if (found == served_.end() || !found->second.targets) return std::nullopt;
        // The copy shares the targets, so they stay valid after lock_ is released even if the
        // thread or another caller replaces the entry.
        served = found->second;
    }
    if (!owns(selection)) return std::nullopt;
    Own own;
    own.offeredText = served.offeredText;
    own.serial = served.serial;
    if (served.offeredText) return own;
    for (const auto& target : *served.targets) {
        own.targets.push_back(target.name);
        if (wanted && std::find(wanted->begin(), wanted->end(), target.name) == wanted->end()) continue;
        own.content.push_back({target.name, target.typeName, target.format,
                               target.data ? *target.data : std::vector<uint8_t>{}});
    }
    return own;
}

bool X11SelectionOffer::serves(const std::string& selectionName, uint64_t serial) {
    // The local comparison comes first, so a stale serial costs no ownership query. 0 is what
    // servedSerial() gives for a selection that is not served, and is refused before it could
    // match.
    if (serial == 0 || servedSerial(selectionName) != serial) return false;
    return owns(selectionName == "PRIMARY" ? primary_ : atom(selectionName));
}

uint64_t X11SelectionOffer::servedSerial(const std::string& selectionName) {
    const uint32_t selection = selectionName == "PRIMARY" ? primary_ : atom(selectionName);
    std::lock_guard guard(lock_);
    const auto found = served_.find(selection);
    return found == served_.end() ? 0 : found->second.serial;
}

// Swaps the content without claiming the selection again, so the ownership time stays as it was.
// The serial changes, and a second call with the old one returns false. Empty content gives the
// selection up instead. Running transfers finish with the targets they hold.
bool X11SelectionOffer::replaceIfServing(const std::string& selectionName, uint64_t serial,
                                         X11SelectionContent content) {
    const uint32_t selection = selectionName == "PRIMARY" ? primary_ : atom(selectionName);
    if (selection == XCB_NONE || serial == 0) return false;
    if (servedSerial(selectionName) != serial) return false;
    Targets targets = content.empty() ? nullptr : intern(content);
    content.clear();
    // Only while the window still owns it: a client that took the selection
    // since keeps it (its SelectionClear may still be on its way here).
    if (!owns(selection)) return false;
    std::lock_guard taking(takeLock_);
    // giveUp() locks lock_ itself, so this must come before the guard below.
    if (!targets) return giveUp(selection, serial);
    std::lock_guard guard(lock_);
    const auto found = served_.find(selection);
    // Checked a second time because interning and the ownership query ran without a lock, and
    // another caller may have replaced the content meanwhile.
    if (found == served_.end() || found->second.serial != serial) return false;
    // The same ownership, with the content in place of the one it served.
    found->second.targets = std::move(targets);
    found->second.offeredText = false;
    found->second.serial = ++serials_;
    return true;
}

bool X11SelectionOffer::offersTextOn(const std::string& selectionName) {
    const uint32_t selection = selectionName == "PRIMARY" ? primary_ : atom(selectionName);
    {
        std::lock_guard guard(lock_);
        const auto found = served_.find(selection);
        if (found == served_.end() || !found->second.offeredText) return false;
    }
    return owns(selection);
}

// Asks the clipboard manager to keep the CLIPBOARD content, and waits for its answer while the
// thread serves its reads. False when the window does not own the selection, no manager runs, it
// refuses, or the time runs out.
bool X11SelectionOffer::handOver(double timeoutSeconds) {
    auto* c = connection_.get();
    if (!owns(clipboard_)) return false;
    xcb::Reply<xcb_get_selection_owner_reply_t> manager(
        xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, manager_), xcb::DiscardError()));
    wake();
    if (!manager || manager->owner == XCB_NONE) return false;
    std::vector<uint32_t> targets;
    // A manager may fetch on connections of its own: its process counts too.
    const std::optional<uint32_t> process = processOf(manager->owner);
    {
        std::lock_guard guard(lock_);
        handOverProcess_ = process;
        if (const auto found = served_.find(clipboard_); found != served_.end()) {
            for (const auto& target : *found->second.targets) targets.push_back(target.target);
        }
        // Cleared before the request is sent, so the wait below cannot see the answer or the reads
        // of an earlier hand-over, nor lose those of this one.
        handOverAnswer_.reset();
        handOverClient_ = clientOf(manager->owner);
        handOverTaken_.clear();
    }
    // The targets to keep go in the property the manager is asked to convert into.
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window_, handOverProperty_, XCB_ATOM_ATOM, 32,
                        static_cast<uint32_t>(targets.size()), targets.data());
    xcb_convert_selection(c, window_, manager_, saveTargets_, handOverProperty_, XCB_CURRENT_TIME);
    xcb_flush(c);
    wake();
    // Kept only when the manager said so and took every target whole.
    std::unique_lock guard(lock_);
    auto tookAll = [&] {
        return std::all_of(targets.begin(), targets.end(), [&](uint32_t target) {
            return std::find(handOverTaken_.begin(), handOverTaken_.end(), target) != handOverTaken_.end();
        });
    };
    const bool kept = handOverAnswered_.wait_for(guard, std::chrono::duration<double>(timeoutSeconds), [&] {
        // A refusal ends the wait at once. An acceptance counts only together with the reads: if
        // four targets were listed and three were taken whole, the wait goes on until the fourth
        // is taken or the time is up.
        return handOverAnswer_.has_value() && (!*handOverAnswer_ || tookAll());
    });
    const bool result = kept && *handOverAnswer_;
    // With no client set, notedTaken() stops recording.
    handOverClient_.reset();
    return result;
}

// Records a target that was served whole if the requestor is the manager's client, or another
// client of the same process. lock_ is released in between because processOf() is a round trip.
// The notification makes handOver() test its list again.
void X11SelectionOffer::notedTaken(uint32_t requestor, uint32_t target) {
    std::optional<uint32_t> client, process;
    {
        std::lock_guard guard(lock_);
        client = handOverClient_;
        process = handOverProcess_;
    }
    if (!client) return;
    if (clientOf(requestor) != *client && (!process || processOf(requestor) != process)) return;
    {
        std::lock_guard guard(lock_);
        handOverTaken_.push_back(target);
    }
    handOverAnswered_.notify_all();
}

// Each turn empties xcb's queue before sleeping, because queued events do not make the socket
// readable. Then it ends stalled transfers and polls. A broken connection ends the thread.
void X11SelectionOffer::run() {
    auto* c = connection_.get();
    const int fd = xcb_get_file_descriptor(c);
    while (!stopping_) {
        while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
            handle(event);
            std::free(event);
        }
        if (xcb_connection_has_error(c)) return;
        // Transfers whose requestor stopped reading end; the next stall bounds the wait.
        int wait = -1;
        const auto now = Clock::now();
        std::vector<Transfer> stalled;
        for (const auto& transfer : transfers_) {
            if (transfer.stallsAt <= now) {
                // Copied out because endTransfers() erases from the list being walked.
                stalled.push_back(transfer);
            } else {
                // Rounded up so that poll() does not return just short of the deadline: 0.4 ms
                // left waits 1 ms, where 0 would make the loop spin.
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(transfer.stallsAt - now).count();
                wait = wait < 0 ? static_cast<int>(left) : std::min(wait, static_cast<int>(left));
            }
        }
        for (const auto& transfer : stalled) endTransfers(transfer.requestor, transfer.property, false);
        // Ending transfers talks to the server, so the queue is looked at again and the wait
        // worked out afresh before sleeping.
        if (!stalled.empty()) continue;
        pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        if (::poll(fds, 2, wait) < 0 && errno != EINTR) return;
        if (fds[1].revents & POLLIN) {
            // Reading resets the counter; left as it is, it would make every later poll() return
            // immediately.
            uint64_t count = 0;
            [[maybe_unused]] const auto got = ::read(wakeFd_, &count, sizeof count);
        }
    }
}

void X11SelectionOffer::handle(const void* generic) {
    auto* c = connection_.get();
    const auto* event = static_cast<const xcb_generic_event_t*>(generic);
    // SelectionNotify reaches the window through SendEvent with the top bit set: type 31 arrives
    // as 159 and is 31 again after the mask.
    const uint8_t kind = event->response_type & 0x7F;
    if (kind == XCB_SELECTION_REQUEST) {
        answer(event);
    } else if (kind == XCB_PROPERTY_NOTIFY) {
        const auto* notify = reinterpret_cast<const xcb_property_notify_event_t*>(event);
        if (notify->window == window_ && notify->atom == stampProperty_) {
            {
                std::lock_guard guard(lock_);
                lastStamp_ = notify->time;
                ++stamps_;
            }
            stamped_.notify_all();
        } else if (notify->state == XCB_PROPERTY_DELETE) {
            // A requestor deletes the property once it has read a piece, which is the signal for
            // the next one. Deletions that belong to no transfer are ignored there.
            continueTransfer(notify->window, notify->atom);
        }
    } else if (kind == XCB_DESTROY_NOTIFY) {
        endTransfers(reinterpret_cast<const xcb_destroy_notify_event_t*>(event)->window, XCB_NONE, true);
    } else if (kind == XCB_SELECTION_NOTIFY) {
        const auto* notify = reinterpret_cast<const xcb_selection_notify_event_t*>(event);
        if (notify->selection == manager_ && notify->target == saveTargets_) {
            {
                std::lock_guard guard(lock_);
                handOverAnswer_ = notify->property != XCB_NONE;
            }
            handOverAnswered_.notify_all();
        }
    } else if (kind == XCB_SELECTION_CLEAR) {
        // Another client has the selection: its content here is no longer needed
        // (transfers under way keep what they began with).
        const auto* clear = reinterpret_cast<const xcb_selection_clear_event_t*>(event);
        xcb::Reply<xcb_get_selection_owner_reply_t> owner(xcb_get_selection_owner_reply(
            c, xcb_get_selection_owner(c, clear->selection), xcb::DiscardError()));
        // The selection may have been taken back since this event was sent; asking for the present
        // owner keeps the newer content from being erased.
        if (owner && owner->owner != window_) {
            std::lock_guard guard(lock_);
            served_.erase(clear->selection);
        }
    }
}

// Answers one request on the thread: the data goes into the requestor's property first and the
// SelectionNotify follows, as the requestor reads the property on that event. A refused request is
// answered too, with property None, so the requestor need not wait for a timeout.
void X11SelectionOffer::answer(const void* event) {
    const auto* request = static_cast<const xcb_selection_request_event_t*>(event);
    auto* c = connection_.get();
    Served served;
    {
        std::lock_guard guard(lock_);
        // The copy keeps the targets alive through the whole answer, including the pointers
        // collected in `written`, whatever other callers do to served_.
        if (const auto found = served_.find(request->selection); found != served_.end()) served = found->second;
    }
    // A requestor of the old conventions names no property: the target is the property.
    const uint32_t property = request->property != XCB_NONE ? request->property : request->target;
    const bool ours = request->owner == window_ && served.targets;
    // The targets served whole with this answer.
    std::vector<const ServedTarget*> written;
    bool answered = false;
    if (ours && request->target == multiple_) {
        answered = request->property != XCB_NONE &&
                   convertMultiple(served, request->requestor, request->property, written);
    } else if (ours) {
        const Conversion conversion = convert(served, request->requestor, request->target, property);
        answered = conversion != Conversion::refused;
        // An incremental answer has only begun here; continueTransfer() reports that target after
        // its last piece. TARGETS and TIMESTAMP match no entry, since intern() leaves them out,
        // and so are not reported.
        if (conversion == Conversion::written) {
            for (const auto& target : *served.targets) {
                if (target.target == request->target) written.push_back(&target);
            }
        }
    }
    if (ours && served.offeredText && fromFocus(request->requestor)) ++focusedRequests_;
    xcb_selection_notify_event_t notify{};
    notify.response_type = XCB_SELECTION_NOTIFY;
    notify.time = request->time;
    notify.requestor = request->requestor;
    notify.selection = request->selection;
    notify.target = request->target;
    notify.property = answered ? property : XCB_NONE;
    xcb_send_event(c, 0, request->requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&notify));
    xcb_flush(c);
    for (const ServedTarget* target : written) {
        notedTaken(request->requestor, target->target);
        countRead(request->requestor, *target);
    }
}

// Writes one target into the requestor's property and tells whether it is complete, begun in
// pieces, or refused. It sends no notification itself, so answer() and convertMultiple() can share
// it.
X11SelectionOffer::Conversion X11SelectionOffer::convert(const Served& served, uint32_t requestor, uint32_t target,
                                                         uint32_t property) {
    auto* c = connection_.get();
    if (target == targets_) {
        std::vector<uint32_t> names = {targets_, multiple_};
        if (served.time != 0) names.push_back(timestamp_);
        for (const auto& entry : *served.targets) names.push_back(entry.target);
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, requestor, property, XCB_ATOM_ATOM, 32,
                            static_cast<uint32_t>(names.size()), names.data());
        return Conversion::written;
    }
    if (target == timestamp_) {
        if (served.time == 0) return Conversion::refused;
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, requestor, property, XCB_ATOM_INTEGER, 32, 1, &served.time);
        return Conversion::written;
    }
    const auto& targets = *served.targets;
    const auto found = std::find_if(targets.begin(), targets.end(), [&](const auto& t) { return t.target == target; });
    if (found == targets.end()) return Conversion::refused;
    const ServedTarget& entry = *found;
    if (entry.size() <= pieceBytes_) {
        // The length is counted in items, not bytes: 12 bytes of format 32 are 3 items. Leftover
        // bytes that do not fill an item are not sent.
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, requestor, property, entry.type, entry.format,
                            static_cast<uint32_t>(entry.size() / (entry.format / 8)), entry.bytes());
        return Conversion::written;
    }
    // Incremental: the property says INCR, and each time the requestor
    // deletes it a piece follows; an empty piece ends it.
    std::erase_if(transfers_, [&](const Transfer& t) { return t.requestor == requestor && t.property == property; });
    // A client holding its share of transfers waits for its own to end: others are served meanwhile.
    const auto ofClient = static_cast<size_t>(std::count_if(transfers_.begin(), transfers_.end(), [&](const Transfer& t) {
        return clientOf(t.requestor) == clientOf(requestor);
    }));
    if (transfers_.size() >= limits_.transfers || ofClient >= limits_.transfersPerClient) return Conversion::refused;
    // Its property changes and its end are watched before it can see the answer.
    const uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE | XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    xcb_change_window_attributes(c, requestor, XCB_CW_EVENT_MASK, &events);
    const uint32_t size = static_cast<uint32_t>(std::min<size_t>(entry.size(), UINT32_MAX));
    // The value announces the total size, capped at what 32 bits can hold.
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, requestor, property, incr_, 32, 1, &size);
    transfers_.push_back(
        {requestor, property, served.targets, static_cast<size_t>(found - targets.begin()), 0, stallDeadline()});
    return Conversion::incremental;
}

// Converts a list of target and property pairs read from the requestor's property. False means
// that the list could not be read as 32-bit items; pairs that fail individually do not fail the
// request.
bool X11SelectionOffer::convertMultiple(const Served& served, uint32_t requestor, uint32_t property,
                                        std::vector<const ServedTarget*>& written) {
    auto* c = connection_.get();
    xcb::Reply<xcb_get_property_reply_t> list(xcb_get_property_reply(
        c, xcb_get_property(c, 0, requestor, property, XCB_GET_PROPERTY_TYPE_ANY, 0, kMultiplePairs * 2),
        xcb::DiscardError()));
    if (!list || list->format != 32) return false;
    const auto* values = static_cast<const uint32_t*>(xcb_get_property_value(list.get()));
    // Dividing by 2 and multiplying again drops an unpaired last atom: 28 bytes are 7 atoms, of
    // which 6 are used.
    std::vector<uint32_t> pairs(values, values + xcb_get_property_value_length(list.get()) / 4 / 2 * 2);
    for (size_t i = 0; i < pairs.size(); i += 2) {
        const uint32_t target = pairs[i];
        Conversion conversion = Conversion::refused;
        // A MULTIPLE inside the list is refused, which rules out recursion.
        if (target != multiple_ && pairs[i + 1] != XCB_NONE) {
            conversion = convert(served, requestor, target, pairs[i + 1]);
        }
        if (conversion == Conversion::refused) pairs[i + 1] = XCB_NONE;
        if (conversion != Conversion::written) continue;
        for (const auto& entry : *served.targets) {
            if (entry.target == target) written.push_back(&entry);
        }
    }
    // The list goes back with the pairs that failed set to None.
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, requestor, property, list->type != XCB_NONE ? list->type : atomPair_,
                        32, static_cast<uint32_t>(pairs.size()), pairs.data());
    return true;
}

// Sends the next piece after the requestor has deleted the previous one. With pieces of 65536
// bytes, a target of 150000 bytes goes out as 65536, 65536, 18928 and then 0 bytes, the empty
// piece marking the end.
void X11SelectionOffer::continueTransfer(uint32_t requestor, uint32_t property) {
    auto* c = connection_.get();
    const auto found = std::find_if(transfers_.begin(), transfers_.end(), [&](const Transfer& t) {
        return t.requestor == requestor && t.property == property;
    });
    if (found == transfers_.end()) return;
    Transfer& transfer = *found;
    const ServedTarget& entry = (*transfer.targets)[transfer.index];
    const size_t unit = entry.format / 8;
    // Rounded down to whole items, so a tail smaller than one item counts as nothing left and the
    // transfer still ends.
    const size_t piece = std::min((entry.size() - transfer.sent) / unit * unit, pieceBytes_);
    xcb_change_property(c, XCB_PROP_MODE_APPEND, requestor, property, entry.type, entry.format,
                        static_cast<uint32_t>(piece / unit), entry.bytes() + transfer.sent);
    if (piece > 0) {
        transfer.sent += piece;
        // The deadline moves with every piece, so it limits the time without progress and not the
        // length of the whole transfer.
        transfer.stallsAt = stallDeadline();
        xcb_flush(c);
        return;
    }
    // The empty piece: the target is served whole.
    const Targets targets = transfer.targets;
    const ServedTarget& served = (*targets)[transfer.index];
    endTransfers(requestor, property, false);
    xcb_flush(c);
    notedTaken(requestor, served.target);
    countRead(requestor, served);
}

std::chrono::steady_clock::time_point X11SelectionOffer::stallDeadline() const {
    return Clock::now() +
           std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(limits_.stallSeconds));
}

// Removes a window's transfers, for one property or, with None, for all of them, and then stops
// watching the window if none are left.
void X11SelectionOffer::endTransfers(uint32_t requestor, uint32_t property, bool windowGone) {
    std::erase_if(transfers_, [&](const Transfer& t) {
        return t.requestor == requestor && (property == XCB_NONE || t.property == property);
    });
    // A destroyed window can take no request. The offer's own window must keep its event mask, or
    // serverTime() would get no more stamps.
    if (windowGone || requestor == window_) return;
    const auto there = [&](const Transfer& t) { return t.requestor == requestor; };
    if (std::any_of(transfers_.begin(), transfers_.end(), there)) return;
    // Nothing more is sent there: its events are no longer wanted.
    const uint32_t none = 0;
    xcb_change_window_attributes(connection_.get(), requestor, XCB_CW_EVENT_MASK, &none);
    xcb_flush(connection_.get());
}

// Whether a requestor counts as the focused application noted by offer(). The comparison of ids
// comes first, since the one by process costs a round trip.
bool X11SelectionOffer::fromFocus(uint32_t requestor) {
    std::optional<uint32_t> client, process;
    {
        std::lock_guard guard(lock_);
        client = focusClient_;
        process = focusProcess_;
    }
    // The focused window's connection, or another connection of its process.
    return !client || (requestor & ~idMask_) == *client || (process && processOf(requestor) == process);
}

// Counts a completed read of the current text by the focused application. Repeated reads each
// count, and targets without an offer number, such as those given to serve(), do not.
void X11SelectionOffer::countRead(uint32_t requestor, const ServedTarget& target) {
    {
        // A read of an earlier offer's text (a transfer that ended late) settles nothing now.
        std::lock_guard guard(lock_);
        if (target.offer == 0 || target.offer != offers_) return;
    }
    if (!fromFocus(requestor)) return;
    // Counted once the server has sent the answer on (a round trip): keys
    // posted after the count reach the client after the text.
    auto* c = connection_.get();
    // The server handles one connection's requests in order, so this reply shows that the answer
    // sent before it has been processed.
    xcb::Reply<xcb_get_input_focus_reply_t> sync(
        xcb_get_input_focus_reply(c, xcb_get_input_focus(c), xcb::DiscardError()));
    ++reads_;
}

}  // namespace tavelo::platform
