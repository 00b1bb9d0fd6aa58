#include "platform/linux/X11SelectionOffer.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cerrno>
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
    // A ChangeProperty request's header is 24 bytes.
    largestProperty_ = size_t{xcb_get_maximum_request_length(c)} * 4 - 24;
    clipboard_ = atom("CLIPBOARD");
    primary_ = XCB_ATOM_PRIMARY;
    targets_ = atom("TARGETS");
    utf8_ = atom("UTF8_STRING");
    text_ = atom("TEXT");
    plain_ = atom("text/plain;charset=utf-8");
    string_ = XCB_ATOM_STRING;
    atomType_ = XCB_ATOM_ATOM;
    window_ = xcb_generate_id(c);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window_, root_, -1, -1, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, 0, nullptr);
    xcb::Reply<xcb_get_input_focus_reply_t> sync(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    if (!sync || clipboard_ == XCB_NONE || utf8_ == XCB_NONE) {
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

uint32_t X11SelectionOffer::atom(const char* name) {
    auto* c = connection_.get();
    xcb::Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
        c, xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name), xcb::DiscardError()));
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

bool X11SelectionOffer::offer(std::string text) {
    if (text.size() > largestProperty_) return false;
    auto* c = connection_.get();
    xcb::Reply<xcb_get_input_focus_reply_t> focus(
        xcb_get_input_focus_reply(c, xcb_get_input_focus(c), xcb::DiscardError()));
    std::optional<uint32_t> client;
    // None and PointerRoot (0, 1) name no window; the keys then go where the pointer is.
    if (focus && focus->focus > 1 && focus->focus != root_) client = focus->focus & ~idMask_;
    {
        std::lock_guard guard(lock_);
        offered_ = std::move(text);
        focusClient_ = client;
    }
    xcb_set_selection_owner(c, window_, clipboard_, XCB_CURRENT_TIME);
    xcb_set_selection_owner(c, window_, primary_, XCB_CURRENT_TIME);
    return owns(clipboard_) && owns(primary_);
}

void X11SelectionOffer::run() {
    auto* c = connection_.get();
    const int fd = xcb_get_file_descriptor(c);
    while (!stopping_) {
        while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
            if ((event->response_type & 0x7F) == XCB_SELECTION_REQUEST) answer(event);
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
    std::string text;
    std::optional<uint32_t> client;
    {
        std::lock_guard guard(lock_);
        text = offered_;
        client = focusClient_;
    }
    // A requestor of the old conventions names no property: the target is the property.
    const uint32_t property = request->property != XCB_NONE ? request->property : request->target;
    bool answered = false;
    bool content = false;
    const bool ours = request->owner == window_ && (request->selection == clipboard_ || request->selection == primary_);
    const auto asLatin1 = latin1(text);
    if (ours && request->target == targets_) {
        std::vector<uint32_t> targets = {targets_, utf8_, text_, plain_};
        if (asLatin1) targets.push_back(string_);
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, request->requestor, property, atomType_, 32,
                            static_cast<uint32_t>(targets.size()), targets.data());
        answered = true;
    } else if (ours && (request->target == utf8_ || request->target == text_ || request->target == plain_)) {
        const uint32_t type = request->target == plain_ ? plain_ : utf8_;
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, request->requestor, property, type, 8,
                            static_cast<uint32_t>(text.size()), text.data());
        answered = content = true;
    } else if (ours && request->target == string_ && asLatin1) {
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, request->requestor, property, string_, 8,
                            static_cast<uint32_t>(asLatin1->size()), asLatin1->data());
        answered = content = true;
    }
    const bool focusedRead = content && (!client || (request->requestor & ~idMask_) == *client);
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
