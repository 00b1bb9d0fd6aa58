/*
 * Plays the parts of an X selection exchange for tests: a reader that asks for targets, an owner
 * that serves them, and a clipboard manager that takes over the content. Each reader call, owner
 * and manager opens its own display connection, so they meet only through the X server, as
 * separate programs would. A reader sends a conversion request, waits for SelectionNotify, then
 * reads the property, piece by piece if the owner chose an incremental transfer. Owner and manager
 * each serve requests on a thread that their destructor stops and joins before closing the
 * connection. The manager reads with the same reader functions and then keeps the result alive in
 * a SelectionOwner.
 */
#include "support/XSelectionClients.h"

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <functional>

#include "support/TestEnvironment.h"

// Xlib's macros (None, Bool, Status...) clash with names in other headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace tavelo::test {

namespace {

using Clock = std::chrono::steady_clock;

// Pieces of an incremental transfer the owners of the tests send, as GTK and Qt do.
constexpr size_t kPieceBytes = size_t{256} << 10;

Clock::time_point patienceDeadline() {
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(patienceDuration);
}

// Carries the closure through XCheckIfEvent, which takes a plain function and one pointer;
// matches() unpacks it.
struct Matcher {
    std::function<bool(const XEvent&)> accept;
};

Bool matches(Display*, XEvent* event, XPointer matcher) {
    return reinterpret_cast<Matcher*>(matcher)->accept(*event) ? True : False;
}

// The next event `accept` takes, the others left queued in order, until `until`.
std::optional<XEvent> awaitEvent(Display* display, Clock::time_point until, std::function<bool(const XEvent&)> accept) {
    Matcher matcher{std::move(accept)};
    while (true) {
        // Sends requests still buffered and reads in what has arrived. Without the flush the other
        // side might never see the request whose answer is awaited here.
        XEventsQueued(display, QueuedAfterFlush);
        XEvent event;
        if (XCheckIfEvent(display, &event, matches, reinterpret_cast<XPointer>(&matcher))) return event;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left <= 0) return std::nullopt;
        pollfd p{ConnectionNumber(display), POLLIN, 0};
        // Waits at most 50 ms at a time, so Xlib's queue is looked at again even when the socket
        // shows nothing new.
        poll(&p, 1, static_cast<int>(std::min<long long>(left, 50)));
    }
}

std::string atomName(Display* display, Atom atom) {
    // None names no atom; asking the server for it would raise an X error.
    if (atom == None) return {};
    char* name = XGetAtomName(display, atom);
    std::string out = name ? name : "";
    if (name) XFree(name);
    return out;
}

struct Property {
    Atom type = None;
    int format = 0;
    std::string bytes;                  // formats 8 and 16
    std::vector<unsigned long> values;  // format 32
};

// One property as Tk reads it: none when it is larger than Tk reads at once.
std::optional<Property> getProperty(Display* display, Window window, Atom property, bool remove) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    // The length is counted in 32-bit units, hence the division by 4. `after` is the number of
    // bytes left unread, and the server deletes the property only when that is 0, so an oversized
    // one stays even with `remove` set.
    if (XGetWindowProperty(display, window, property, 0, tkPropertyBytes / 4, remove ? True : False,
                           AnyPropertyType, &type, &format, &count, &after, &data) != Success) {
        return std::nullopt;
    }
    std::optional<Property> out;
    if (after == 0) {
        // A property that does not exist also lands here, with type None and no data; readValue()
        // relies on telling that apart from an empty piece.
        out = Property{type, format, {}, {}};
        if (format == 32) {
            // Xlib hands format 32 data over as an array of long, which takes 8 bytes an item on
            // 64-bit Linux, so it must not be read as 32-bit integers.
            const auto* longs = reinterpret_cast<const unsigned long*>(data);
            out->values.assign(longs, longs + count);
        } else if (data) {
            // The count is in items: 10 items of format 16 are 20 bytes.
            out->bytes.assign(reinterpret_cast<const char*>(data), count * static_cast<unsigned long>(format / 8));
        }
    }
    if (data) XFree(data);
    return out;
}

// The value a selection owner answered into `property`, the incremental transfer read whole.
std::optional<Property> readValue(Display* display, Window window, Atom property) {
    const Atom incr = XInternAtom(display, "INCR", False);
    // Read without deleting, as the type decides what follows; the deletion below is done in
    // either case.
    auto first = getProperty(display, window, property, false);
    // For a plain value this tells the owner it has been taken; for INCR it starts the transfer.
    XDeleteProperty(display, window, property);
    XFlush(display);
    if (!first || first->type != incr) return first;
    // Deleting the INCR property asks for the first piece; an empty piece ends it.
    Property whole;
    while (true) {
        // Deletions raise PropertyNotify too, so only the state for a new value counts. The
        // deadline is fresh for each piece: a long transfer may outlast the patience as long as it
        // keeps moving.
        const auto piece = awaitEvent(display, patienceDeadline(), [&](const XEvent& e) {
            return e.type == PropertyNotify && e.xproperty.window == window && e.xproperty.atom == property &&
                   e.xproperty.state == PropertyNewValue;
        });
        if (!piece) return std::nullopt;
        // Reading with removal is also the request for the next piece.
        const auto value = getProperty(display, window, property, true);
        XFlush(display);
        if (!value) return std::nullopt;
        // The news of a value already gone (the INCR property's own): the piece is still to come.
        if (value->type == None) continue;
        // The type is set but there is no data: this is the closing piece, and what was gathered
        // is complete.
        if (value->bytes.empty() && value->values.empty()) return whole;
        whole.type = value->type;
        whole.format = value->format;
        whole.bytes += value->bytes;
        whole.values.insert(whole.values.end(), value->values.begin(), value->values.end());
    }
}

Offered asOffered(Display* display, const std::string& target, const Property& value) {
    Offered out{target, atomName(display, value.type), value.bytes};
    for (const unsigned long v : value.values) {
        // Atoms become their names and other numbers decimal text, one to a line: the atoms
        // TARGETS and UTF8_STRING give "TARGETS\nUTF8_STRING\n". targetsOf() splits on these line
        // ends.
        out.data += (value.type == XA_ATOM ? atomName(display, v) : std::to_string(v)) + "\n";
    }
    return out;
}

// Answers a request: its value is in `property`, or None when refused.
void answer(Display* display, const XSelectionRequestEvent& request, Atom property) {
    XSelectionEvent notify{};
    // The request's own fields are copied back, so the requestor can tell which conversion this
    // answers.
    notify.type = SelectionNotify;
    notify.requestor = request.requestor;
    notify.selection = request.selection;
    notify.target = request.target;
    notify.time = request.time;
    notify.property = property;
    // With an event mask of 0 the event goes to the client that created the requestor's window.
    XSendEvent(display, request.requestor, False, 0, reinterpret_cast<XEvent*>(&notify));
    XFlush(display);
}

Window requestorWindow(Display* display) {
    const Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
    // Chosen before any conversion is asked for, since the pieces of an incremental transfer are
    // announced by PropertyNotify alone.
    XSelectInput(display, window, PropertyChangeMask);
    return window;
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const Offered& o) {
    return out << o.target << " (" << o.type << ", " << o.data.size() << " bytes)";
}

// These targets are questions or instructions to the owner rather than forms of the content, so
// contentOf() and the clipboard manager leave them out of what they read.
bool isProtocolTarget(const std::string& target) {
    for (const char* name : {"TARGETS", "MULTIPLE", "TIMESTAMP", "DELETE", "SAVE_TARGETS", "INSERT_SELECTION",
                             "INSERT_PROPERTY", "INCR"}) {
        if (target == name) return true;
    }
    return false;
}

std::optional<Offered> readTarget(const std::string& displayName, const std::string& selection,
                                  const std::string& target) {
    Display* display = XOpenDisplay(displayName.c_str());
    if (!display) return std::nullopt;
    const Window window = requestorWindow(display);
    const Atom property = XInternAtom(display, "TEST_READ", False);
    XConvertSelection(display, XInternAtom(display, selection.c_str(), False),
                      XInternAtom(display, target.c_str(), False), property, window, CurrentTime);
    XFlush(display);
    std::optional<Offered> out;
    const auto notify = awaitEvent(display, patienceDeadline(), [&](const XEvent& e) {
        return e.type == SelectionNotify && e.xselection.requestor == window;
    });
    // A property of None means the owner refused, or that nobody owns the selection; the result
    // stays empty, as it does on a timeout.
    if (notify && notify->xselection.property != None) {
        if (const auto value = readValue(display, window, property)) out = asOffered(display, target, *value);
    }
    XCloseDisplay(display);
    return out;
}

std::optional<std::vector<std::optional<Offered>>> readMultiple(const std::string& displayName,
                                                                const std::string& selection,
                                                                const std::vector<std::string>& targets) {
    Display* display = XOpenDisplay(displayName.c_str());
    if (!display) return std::nullopt;
    const Window window = requestorWindow(display);
    // The pairs (target, property) to convert, in a property of the requestor's window.
    std::vector<long> pairs;
    for (size_t i = 0; i < targets.size(); ++i) {
        pairs.push_back(static_cast<long>(XInternAtom(display, targets[i].c_str(), False)));
        // Each target gets a property of its own, so that the values do not overwrite one another.
        pairs.push_back(static_cast<long>(XInternAtom(display, ("TEST_PAIR_" + std::to_string(i)).c_str(), False)));
    }
    const Atom list = XInternAtom(display, "TEST_MULTIPLE", False);
    XChangeProperty(display, window, list, XInternAtom(display, "ATOM_PAIR", False), 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(pairs.data()), static_cast<int>(pairs.size()));
    XConvertSelection(display, XInternAtom(display, selection.c_str(), False), XInternAtom(display, "MULTIPLE", False),
                      list, window, CurrentTime);
    XFlush(display);
    std::optional<std::vector<std::optional<Offered>>> out;
    const auto notify = awaitEvent(display, patienceDeadline(), [&](const XEvent& e) {
        return e.type == SelectionNotify && e.xselection.requestor == window;
    });
    // The owner marks failures in this same list before it answers, so the list is read again
    // here.
    const auto answered =
        notify && notify->xselection.property != None ? getProperty(display, window, list, true) : std::nullopt;
    // Equal sizes keep the index below in range. Pair i sits at 2 * i and 2 * i + 1, so the second
    // target's property is at index 3.
    if (answered && answered->values.size() == pairs.size()) {
        out.emplace();
        for (size_t i = 0; i < targets.size(); ++i) {
            std::optional<Offered> value;
            // A pair set to None: a target the owner could not convert.
            if (answered->values[2 * i + 1] != None) {
                if (const auto read = readValue(display, window, answered->values[2 * i + 1])) {
                    value = asOffered(display, targets[i], *read);
                }
            }
            // Pushed even when empty, so that result i still belongs to target i.
            out->push_back(std::move(value));
        }
    }
    XCloseDisplay(display);
    return out;
}

std::vector<std::string> targetsOf(const std::string& displayName, const std::string& selection) {
    std::vector<std::string> names;
    const auto list = readTarget(displayName, selection, "TARGETS");
    if (!list) return names;
    size_t start = 0;
    while (start < list->data.size()) {
        const size_t end = list->data.find('\n', start);
        names.push_back(list->data.substr(start, end - start));
        start = end + 1;
    }
    return names;
}

std::vector<Offered> contentOf(const std::string& displayName, const std::string& selection) {
    std::vector<Offered> out;
    // One conversion for each target, each over a new connection; a target that gives no value is
    // left out of the result.
    for (const auto& name : targetsOf(displayName, selection)) {
        if (isProtocolTarget(name)) continue;
        if (auto t = readTarget(displayName, selection, name)) out.push_back(*t);
    }
    return out;
}

SelectionOwner::SelectionOwner(const std::string& displayName, const std::string& selection,
                               std::vector<Offered> targets, Answers answers, double delaySeconds)
    : targets_(std::move(targets)), answers_(answers), delaySeconds_(delaySeconds) {
    display_ = XOpenDisplay(displayName.c_str());
    if (!display_) return;
    window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
    selection_ = XInternAtom(display_, selection.c_str(), False);
    XSetSelectionOwner(display_, selection_, window_, CurrentTime);
    // Setting the owner reports no result, so the server is asked who owns the selection now. The
    // round trip also means the claim has been handled before the constructor returns.
    owns_ = XGetSelectionOwner(display_, selection_) == window_;
    thread_ = std::thread([this] { run(); });
}

SelectionOwner::~SelectionOwner() {
    stopping_ = true;
    // run() uses `display_`, so the thread must end before the connection is closed.
    if (thread_.joinable()) thread_.join();
    if (display_) XCloseDisplay(display_);
}

int SelectionOwner::requestsOf(const std::string& target) {
    // run() counts on its own thread under the same lock. A target never asked for gives 0.
    std::lock_guard guard(lock_);
    return requests_[target];
}

void SelectionOwner::run() {
    const Atom targetsAtom = XInternAtom(display_, "TARGETS", False);
    const Atom incr = XInternAtom(display_, "INCR", False);
    while (!stopping_) {
        // Short waits let the loop notice `stopping_`. All events are accepted here, so those of
        // no interest are taken off the queue and dropped.
        const auto event =
            awaitEvent(display_, Clock::now() + std::chrono::milliseconds(50), [](const XEvent&) { return true; });
        if (!event || event->type != SelectionRequest) continue;
        const XSelectionRequestEvent& request = event->xselectionrequest;
        {
            std::lock_guard guard(lock_);
            // Counted before the choice to answer, so requests that are left unanswered show up in
            // requestsOf() as well.
            ++requests_[atomName(display_, request.target)];
        }
        if (answers_ == Answers::none) continue;
        if (request.target != targetsAtom) {
            if (answers_ == Answers::targetsOnly) continue;
            // The delay holds up content only; the list of targets is answered at once.
            if (delaySeconds_ > 0) std::this_thread::sleep_for(std::chrono::duration<double>(delaySeconds_));
        }
        // Older clients may name no property; the selection convention then has the owner use the
        // target atom as the property.
        const Atom property = request.property != None ? request.property : request.target;
        Atom answered = None;
        const Offered* incremental = nullptr;
        if (request.target == targetsAtom) {
            // The list starts with TARGETS itself, followed by the offered targets in their given
            // order.
            std::vector<Atom> atoms = {targetsAtom};
            for (const auto& t : targets_) atoms.push_back(XInternAtom(display_, t.target.c_str(), False));
            XChangeProperty(display_, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(atoms.data()), static_cast<int>(atoms.size()));
            answered = property;
        } else {
            for (const auto& t : targets_) {
                if (XInternAtom(display_, t.target.c_str(), False) != request.target) continue;
                // Exactly 262144 bytes still go in one property; one byte more makes the transfer
                // incremental.
                if (t.data.size() > kPieceBytes) {
                    // Must come before the INCR property is written, or the requestor's deletion
                    // of it could go unseen and the transfer would never start. The mask belongs
                    // to this connection and leaves the requestor's own choice alone.
                    XSelectInput(display_, request.requestor, PropertyChangeMask);
                    // INCR carries the size of the data to come, as a long because the format is
                    // 32.
                    const long size = static_cast<long>(t.data.size());
                    XChangeProperty(display_, request.requestor, property, incr, 32, PropModeReplace,
                                    reinterpret_cast<const unsigned char*>(&size), 1);
                    incremental = &t;
                } else {
                    XChangeProperty(display_, request.requestor, property,
                                    XInternAtom(display_, t.type.c_str(), False), 8, PropModeReplace,
                                    reinterpret_cast<const unsigned char*>(t.data.data()),
                                    static_cast<int>(t.data.size()));
                }
                answered = property;
            }
        }
        // Sent after the property has been written, since the requestor reads it as soon as this
        // arrives. With no matching target `answered` is still None, a refusal.
        answer(display_, request, answered);
        if (incremental) {
            // Runs to its end before the next request is taken; requests arriving meanwhile stay
            // queued, because the transfer picks out just its own events.
            sendIncrementally(request.requestor, property, XInternAtom(display_, incremental->type.c_str(), False),
                              incremental->data);
            XSelectInput(display_, request.requestor, NoEventMask);
            XFlush(display_);
        }
    }
}

void SelectionOwner::sendIncrementally(unsigned long requestor, unsigned long property, unsigned long type,
                                       const std::string& data) {
    // A single deadline for the whole transfer, so a requestor that goes away cannot hold the
    // thread for good.
    const auto until = patienceDeadline();
    size_t sent = 0;
    while (!stopping_ && Clock::now() < until) {
        // The first deletion is that of the INCR property, each later one that of a piece already
        // read.
        const auto deleted = awaitEvent(display_, Clock::now() + std::chrono::milliseconds(100), [&](const XEvent& e) {
            return e.type == PropertyNotify && e.xproperty.window == requestor && e.xproperty.atom == property &&
                   e.xproperty.state == PropertyDelete;
        });
        if (!deleted) continue;
        // 600 KiB go out as 256, 256 and 88 KiB, then as an empty piece.
        const size_t piece = std::min(kPieceBytes, data.size() - sent);
        XChangeProperty(display_, requestor, property, type, 8, PropModeAppend,
                        reinterpret_cast<const unsigned char*>(data.data() + sent), static_cast<int>(piece));
        XFlush(display_);
        // The empty piece has been written by now, which is what tells the requestor that the data
        // is complete.
        if (piece == 0) return;
        sent += piece;
    }
}

ClipboardManager::ClipboardManager(std::string displayName, Fetch fetch)
    : displayName_(std::move(displayName)), fetch_(fetch) {
    display_ = XOpenDisplay(displayName_.c_str());
    if (!display_) return;
    window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
    XSetSelectionOwner(display_, XInternAtom(display_, "CLIPBOARD_MANAGER", False), window_, CurrentTime);
    // Waits until the server has handled the claim, so that a client started afterwards finds the
    // manager there.
    XSync(display_, False);
    thread_ = std::thread([this] { run(); });
}

ClipboardManager::~ClipboardManager() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    // run() assigns `kept_`, so it is released only after the join. The kept owner has its own
    // connection and thread, and the clipboard content goes with it.
    kept_.reset();
    if (display_) XCloseDisplay(display_);
}

void ClipboardManager::run() {
    const Atom saveTargets = XInternAtom(display_, "SAVE_TARGETS", False);
    while (!stopping_) {
        // Other events stay queued, unlike in the owner's loop.
        const auto event = awaitEvent(display_, Clock::now() + std::chrono::milliseconds(50),
                                      [](const XEvent& e) { return e.type == SelectionRequest; });
        if (!event) continue;
        const XSelectionRequestEvent& request = event->xselectionrequest;
        Atom answered = None;
        if (request.target == saveTargets) {
            std::vector<Offered> saved;
            if (fetch_ == Fetch::multiple) {
                std::vector<std::string> names;
                for (const auto& name : targetsOf(displayName_, "CLIPBOARD")) {
                    if (!isProtocolTarget(name)) names.push_back(name);
                }
                for (auto& value : readMultiple(displayName_, "CLIPBOARD", names).value_or(
                         std::vector<std::optional<Offered>>{})) {
                    // Targets the owner could not convert are skipped, and the rest are still
                    // kept.
                    if (value) saved.push_back(std::move(*value));
                }
            } else {
                saved = contentOf(displayName_, "CLIPBOARD");
            }
            if (!saved.empty()) {
                // The content is fully read before ownership changes hands. The new owner is built
                // before an earlier one is destroyed, so even content held by the manager itself
                // can be saved again.
                kept_ = std::make_unique<SelectionOwner>(displayName_, "CLIPBOARD", std::move(saved));
                ++saves_;
                answered = request.property;
            }
        }
        // For a save this comes after the new owner is in place, so a client that exits on the
        // answer loses nothing that was saved. Other targets, and a save that found nothing, are
        // refused with None.
        answer(display_, request, answered);
    }
}

}  // namespace tavelo::test
