/*
 * Reads another client's X selection over a private xcb connection, turning the asynchronous
 * convert, notify and fetch-property exchange into blocking calls bounded by a deadline. A caller
 * takes a turn, which holds the lock and fixes the deadline, and passes it to the public reads;
 * these resolve names to atoms and send each request through one conversion routine that waits for
 * events. All conversions share a single window and property, so they must run one after another
 * under that lock. After a missed deadline the window is replaced before the next request, so a
 * late answer cannot be taken for a new one.
 */
#include "platform/linux/X11SelectionReader.h"

#include <poll.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <set>

#include "platform/linux/XcbReply.h"

namespace tavelo::platform {

namespace {

// Targets that ask the owner to do something or describe the selection, not content.
constexpr const char* kProtocolTargets[] = {"TARGETS",       "MULTIPLE",         "TIMESTAMP",       "DELETE",
                                            "SAVE_TARGETS",  "INSERT_SELECTION", "INSERT_PROPERTY", "INCR"};

}  // namespace

void X11SelectionReader::ConnectionCloser::operator()(xcb_connection_t* connection) const {
    xcb_disconnect(connection);
}

std::unique_ptr<X11SelectionReader> X11SelectionReader::open(const std::string& displayName, double timeoutSeconds,
                                                             size_t maximumBytes) {
    std::unique_ptr<xcb_connection_t, ConnectionCloser> connection(
        xcb_connect(displayName.empty() ? nullptr : displayName.c_str(), nullptr));
    // xcb_connect reports failure through an error state on the object it returns, so a null test
    // alone would not notice a display that did not open. The owning pointer disconnects on this
    // return too.
    if (!connection || xcb_connection_has_error(connection.get())) return nullptr;
    // The constructor dereferences the first screen for its root window, so a server without
    // screens has to be turned away here.
    if (xcb_setup_roots_iterator(xcb_get_setup(connection.get())).rem == 0) return nullptr;
    std::unique_ptr<X11SelectionReader> reader(
        new X11SelectionReader(std::move(connection), timeoutSeconds, maximumBytes));
    // A constructor that could not finish its setup leaves window_ at 0, which is how the failure
    // reaches this point.
    if (reader->window_ == 0) return nullptr;
    return reader;
}

X11SelectionReader::X11SelectionReader(std::unique_ptr<xcb_connection_t, ConnectionCloser> connection,
                                       double timeoutSeconds, size_t maximumBytes)
    : connection_(std::move(connection)), timeoutSeconds_(timeoutSeconds), maximumBytes_(maximumBytes) {
    auto* c = connection_.get();
    const uint32_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    property_ = atom("TAVELO_SELECTION_READ");
    targets_ = atom("TARGETS");
    incr_ = atom("INCR");
    root_ = root;
    const uint32_t window = xcb_generate_id(c);
    // Property changes must be selected for the incremental transfer, whose pieces are announced
    // by them. The selection answer itself is sent straight to the window and needs no mask.
    const uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, root, -1, -1, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &events);
    // This round trip pushes out the window request and shows that the connection still answers.
    // window_ is set only if that and all three atoms succeeded.
    xcb::Reply<xcb_get_input_focus_reply_t> sync(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    if (sync && property_ != XCB_NONE && targets_ != XCB_NONE && incr_ != XCB_NONE) window_ = window;
}

X11SelectionReader::~X11SelectionReader() = default;

// The mutex is not recursive: a thread that holds a turn must pass it on, and must not call the
// overloads without a turn, which take one of their own and would wait on the same lock.
X11SelectionReader::Turn X11SelectionReader::turn() {
    std::unique_lock guard(lock_);
    // Counted from now: the time spent waiting for other reads is not this one's.
    const Deadline deadline = std::chrono::steady_clock::now() +
                              std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                  std::chrono::duration<double>(timeoutSeconds_));
    return Turn(std::move(guard), deadline);
}

void X11SelectionReader::renewWindow() {
    auto* c = connection_.get();
    xcb_destroy_window(c, window_);
    const uint32_t window = xcb_generate_id(c);
    const uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, root_, -1, -1, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &events);
    xcb_flush(c);
    // What the old window was sent is of no use any more.
    while (xcb_generic_event_t* event = xcb_poll_for_event(c)) std::free(event);
    // The draining above drops only what has already arrived. Later events for the old window are
    // rejected by the window comparisons in convert, which use this new id.
    window_ = window;
}

// Interning creates a name the server does not know yet, so XCB_NONE here means the request
// failed, not that the name is unknown.
uint32_t X11SelectionReader::atom(const std::string& name) {
    auto* c = connection_.get();
    xcb::Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
        c, xcb_intern_atom(c, 0, static_cast<uint16_t>(name.size()), name.data()), xcb::DiscardError()));
    return reply ? reply->atom : XCB_NONE;
}

std::string X11SelectionReader::atomName(uint32_t atom) {
    auto* c = connection_.get();
    xcb::Reply<xcb_get_atom_name_reply_t> reply(
        xcb_get_atom_name_reply(c, xcb_get_atom_name(c, atom), xcb::DiscardError()));
    if (!reply) return {};
    // The name in the reply is not null-terminated, so its length has to be passed along.
    return std::string(xcb_get_atom_name_name(reply.get()), xcb_get_atom_name_name_length(reply.get()));
}

// Events the predicate turns down are freed and lost, so a caller can wait for just one kind of
// event at a time. False means the deadline passed or the connection failed.
template <typename Accept>
bool X11SelectionReader::awaitEvent(Deadline deadline, Accept accept) {
    auto* c = connection_.get();
    xcb_flush(c);
    while (true) {
        // The queue is emptied before polling because xcb may have read events from the socket
        // while fetching a reply; poll would not report those. It also lets an event that is
        // already here count when the deadline has just passed.
        while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
            const bool accepted = accept(event);
            std::free(event);
            if (accepted) return true;
        }
        if (xcb_connection_has_error(c)) return false;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) return false;
        pollfd p{xcb_get_file_descriptor(c), POLLIN, 0};
        // Each sleep is capped at one second, after which the connection and deadline are checked
        // again: with 2500 ms left it sleeps at most 1000, 1000 and then about 500 ms. An
        // interrupting signal just goes round the loop.
        if (::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000))) < 0 && errno != EINTR) return false;
    }
}

X11SelectionReader::Outcome X11SelectionReader::convert(uint32_t selection, uint32_t target, size_t room,
                                                        Deadline deadline, Answer& answer) {
    auto* c = connection_.get();
    // Clears any value an earlier conversion left, so what is read after the notify belongs to
    // this request.
    xcb_delete_property(c, window_, property_);
    xcb_convert_selection(c, window_, selection, target, property_, XCB_CURRENT_TIME);
    bool refused = false;
    const bool notified = awaitEvent(deadline, [&](xcb_generic_event_t* event) {
        // Owners deliver this event with SendEvent, which sets the top bit of the type: 31 arrives
        // as 159, and the mask brings it back to 31.
        if ((event->response_type & 0x7F) != XCB_SELECTION_NOTIFY) return false;
        const auto* notify = reinterpret_cast<const xcb_selection_notify_event_t*>(event);
        if (notify->requestor != window_ || notify->selection != selection || notify->target != target) return false;
        // A notify without a property is the protocol's way of saying no. The server sends the
        // same when the selection has no owner.
        refused = notify->property == XCB_NONE;
        return true;
    });
    if (!notified) return Outcome::late;
    if (refused) return Outcome::refused;
    // One more 32-bit unit than there is room for: a property larger than the room shows as bytes left.
    const uint32_t units = static_cast<uint32_t>(std::min<size_t>(room / 4 + 1, UINT32_MAX / 4));
    xcb::Reply<xcb_get_property_reply_t> first(xcb_get_property_reply(
        c, xcb_get_property(c, 0, window_, property_, XCB_GET_PROPERTY_TYPE_ANY, 0, units), xcb::DiscardError()));
    if (!first) return Outcome::refused;
    answer = Answer{};
    answer.type = first->type;
    answer.format = first->format;
    // A property that is absent despite the notify also takes this branch: it gives format 0 and
    // no data, which callers treat as not given.
    if (first->type != incr_) {
        xcb_delete_property(c, window_, property_);
        xcb_flush(c);
        const int length = xcb_get_property_value_length(first.get());
        // Both tests are needed because the request is rounded up to whole units. With room 100 it
        // asks for 26 units, 104 bytes: a property of 102 bytes arrives complete and fails on
        // length, while one of 200 fails on the bytes left over.
        if (first->bytes_after > 0 || static_cast<size_t>(length) > room) return Outcome::refused;
        const auto* bytes = static_cast<const uint8_t*>(xcb_get_property_value(first.get()));
        answer.data.assign(bytes, bytes + length);
        return Outcome::answered;
    }
    // Incremental: deleting the property asks for the first piece; each piece
    // comes as a new value and is deleted on reading; an empty one ends it.
    answer.type = 0;
    xcb_delete_property(c, window_, property_);
    while (true) {
        const bool piece = awaitEvent(deadline, [&](xcb_generic_event_t* event) {
            if ((event->response_type & 0x7F) != XCB_PROPERTY_NOTIFY) return false;
            const auto* notify = reinterpret_cast<const xcb_property_notify_event_t*>(event);
            // Our own deletions raise this event as well, with the deleted state, so the state
            // must be checked. The event for the INCR marker itself came before the notify and was
            // dropped by the first wait.
            return notify->window == window_ && notify->atom == property_ &&
                   notify->state == XCB_PROPERTY_NEW_VALUE;
        });
        if (!piece) return Outcome::late;
        // The delete flag removes the value in the same request that reads it, and that removal
        // tells the owner to send the next piece.
        xcb::Reply<xcb_get_property_reply_t> reply(
            xcb_get_property_reply(c, xcb_get_property(c, 1, window_, property_, XCB_GET_PROPERTY_TYPE_ANY, 0,
                                                       UINT32_MAX / 4),
                                   xcb::DiscardError()));
        if (!reply) return Outcome::refused;
        const int length = xcb_get_property_value_length(reply.get());
        if (length == 0) {
            xcb_flush(c);
            return Outcome::answered;
        }
        answer.type = reply->type;
        answer.format = reply->format;
        // The limit applies to the sum of the pieces: with room 100 and 60 bytes held, a piece of
        // 50 ends the transfer. Pieces already collected stay in the answer, so it may be used
        // only when the outcome is answered.
        if (answer.data.size() + static_cast<size_t>(length) > room) {
            // Past the room: what the owner sends next goes to a window that is gone.
            renewWindow();
            return Outcome::refused;
        }
        const auto* bytes = static_cast<const uint8_t*>(xcb_get_property_value(reply.get()));
        answer.data.insert(answer.data.end(), bytes, bytes + length);
    }
}

std::optional<std::vector<uint32_t>> X11SelectionReader::contentTargets(uint32_t selection, Deadline deadline) {
    auto* c = connection_.get();
    if (xcb_connection_has_error(c) || selection == XCB_NONE) return std::nullopt;
    xcb::Reply<xcb_get_selection_owner_reply_t> owner(
        xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, selection), xcb::DiscardError()));
    if (!owner) return std::nullopt;
    // No owner is a valid, empty result; nullopt is kept for failures and for owners that do not
    // give a usable list.
    if (owner->owner == XCB_NONE) return std::vector<uint32_t>{};
    Answer list;
    const Outcome outcome = convert(selection, targets_, 64 * 1024, deadline, list);
    if (outcome == Outcome::late) renewWindow();
    // Atoms are 32-bit items, which the server delivers in this client's byte order, so the bytes
    // can be copied directly: 12 bytes make three atoms.
    if (outcome != Outcome::answered || list.format != 32) return std::nullopt;
    std::vector<uint32_t> targets(list.data.size() / 4);
    std::memcpy(targets.data(), list.data.data(), targets.size() * 4);
    std::set<uint32_t> skipped;
    for (const char* name : kProtocolTargets) skipped.insert(atom(name));
    std::vector<uint32_t> out;
    std::set<uint32_t> seen;
    for (const uint32_t target : targets) {
        // Repeated targets are dropped but the owner's order is kept: TARGETS, UTF8_STRING,
        // STRING, UTF8_STRING becomes UTF8_STRING, STRING.
        if (target == XCB_NONE || skipped.contains(target) || !seen.insert(target).second) continue;
        out.push_back(target);
    }
    return out;
}

std::optional<X11SelectionContent> X11SelectionReader::read(Turn& turn, const std::string& selectionName,
                                                            const std::vector<std::string>* wanted, bool* whole) {
    const Deadline deadline = turn.deadline();
    if (whole) *whole = true;
    const uint32_t selection = atom(selectionName);
    const auto targets = contentTargets(selection, deadline);
    if (!targets) return std::nullopt;
    X11SelectionContent content;
    size_t kept = 0;
    for (const uint32_t target : *targets) {
        std::string name = atomName(target);
        // Filtering walks the owner's list, so a wanted target that is not offered is simply not
        // met and does not clear `whole`.
        if (wanted && std::find(wanted->begin(), wanted->end(), name) == wanted->end()) continue;
        Answer answer;
        // The room shrinks with what is kept: with a limit of 100 and 70 kept, a 40-byte target is
        // left out and a later one of 20 still fits. The subtraction cannot wrap, since an
        // answered conversion never exceeds its room.
        const Outcome outcome = convert(selection, target, maximumBytes_ - kept, deadline, answer);
        if (outcome == Outcome::late) {
            // One target not given in time: the owner is not answering.
            renewWindow();
            return std::nullopt;
        }
        if (outcome != Outcome::answered || answer.format == 0) {
            if (whole) *whole = false;
            continue;
        }
        kept += answer.data.size();
        content.push_back({std::move(name), atomName(answer.type), answer.format, std::move(answer.data)});
    }
    return content;
}

std::optional<std::vector<std::string>> X11SelectionReader::targets(Turn& turn, const std::string& selectionName) {
    const auto targets = contentTargets(atom(selectionName), turn.deadline());
    if (!targets) return std::nullopt;
    std::vector<std::string> names;
    for (const uint32_t target : *targets) names.push_back(atomName(target));
    return names;
}

// Asks for the target directly without fetching the list first, so a missing owner, a refusal,
// excess size and lateness all end as none.
std::optional<X11SelectionTarget> X11SelectionReader::readTarget(Turn& turn, const std::string& selectionName,
                                                                 const std::string& targetName) {
    const Deadline deadline = turn.deadline();
    const uint32_t selection = atom(selectionName);
    const uint32_t target = atom(targetName);
    if (selection == XCB_NONE || target == XCB_NONE || xcb_connection_has_error(connection_.get())) return std::nullopt;
    Answer answer;
    const Outcome outcome = convert(selection, target, maximumBytes_, deadline, answer);
    if (outcome == Outcome::late) renewWindow();
    if (outcome != Outcome::answered || answer.format == 0) return std::nullopt;
    return X11SelectionTarget{targetName, atomName(answer.type), answer.format, std::move(answer.data)};
}

}  // namespace tavelo::platform
