#include "platform/linux/X11SelectionOffer.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <sys/uio.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <vector>

#include "platform/linux/XcbReply.h"

namespace tavelo::platform {

namespace {

// Latin-1 bytes of a UTF-8 text; empty when a character lies beyond U+00FF.
std::optional<std::string> latin1(const std::string& utf8) {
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

std::unique_ptr<X11SelectionOffer> X11SelectionOffer::open(const std::string& displayName) {
    std::unique_ptr<xcb_connection_t, ConnectionCloser> connection(
        xcb_connect(displayName.empty() ? nullptr : displayName.c_str(), nullptr));
    if (!connection || xcb_connection_has_error(connection.get())) return nullptr;
    if (xcb_setup_roots_iterator(xcb_get_setup(connection.get())).rem == 0) return nullptr;
    std::unique_ptr<X11SelectionOffer> offer(new X11SelectionOffer(std::move(connection)));
    if (offer->wakeFd_ < 0 || offer->window_ == 0) return nullptr;
    return offer;
}

X11SelectionOffer::X11SelectionOffer(std::unique_ptr<xcb_connection_t, ConnectionCloser> connection)
    : connection_(std::move(connection)) {
    auto* c = connection_.get();
    const xcb_setup_t* setup = xcb_get_setup(c);
    idMask_ = setup->resource_id_mask;
    root_ = xcb_setup_roots_iterator(setup).data->root;
    // A ChangeProperty request's header is 24 bytes (28 with BIG-REQUESTS).
    largestProperty_ = size_t{xcb_get_maximum_request_length(c)} * 4 - 28;
    clipboard_ = atom("CLIPBOARD");
    primary_ = XCB_ATOM_PRIMARY;
    targets_ = atom("TARGETS");
    atomType_ = XCB_ATOM_ATOM;
    manager_ = atom("CLIPBOARD_MANAGER");
    saveTargets_ = atom("SAVE_TARGETS");
    handOverProperty_ = atom("TAVELO_SAVE_TARGETS");
    window_ = xcb_generate_id(c);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window_, root_, -1, -1, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, 0, nullptr);
    xcb::Reply<xcb_get_input_focus_reply_t> sync(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    if (!sync || clipboard_ == XCB_NONE || targets_ == XCB_NONE || manager_ == XCB_NONE) {
        window_ = 0;
        return;
    }
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ >= 0) thread_ = std::thread([this] { run(); });
}

X11SelectionOffer::~X11SelectionOffer() {
    stopping_ = true;
    wake();
    if (thread_.joinable()) thread_.join();
    if (wakeFd_ >= 0) ::close(wakeFd_);
}

uint32_t X11SelectionOffer::atom(const std::string& name) {
    auto* c = connection_.get();
    xcb::Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
        c, xcb_intern_atom(c, 0, static_cast<uint16_t>(name.size()), name.data()), xcb::DiscardError()));
    return reply ? reply->atom : XCB_NONE;
}

void X11SelectionOffer::wake() {
    if (wakeFd_ < 0) return;
    const uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(wakeFd_, &one, sizeof one);
}

bool X11SelectionOffer::owns(uint32_t selection) {
    auto* c = connection_.get();
    xcb::Reply<xcb_get_selection_owner_reply_t> reply(
        xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, selection), xcb::DiscardError()));
    // Events read with the reply are the thread's to answer.
    wake();
    return reply && reply->owner == window_;
}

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
    const size_t size = 32 + size_t{words} * 4;
    size_t at = 32;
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
    return pid;
}

X11SelectionContent X11SelectionOffer::textContent(const std::string& text) {
    X11SelectionContent content = {{"UTF8_STRING", "UTF8_STRING", 8, bytes(text)},
                                   {"TEXT", "UTF8_STRING", 8, bytes(text)},
                                   {"text/plain;charset=utf-8", "text/plain;charset=utf-8", 8, bytes(text)}};
    if (const auto asLatin1 = latin1(text)) content.push_back({"STRING", "STRING", 8, bytes(*asLatin1)});
    return content;
}

std::shared_ptr<const std::vector<X11SelectionOffer::ServedTarget>> X11SelectionOffer::intern(
    const X11SelectionContent& content) {
    auto out = std::make_shared<std::vector<ServedTarget>>();
    for (const auto& target : content) {
        const uint32_t name = atom(target.target);
        const uint32_t type = atom(target.type.empty() ? target.target : target.type);
        const uint8_t format = target.format == 16 || target.format == 32 ? target.format : 8;
        if (name == XCB_NONE || type == XCB_NONE || name == targets_) continue;
        out->push_back({name, type, format, target.data});
    }
    return out;
}

bool X11SelectionOffer::take(uint32_t selection, Served served) {
    auto* c = connection_.get();
    {
        std::lock_guard guard(lock_);
        served_[selection] = std::move(served);
    }
    xcb_set_selection_owner(c, window_, selection, XCB_CURRENT_TIME);
    return owns(selection);
}

bool X11SelectionOffer::offer(std::string text, const X11SelectionContent& markers) {
    if (text.size() > largestProperty_) return false;
    auto* c = connection_.get();
    xcb::Reply<xcb_get_input_focus_reply_t> focus(
        xcb_get_input_focus_reply(c, xcb_get_input_focus(c), xcb::DiscardError()));
    std::optional<uint32_t> client;
    // None and PointerRoot (0, 1) name no window; the keys then go where the pointer is.
    if (focus && focus->focus > 1 && focus->focus != root_) client = focus->focus & ~idMask_;
    X11SelectionContent content = textContent(text);
    content.insert(content.end(), markers.begin(), markers.end());
    auto interned = intern(content);
    // Only reads of the text show that the paste was taken.
    auto counted = std::make_shared<std::vector<ServedTarget>>(*interned);
    const size_t textTargets = textContent(text).size();
    for (size_t i = 0; i < counted->size() && i < textTargets; ++i) (*counted)[i].counted = true;
    const std::shared_ptr<const std::vector<ServedTarget>> targets = counted;
    const std::optional<uint32_t> process = client ? processOf(focus->focus) : std::nullopt;
    {
        std::lock_guard guard(lock_);
        focusClient_ = client;
        focusProcess_ = process;
    }
    const bool clipboard = take(clipboard_, {targets, true});
    const bool primary = take(primary_, {targets, true});
    return clipboard && primary;
}

bool X11SelectionOffer::serve(const std::string& selectionName, X11SelectionContent content) {
    const uint32_t selection = selectionName == "PRIMARY" ? primary_ : atom(selectionName);
    if (selection == XCB_NONE) return false;
    if (content.empty()) {
        if (owns(selection)) {
            xcb_set_selection_owner(connection_.get(), XCB_NONE, selection, XCB_CURRENT_TIME);
            xcb_flush(connection_.get());
        }
        std::lock_guard guard(lock_);
        served_.erase(selection);
        return true;
    }
    return take(selection, {intern(content), false});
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

bool X11SelectionOffer::handOver(double timeoutSeconds) {
    auto* c = connection_.get();
    if (!owns(clipboard_)) return false;
    xcb::Reply<xcb_get_selection_owner_reply_t> manager(
        xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, manager_), xcb::DiscardError()));
    if (!manager || manager->owner == XCB_NONE) return false;
    std::vector<uint32_t> targets;
    {
        std::lock_guard guard(lock_);
        if (const auto found = served_.find(clipboard_); found != served_.end()) {
            for (const auto& target : *found->second.targets) targets.push_back(target.target);
        }
        handOverAnswer_.reset();
    }
    // The targets to keep go in the property the manager is asked to convert into.
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window_, handOverProperty_, atomType_, 32,
                        static_cast<uint32_t>(targets.size()), targets.data());
    xcb_convert_selection(c, window_, manager_, saveTargets_, handOverProperty_, XCB_CURRENT_TIME);
    xcb_flush(c);
    wake();
    std::unique_lock guard(lock_);
    const bool answered = handOverAnswered_.wait_for(guard, std::chrono::duration<double>(timeoutSeconds),
                                                     [&] { return handOverAnswer_.has_value(); });
    return answered && *handOverAnswer_;
}

void X11SelectionOffer::run() {
    auto* c = connection_.get();
    const int fd = xcb_get_file_descriptor(c);
    while (!stopping_) {
        while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
            const uint8_t kind = event->response_type & 0x7F;
            if (kind == XCB_SELECTION_REQUEST) {
                answer(event);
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
                // Another client has the selection: its content here is no longer needed.
                const auto* clear = reinterpret_cast<const xcb_selection_clear_event_t*>(event);
                xcb::Reply<xcb_get_selection_owner_reply_t> owner(xcb_get_selection_owner_reply(
                    c, xcb_get_selection_owner(c, clear->selection), xcb::DiscardError()));
                if (owner && owner->owner != window_) {
                    std::lock_guard guard(lock_);
                    served_.erase(clear->selection);
                }
            }
            std::free(event);
        }
        if (xcb_connection_has_error(c)) return;
        pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
        if (fds[1].revents & POLLIN) {
            uint64_t count = 0;
            [[maybe_unused]] const auto got = ::read(wakeFd_, &count, sizeof count);
        }
    }
}

void X11SelectionOffer::answer(const void* event) {
    const auto* request = static_cast<const xcb_selection_request_event_t*>(event);
    auto* c = connection_.get();
    Served served;
    std::optional<uint32_t> client, process;
    {
        std::lock_guard guard(lock_);
        if (const auto found = served_.find(request->selection); found != served_.end()) served = found->second;
        client = focusClient_;
        process = focusProcess_;
    }
    // A requestor of the old conventions names no property: the target is the property.
    const uint32_t property = request->property != XCB_NONE ? request->property : request->target;
    bool answered = false;
    bool content = false;
    const bool ours = request->owner == window_ && served.targets;
    if (ours && request->target == targets_) {
        std::vector<uint32_t> targets = {targets_};
        for (const auto& target : *served.targets) targets.push_back(target.target);
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, request->requestor, property, atomType_, 32,
                            static_cast<uint32_t>(targets.size()), targets.data());
        answered = true;
    } else if (ours) {
        for (const auto& target : *served.targets) {
            if (target.target != request->target || target.data.size() > largestProperty_) continue;
            xcb_change_property(c, XCB_PROP_MODE_REPLACE, request->requestor, property, target.type, target.format,
                                static_cast<uint32_t>(target.data.size() / (target.format / 8)), target.data.data());
            answered = true;
            content = target.counted;
            break;
        }
    }
    // The focused window's connection, or another connection of its process.
    const bool offered = ours && served.offeredText;
    const bool fromFocus = offered && (!client || (request->requestor & ~idMask_) == *client ||
                                       (process && processOf(request->requestor) == process));
    if (fromFocus) ++focusedRequests_;
    const bool focusedRead = content && fromFocus;
    xcb_selection_notify_event_t notify{};
    notify.response_type = XCB_SELECTION_NOTIFY;
    notify.time = request->time;
    notify.requestor = request->requestor;
    notify.selection = request->selection;
    notify.target = request->target;
    notify.property = answered ? property : XCB_NONE;
    xcb_send_event(c, 0, request->requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&notify));
    xcb_flush(c);
    if (!focusedRead) return;
    // Counted once the server has sent the answer on (a round trip): keys
    // posted after the count reach the client after the text.
    xcb::Reply<xcb_get_input_focus_reply_t> sync(
        xcb_get_input_focus_reply(c, xcb_get_input_focus(c), xcb::DiscardError()));
    ++reads_;
}

}  // namespace tavelo::platform
