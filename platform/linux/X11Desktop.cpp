/*
 * Answers accessibility, window list, display and workspace queries for an X11 desktop over one
 * xcb connection. An element's token says what it is: 0 is the application, a value below 2^32 a
 * client window, and a window id with the close button bit that window's button. clientOf turns a
 * token back into a window and checks its owner on the way. Most window queries rest on
 * stacking(), which walks the root's children from top to bottom, and on properties read through
 * cached atoms. Changes go out as window requests or as messages to the root, which the window
 * manager acts on.
 */
#include "platform/linux/X11Desktop.h"

#include "platform/linux/X11Monitors.h"
#include "platform/linux/XcbReply.h"


#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>

namespace tavelo::platform {

namespace {

using xcb::FreeDeleter;
using xcb::Reply;
using xcb::DiscardError;

// Close buttons are elements of their own: their window's id with this bit set.
constexpr uint64_t closeButtonBit = uint64_t(1) << 40;

// Values of the first field of WM_STATE as ICCCM numbers them. The iconic one is also what a
// WM_CHANGE_STATE message carries.
constexpr uint32_t withdrawnState = 0;
constexpr uint32_t iconicState = 3;
// Layers reported by windowList: ordinary windows have 0, and these three rank above them in
// rising order.
constexpr int64_t aboveLayer = 3;
constexpr int64_t dockLayer = 20;
constexpr int64_t overrideRedirectLayer = 101;

// WM_NORMAL_HINTS flags and the offsets of the minimum and maximum sizes.
constexpr uint32_t minSizeFlag = 1u << 4;
constexpr uint32_t maxSizeFlag = 1u << 5;

// Rectangles that do not meet give a size of 0, not a negative one: spans 0 to 100 and 150 to 250
// would give 100 - 150 = -50, raised to 0.
DesktopRect intersection(const DesktopRect& a, const DesktopRect& b) {
    const double x = std::max(a.x, b.x);
    const double y = std::max(a.y, b.y);
    const double right = std::min(a.maxX(), b.maxX());
    const double bottom = std::min(a.maxY(), b.maxY());
    return {x, y, std::max(right - x, 0.0), std::max(bottom - y, 0.0)};
}

}  // namespace

std::shared_ptr<X11Desktop> X11Desktop::open(const std::string& displayName) {
    const auto opened = xcb::openScreen(displayName);
    if (!opened) return nullptr;
    auto desktop = std::shared_ptr<X11Desktop>(new X11Desktop(opened->connection, opened->screen->root));
    // The root's size is taken once, at opening; monitors() uses it when no monitor is listed.
    desktop->rootRect_ = {0, 0, double(opened->screen->width_in_pixels), double(opened->screen->height_in_pixels)};
    return desktop;
}

X11Desktop::X11Desktop(xcb_connection_t* connection, xcb_window_t root) : connection_(connection), root_(root) {}

X11Desktop::~X11Desktop() { xcb_disconnect(connection_); }

xcb_atom_t X11Desktop::atom(const char* name) {
    // Interning costs a round trip, and the queries below name the same few atoms again and again,
    // so they are kept by name.
    if (auto found = atoms_.find(name); found != atoms_.end()) return found->second;
    Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
        connection_, xcb_intern_atom(connection_, 0, static_cast<uint16_t>(std::strlen(name)), name), DiscardError()));
    const xcb_atom_t value = reply ? reply->atom : XCB_NONE;
    atoms_[name] = value;
    return value;
}

std::vector<uint32_t> X11Desktop::cardinals(xcb_window_t window, xcb_atom_t property, xcb_atom_t type) {
    Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
        connection_, xcb_get_property(connection_, 0, window, property, type, 0, 4096), DiscardError()));
    // A missing property has type NONE, and one of another type comes without value bytes. Both
    // give an empty list, so callers cannot tell a missing property from an empty one.
    if (!reply || reply->format != 32 || reply->type == XCB_NONE) return {};
    const auto* values = static_cast<const uint32_t*>(xcb_get_property_value(reply.get()));
    // The length is in bytes, and format 32 makes each value four of them.
    const int count = xcb_get_property_value_length(reply.get()) / 4;
    return std::vector<uint32_t>(values, values + count);
}

std::optional<std::string> X11Desktop::text(xcb_window_t window, xcb_atom_t property, xcb_atom_t type) {
    Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
        connection_, xcb_get_property(connection_, 0, window, property, type, 0, 16384), DiscardError()));
    // The request's length counts four-byte units, so up to 65536 bytes are read. Unlike
    // cardinals, a missing property gives nothing here, while an empty one gives an empty string.
    if (!reply || reply->format != 8 || reply->type == XCB_NONE) return std::nullopt;
    const auto* bytes = static_cast<const char*>(xcb_get_property_value(reply.get()));
    // Built from the reported length: the bytes need not end in a null, and WM_CLASS has nulls
    // inside.
    return std::string(bytes, bytes + xcb_get_property_value_length(reply.get()));
}

std::optional<int32_t> X11Desktop::windowPID(xcb_window_t window) {
    const auto values = cardinals(window, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL);
    if (values.empty()) return std::nullopt;
    return static_cast<int32_t>(values[0]);
}

bool X11Desktop::hasWMState(xcb_window_t window) {
    // A withdrawn window (state 0) is no longer the window manager's.
    const xcb_atom_t wmState = atom("WM_STATE");
    const auto state = cardinals(window, wmState, wmState);
    // Window managers set WM_STATE on the windows they manage, so its presence tells a client from
    // a frame or a helper window.
    return !state.empty() && state[0] != withdrawnState;
}

xcb_window_t X11Desktop::clientBelow(xcb_window_t window, int depth) {
    // The window itself is tested before the depth, so a depth of 0 still accepts the window but
    // looks at no children.
    if (hasWMState(window)) return window;
    if (depth <= 0) return XCB_NONE;
    Reply<xcb_query_tree_reply_t> tree(
        xcb_query_tree_reply(connection_, xcb_query_tree(connection_, window), DiscardError()));
    if (!tree) return XCB_NONE;
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    const int count = xcb_query_tree_children_length(tree.get());
    // Searches depth first from the topmost child down, so with several clients under one frame
    // the upper one is found.
    for (int i = count - 1; i >= 0; --i) {
        if (const xcb_window_t client = clientBelow(children[i], depth - 1)) return client;
    }
    return XCB_NONE;
}

std::vector<X11Desktop::TopLevel> X11Desktop::stacking() {
    std::vector<TopLevel> list;
    Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(connection_, xcb_query_tree(connection_, root_), DiscardError()));
    if (!tree) return list;
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    const int count = xcb_query_tree_children_length(tree.get());
    for (int i = count - 1; i >= 0; --i) {  // the tree lists bottom to top
        const xcb_window_t frame = children[i];
        Reply<xcb_get_window_attributes_reply_t> attributes(
            xcb_get_window_attributes_reply(connection_, xcb_get_window_attributes(connection_, frame), DiscardError()));
        Reply<xcb_get_geometry_reply_t> geometry(
            xcb_get_geometry_reply(connection_, xcb_get_geometry(connection_, frame), DiscardError()));
        // A window may be destroyed between the tree query and these two, which then get no reply;
        // it is skipped. Input-only windows draw nothing and are left out as well.
        if (!attributes || !geometry || attributes->_class == XCB_WINDOW_CLASS_INPUT_ONLY) continue;
        TopLevel top;
        top.frame = frame;
        top.overrideRedirect = attributes->override_redirect;
        top.viewable = attributes->map_state == XCB_MAP_STATE_VIEWABLE;
        // X reports the size without the border but the position with it, so a window 100 wide
        // with a border of 2 covers 104.
        const double border = geometry->border_width;
        top.bounds = {double(geometry->x), double(geometry->y), geometry->width + 2 * border,
                      geometry->height + 2 * border};
        // The window manager does not handle override-redirect windows such as menus, so they
        // count as their own client. Others are searched up to three levels down, past the frames
        // a window manager puts round its clients.
        top.client = top.overrideRedirect ? frame : clientBelow(frame, 3);
        // A managed-looking window without a client below it, such as a withdrawn one, is left
        // out, so the entries of the list have a usable client.
        if (top.client == XCB_NONE) continue;
        list.push_back(top);
    }
    return list;
}

std::vector<xcb_window_t> X11Desktop::clients() {
    // The window manager's own list is preferred. Without one, the clients are gathered from the
    // window tree, from bottom to top, and override-redirect windows are passed over.
    const auto managed = cardinals(root_, atom("_NET_CLIENT_LIST"), XCB_ATOM_WINDOW);
    if (!managed.empty()) return {managed.begin(), managed.end()};
    std::vector<xcb_window_t> list;
    const auto tops = stacking();
    for (auto it = tops.rbegin(); it != tops.rend(); ++it) {
        if (!it->overrideRedirect) list.push_back(it->client);
    }
    return list;
}

xcb_window_t X11Desktop::topLevelOf(xcb_window_t window) {
    // Climbs from parent to parent until the window is a direct child of the root. The limit of 16
    // steps bounds the number of round trips, and a deeper window gives none.
    for (int depth = 0; depth < 16 && window != XCB_NONE; ++depth) {
        Reply<xcb_query_tree_reply_t> tree(
            xcb_query_tree_reply(connection_, xcb_query_tree(connection_, window), DiscardError()));
        if (!tree) return XCB_NONE;
        if (tree->parent == root_ || tree->parent == XCB_NONE) return window;
        window = tree->parent;
    }
    return XCB_NONE;
}

std::optional<xcb_window_t> X11Desktop::activeClient() {
    const auto active = cardinals(root_, atom("_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW);
    // The window manager's word is taken first; the input focus below is the fallback when it
    // names no window.
    if (!active.empty() && active[0] != XCB_NONE) return active[0];
    Reply<xcb_get_input_focus_reply_t> focus(
        xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), DiscardError()));
    // These focus values name no particular client, so there is nothing to look up.
    if (!focus || focus->focus == XCB_NONE || focus->focus == XCB_INPUT_FOCUS_POINTER_ROOT || focus->focus == root_) {
        return std::nullopt;
    }
    if (hasWMState(focus->focus)) return focus->focus;
    // The focus often lies on a child inside the client. The search then climbs to the top-level
    // window and goes back down to the client from there.
    const xcb_window_t top = topLevelOf(focus->focus);
    if (top == XCB_NONE) return std::nullopt;
    const xcb_window_t client = clientBelow(top, 3);
    if (client == XCB_NONE) return std::nullopt;
    return client;
}

std::optional<DesktopRect> X11Desktop::clientFrame(xcb_window_t client) {
    Reply<xcb_get_geometry_reply_t> geometry(
        xcb_get_geometry_reply(connection_, xcb_get_geometry(connection_, client), DiscardError()));
    if (!geometry) return std::nullopt;
    // A client's own geometry is relative to its parent, often a frame, so its origin is
    // translated to root coordinates.
    Reply<xcb_translate_coordinates_reply_t> origin(xcb_translate_coordinates_reply(
        connection_, xcb_translate_coordinates(connection_, client, root_, 0, 0), DiscardError()));
    if (!origin) return std::nullopt;
    const auto [left, right, top, bottom] = frameExtents(client);
    // Adds the decorations to the client area. A client of 800 x 600 at (105, 130) with extents 5,
    // 5, 30 and 5 gives a frame of 810 x 635 at (100, 100).
    return DesktopRect{origin->dst_x - left, origin->dst_y - top, geometry->width + left + right,
                       geometry->height + top + bottom};
}

std::array<double, 4> X11Desktop::frameExtents(xcb_window_t client) {
    const auto extents = cardinals(client, atom("_NET_FRAME_EXTENTS"), XCB_ATOM_CARDINAL);
    // The property lists left, right, top and bottom. Without it the decorations count as zero and
    // the frame equals the client area.
    if (extents.size() < 4) return {0, 0, 0, 0};
    return {double(extents[0]), double(extents[1]), double(extents[2]), double(extents[3])};
}

bool X11Desktop::configure(xcb_window_t client, uint16_t mask, const std::vector<uint32_t>& values) {
    // The values must stand in the order of the mask's bits, x before y and width before height.
    // The checked form lets the call below wait for the server's verdict.
    const xcb_void_cookie_t cookie = xcb_configure_window_checked(connection_, client, mask, values.data());
    std::unique_ptr<xcb_generic_error_t, FreeDeleter> error(xcb_request_check(connection_, cookie));
    // True means that the server took the request. A window manager may still redirect it and
    // choose another position or size.
    return !error && !xcb_connection_has_error(connection_);
}

bool X11Desktop::sendRootMessage(xcb_window_t client, const char* type, std::array<uint32_t, 5> data) {
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = client;
    message.type = atom(type);
    for (size_t i = 0; i < data.size(); ++i) message.data.data32[i] = data[i];
    // The event goes to the root with the two substructure masks, which is where a window manager
    // listens; the window field names the client concerned. Success tells of the sending, not of
    // the window manager's compliance.
    const xcb_void_cookie_t cookie = xcb_send_event_checked(
        connection_, 0, root_, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
        reinterpret_cast<const char*>(&message));
    std::unique_ptr<xcb_generic_error_t, FreeDeleter> error(xcb_request_check(connection_, cookie));
    return !error && !xcb_connection_has_error(connection_);
}

bool X11Desktop::requestActive(xcb_window_t client) {
    // Source 2: a pager, which the window manager obeys without focus-stealing rules.
    return sendRootMessage(client, "_NET_ACTIVE_WINDOW", {2, XCB_CURRENT_TIME, XCB_NONE, 0, 0});
}

bool X11Desktop::requestState(xcb_window_t client, bool add, const char* first, const char* second) {
    // The fields are the action (1 adds, 0 removes), up to two states, and source 2 for a pager.
    // Two states in one message let both directions of maximising change together.
    return sendRootMessage(client, "_NET_WM_STATE", {add ? 1u : 0u, atom(first), second ? atom(second) : 0u, 2, 0});
}

bool X11Desktop::hasState(xcb_window_t client, const char* state) {
    const auto states = cardinals(client, atom("_NET_WM_STATE"), XCB_ATOM_ATOM);
    return std::find(states.begin(), states.end(), atom(state)) != states.end();
}

std::optional<xcb_window_t> X11Desktop::clientOf(const AXElement& element) {
    // Turns away the application element (0) and close buttons, whose bit lies above the 32 bits
    // of a window id. Callers that accept a button strip the bit first.
    if (element.token == 0 || (element.token >> 32) != 0) return std::nullopt;
    const auto window = static_cast<xcb_window_t>(element.token);
    const auto pid = windowPID(window);
    // The server may give a destroyed window's id to a new window, so the owner is compared again
    // at each use. A window without _NET_WM_PID cannot be reached through an element.
    if (!pid || *pid != element.pid) return std::nullopt;
    return window;
}

// Accessibility

bool X11Desktop::isProcessTrusted() const {
    if (xcb_connection_has_error(connection_)) return false;
    // GetInputFocus needs no arguments and has a reply, so it serves as a round trip that shows
    // whether the server still answers.
    Reply<xcb_get_input_focus_reply_t> reply(
        xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), DiscardError()));
    return reply != nullptr;
}

// Token 0 marks the application itself; whether the process exists or has windows is not looked
// up.
AXElement X11Desktop::applicationElement(int32_t pid) { return {pid, 0}; }

bool X11Desktop::setMessagingTimeout(const AXElement&, double) { return !xcb_connection_has_error(connection_); }

std::optional<AXElement> X11Desktop::elementAttribute(const AXElement& element, std::string_view attribute) {
    if (element.token == 0) {
        // Both names lead to the active client, and just when it belongs to the process asked
        // about.
        if (attribute != "AXFocusedWindow" && attribute != "AXMainWindow") return std::nullopt;
        const auto active = activeClient();
        if (!active) return std::nullopt;
        const auto pid = windowPID(*active);
        if (!pid || *pid != element.pid) return std::nullopt;
        return AXElement{element.pid, *active};
    }
    const auto client = clientOf(element);
    if (!client || attribute != "AXCloseButton") return std::nullopt;
    const auto protocols = cardinals(*client, atom("WM_PROTOCOLS"), XCB_ATOM_ATOM);
    // The button is offered on the same condition that sendDeleteWindow sets, so a window that
    // cannot be asked to close shows none.
    if (std::find(protocols.begin(), protocols.end(), atom("WM_DELETE_WINDOW")) == protocols.end()) {
        return std::nullopt;
    }
    // The window id stays in the low bits: window 0x400001 has the button 0x10000400001.
    return AXElement{element.pid, element.token | closeButtonBit};
}

std::optional<std::vector<AXElement>> X11Desktop::elementListAttribute(const AXElement& element,
                                                                       std::string_view attribute) {
    // Nothing means an unsuitable question or a lost connection; a process without windows gets an
    // empty list instead.
    if (element.token != 0 || attribute != "AXWindows" || xcb_connection_has_error(connection_)) return std::nullopt;
    std::vector<AXElement> list;
    // The order of stacking() is kept, so the frontmost window comes first.
    for (const auto& top : stacking()) {
        if (top.overrideRedirect) continue;
        if (const auto pid = windowPID(top.client); pid && *pid == element.pid) {
            list.push_back({element.pid, top.client});
        }
    }
    return list;
}

std::optional<int64_t> X11Desktop::intAttribute(const AXElement& element, std::string_view attribute) {
    const auto client = clientOf(element);
    if (!client || attribute != "AXWindowNumber") return std::nullopt;
    // This is the same number that windowList gives the window, so the two views can be matched.
    return static_cast<int64_t>(*client);
}

std::optional<bool> X11Desktop::boolAttribute(const AXElement& element, std::string_view attribute) {
    if (element.token == 0) {
        if (attribute != "AXFrontmost") return std::nullopt;
        const auto front = frontmostApplication();
        // With no frontmost application the answer is false, not nothing.
        return front && front->pid == element.pid;
    }
    const auto client = clientOf(element);
    if (!client) return std::nullopt;
    if (attribute == "AXMinimized") {
        const xcb_atom_t wmState = atom("WM_STATE");
        const auto state = cardinals(*client, wmState, wmState);
        // Without WM_STATE the window manager has not said whether the window is iconic, so no
        // answer is given.
        if (state.empty()) return std::nullopt;
        return state[0] == iconicState;
    }
    if (attribute == "AXFullScreen") return hasState(*client, "_NET_WM_STATE_FULLSCREEN");
    if (attribute == "AXZoomed") {
        // Maximised in one direction alone does not count.
        return hasState(*client, "_NET_WM_STATE_MAXIMIZED_VERT") && hasState(*client, "_NET_WM_STATE_MAXIMIZED_HORZ");
    }
    if (attribute == "AXMain" || attribute == "AXFocused") {
        const auto active = activeClient();
        return active && *active == *client;
    }
    return std::nullopt;
}

std::optional<std::string> X11Desktop::stringAttribute(const AXElement& element, std::string_view attribute) {
    if (element.token == 0) {
        if (attribute == "AXRole") return std::string("AXApplication");
        return std::nullopt;
    }
    // The button is handled before clientOf, which would refuse its token. Its window is still
    // checked with the bit removed, so a button does not outlive its window.
    if (element.token & closeButtonBit) {
        if (!clientOf({element.pid, element.token & ~closeButtonBit})) return std::nullopt;
        if (attribute == "AXRole") return std::string("AXButton");
        if (attribute == "AXSubrole") return std::string("AXCloseButton");
        return std::nullopt;
    }
    const auto client = clientOf(element);
    if (!client) return std::nullopt;
    if (attribute == "AXRole") return std::string("AXWindow");
    if (attribute == "AXTitle") {
        // The UTF-8 name comes first. The older WM_NAME is accepted with whatever type it has, and
        // its bytes are returned as stored.
        if (auto title = text(*client, atom("_NET_WM_NAME"), atom("UTF8_STRING"))) return title;
        return text(*client, XCB_ATOM_WM_NAME, XCB_ATOM_ANY);
    }
    if (attribute == "AXSubrole") {
        const auto types = cardinals(*client, atom("_NET_WM_WINDOW_TYPE"), XCB_ATOM_ATOM);
        // A window may list several types in order of preference, so the first one known here
        // decides.
        for (const xcb_atom_t type : types) {
            if (type == atom("_NET_WM_WINDOW_TYPE_NORMAL")) return std::string("AXStandardWindow");
            if (type == atom("_NET_WM_WINDOW_TYPE_DIALOG")) return std::string("AXDialog");
            if (type == atom("_NET_WM_WINDOW_TYPE_UTILITY") || type == atom("_NET_WM_WINDOW_TYPE_TOOLBAR") ||
                type == atom("_NET_WM_WINDOW_TYPE_MENU")) {
                return std::string("AXFloatingWindow");
            }
        }
        // The window has a type, but none of those above, as with a dock.
        if (!types.empty()) return std::string("AXUnknown");
        // Without a type, a transient window is a dialog.
        if (!cardinals(*client, XCB_ATOM_WM_TRANSIENT_FOR, XCB_ATOM_WINDOW).empty()) return std::string("AXDialog");
        return std::string("AXStandardWindow");
    }
    return std::nullopt;
}

std::optional<DesktopPoint> X11Desktop::pointAttribute(const AXElement& element, std::string_view attribute) {
    const auto client = clientOf(element);
    if (!client || attribute != "AXPosition") return std::nullopt;
    const auto frame = clientFrame(*client);
    if (!frame) return std::nullopt;
    // The position is the corner of the decorated frame, not of the client area; sizeAttribute
    // measures the same frame.
    return DesktopPoint{frame->x, frame->y};
}

std::optional<DesktopSize> X11Desktop::sizeAttribute(const AXElement& element, std::string_view attribute) {
    const auto client = clientOf(element);
    if (!client || attribute != "AXSize") return std::nullopt;
    const auto frame = clientFrame(*client);
    if (!frame) return std::nullopt;
    return DesktopSize{frame->width, frame->height};
}

std::optional<bool> X11Desktop::isAttributeSettable(const AXElement& element, std::string_view attribute) {
    const auto client = clientOf(element);
    if (!client) return std::nullopt;
    if (attribute == "AXSize") {
        // WM_SIZE_HINTS: flags, x, y, width, height, min w/h (5, 6), max w/h (7, 8), ...
        const auto hints = cardinals(*client, XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS);
        // A window whose smallest and largest sizes agree has a fixed size: minimum and maximum
        // both 640 x 480 give false. With hints too short or either flag missing, the size counts
        // as settable.
        if (hints.size() >= 9 && (hints[0] & minSizeFlag) && (hints[0] & maxSizeFlag) && hints[5] == hints[7] &&
            hints[6] == hints[8]) {
            return false;
        }
        return true;
    }
    return attribute == "AXPosition" || attribute == "AXMinimized" || attribute == "AXFullScreen" ||
           attribute == "AXMain" || attribute == "AXZoomed";
}

uint64_t X11Desktop::elementHash(const AXElement& element) { return element.token; }

bool X11Desktop::setPointAttribute(const AXElement& element, std::string_view attribute, DesktopPoint value) {
    // lround has no defined result for infinities and NaN, so these are refused before the
    // rounding.
    if (!std::isfinite(value.x) || !std::isfinite(value.y) || attribute != "AXPosition") return false;
    const auto client = clientOf(element);
    if (!client) return false;
    const auto x = static_cast<int32_t>(std::lround(value.x));
    const auto y = static_cast<int32_t>(std::lround(value.y));
    // Negative positions are valid, as for a monitor left of the origin. They travel as two's
    // complement, -10 as 4294967286, and the server reads them back as signed.
    return configure(*client, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y,
                     {static_cast<uint32_t>(x), static_cast<uint32_t>(y)});
}

bool X11Desktop::setSizeAttribute(const AXElement& element, std::string_view attribute, DesktopSize value) {
    if (!std::isfinite(value.width) || !std::isfinite(value.height) || attribute != "AXSize") return false;
    const auto client = clientOf(element);
    if (!client) return false;
    const auto [left, right, top, bottom] = frameExtents(*client);
    // The value is the frame's size, while the request sets the client's, so the decorations are
    // taken off: 810 x 635 with extents 5, 5, 30 and 5 asks for 800 x 600.
    const long width = std::lround(value.width - left - right);
    const long height = std::lround(value.height - top - bottom);
    // X sizes are 16 bits wide and may not be zero. The test comes after the subtraction, so a
    // frame smaller than its decorations is refused too.
    if (width < 1 || height < 1 || width > 65535 || height > 65535) return false;
    return configure(*client, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT,
                     {static_cast<uint32_t>(width), static_cast<uint32_t>(height)});
}

bool X11Desktop::setBoolAttribute(const AXElement& element, std::string_view attribute, bool value) {
    if (element.token == 0) {
        // An application can be brought to the front but not sent away from it, so false is
        // refused.
        if (attribute != "AXFrontmost" || !value) return false;
        return activate(element.pid);
    }
    const auto client = clientOf(element);
    if (!client) return false;
    if (attribute == "AXMinimized") {
        // ICCCM's message below covers iconifying; the way back is to ask for activation, which
        // also gives the window the focus.
        if (!value) return requestActive(*client);
        return sendRootMessage(*client, "WM_CHANGE_STATE", {iconicState, 0, 0, 0, 0});
    }
    if (attribute == "AXFullScreen") return requestState(*client, value, "_NET_WM_STATE_FULLSCREEN", nullptr);
    if (attribute == "AXZoomed") {
        return requestState(*client, value, "_NET_WM_STATE_MAXIMIZED_VERT", "_NET_WM_STATE_MAXIMIZED_HORZ");
    }
    return false;
}

bool X11Desktop::setElementAttribute(const AXElement& element, std::string_view attribute, const AXElement& value) {
    // The target must be the application element, and the window handed in must be of the same
    // process. clientOf then confirms that the window really belongs to it.
    if (element.token != 0 || value.pid != element.pid) return false;
    if (attribute != "AXMainWindow" && attribute != "AXFocusedWindow") return false;
    const auto client = clientOf(value);
    return client && requestActive(*client);
}

bool X11Desktop::performAction(const AXElement& element, std::string_view action) {
    if (element.token & closeButtonBit) {
        const auto client = clientOf({element.pid, element.token & ~closeButtonBit});
        if (!client || action != "AXPress") return false;
        return sendDeleteWindow(*client);
    }
    const auto client = clientOf(element);
    if (!client || action != "AXRaise") return false;
    // Changes the stacking alone; the focus is requested through requestActive.
    return configure(*client, XCB_CONFIG_WINDOW_STACK_MODE, {XCB_STACK_MODE_ABOVE});
}

bool X11Desktop::sendDeleteWindow(xcb_window_t client) {
    // ICCCM: a WM_PROTOCOLS client message naming WM_DELETE_WINDOW, sent to
    // the client itself; the client decides how it closes.
    const auto protocols = cardinals(client, atom("WM_PROTOCOLS"), XCB_ATOM_ATOM);
    // A client that does not list the protocol would not expect the message, so none is sent.
    if (std::find(protocols.begin(), protocols.end(), atom("WM_DELETE_WINDOW")) == protocols.end()) return false;
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = client;
    event.type = atom("WM_PROTOCOLS");
    event.data.data32[0] = atom("WM_DELETE_WINDOW");
    event.data.data32[1] = XCB_CURRENT_TIME;
    // With an empty event mask the server delivers the event to the client that created the
    // window, whatever events it has selected.
    const auto cookie = xcb_send_event_checked(connection_, 0, client, XCB_EVENT_MASK_NO_EVENT,
                                               reinterpret_cast<const char*>(&event));
    std::unique_ptr<xcb_generic_error_t, FreeDeleter> error(xcb_request_check(connection_, cookie));
    return !error;
}

// WindowServer

std::optional<std::vector<WindowServerEntry>> X11Desktop::windowList() {
    if (xcb_connection_has_error(connection_)) return std::nullopt;
    std::vector<WindowServerEntry> list;
    for (const auto& top : stacking()) {
        WindowServerEntry entry;
        // A window that names no process stays in the list, with the entry's default owner.
        if (const auto pid = windowPID(top.client)) entry.ownerPID = *pid;
        entry.number = top.client;
        // The outer rectangle of the top-level window, frame included, while the number above is
        // that of the client inside it.
        entry.bounds = top.bounds;
        entry.isOnScreen = top.viewable;
        int64_t layer = 0;
        // Override-redirect windows get their layer without a look at type or state, since window
        // managers do not manage them.
        if (top.overrideRedirect) {
            layer = overrideRedirectLayer;
        } else {
            const auto types = cardinals(top.client, atom("_NET_WM_WINDOW_TYPE"), XCB_ATOM_ATOM);
            // The dock type is tested before the state, so a dock that is also kept above others
            // has the dock layer.
            if (std::find(types.begin(), types.end(), atom("_NET_WM_WINDOW_TYPE_DOCK")) != types.end()) {
                layer = dockLayer;
            } else if (hasState(top.client, "_NET_WM_STATE_ABOVE")) {
                layer = aboveLayer;
            }
        }
        entry.layer = layer;
        list.push_back(entry);
    }
    return list;
}

// Displays

std::vector<X11Desktop::Monitor> X11Desktop::monitors() {
    std::vector<Monitor> list;
    for (const auto& m : listX11Monitors(connection_, root_)) {
        // The monitor's id is passed on a second time as its name atom, which displayName turns
        // into text.
        list.push_back({m.id, {double(m.x), double(m.y), double(m.width), double(m.height)}, m.primary, m.id});
    }
    // Without RandR 1.5 monitors the whole screen is the one display.
    if (list.empty()) list.push_back({x11WholeScreenDisplayID, rootRect_, true});
    // The list has at least one entry, and mainDisplayID and screens rely on that when they take
    // its front.
    return list;
}

std::optional<DesktopRect> X11Desktop::workArea() {
    const auto area = cardinals(root_, atom("_NET_WORKAREA"), XCB_ATOM_CARDINAL);
    if (area.size() < 4) return std::nullopt;
    size_t desktop = 0;
    if (const auto current = cardinals(root_, atom("_NET_CURRENT_DESKTOP"), XCB_ATOM_CARDINAL); !current.empty()) {
        desktop = current[0];
    }
    // The property holds four values for each desktop, so desktop 2 needs twelve. When the list is
    // shorter, the first desktop's area is used.
    if (area.size() < (desktop + 1) * 4) desktop = 0;
    const uint32_t* r = &area[desktop * 4];
    // The position is read as signed, the size as unsigned.
    return DesktopRect{double(int32_t(r[0])), double(int32_t(r[1])), double(r[2]), double(r[3])};
}

std::optional<std::vector<uint32_t>> X11Desktop::activeDisplayIDs() {
    if (xcb_connection_has_error(connection_)) return std::nullopt;
    std::vector<uint32_t> ids;
    for (const auto& m : monitors()) ids.push_back(m.id);
    return ids;
}

uint32_t X11Desktop::mainDisplayID() {
    const auto list = monitors();
    for (const auto& m : list) {
        if (m.primary) return m.id;
    }
    // With no monitor marked primary, the first one listed is the main display; screens() makes
    // the same choice for its baseline.
    return list.front().id;
}

DesktopRect X11Desktop::bounds(uint32_t displayID) {
    for (const auto& m : monitors()) {
        if (m.id == displayID) return m.bounds;
    }
    // An identifier that matches no monitor gives an empty-initialised rectangle.
    return {};
}

std::optional<std::string> X11Desktop::displayName(uint32_t displayID) {
    for (const auto& m : monitors()) {
        if (m.id != displayID || m.name == XCB_NONE) continue;
        Reply<xcb_get_atom_name_reply_t> reply(
            xcb_get_atom_name_reply(connection_, xcb_get_atom_name(connection_, m.name), DiscardError()));
        if (!reply) return std::nullopt;
        std::string name(xcb_get_atom_name_name(reply.get()),
                         static_cast<size_t>(xcb_get_atom_name_name_length(reply.get())));
        if (name.empty()) return std::nullopt;
        return name;
    }
    return std::nullopt;
}

std::vector<Screen> X11Desktop::screens() {
    const auto list = monitors();
    const auto area = workArea();
    double flipAround = list.front().bounds.maxY();
    for (const auto& m : list) {
        // The baseline must be known before the first rectangle is flipped, hence a pass of its
        // own. With a main display 1080 high, a neighbour of height 900 at the same top edge lands
        // at 1080 - 900 = 180.
        if (m.primary) flipAround = m.bounds.maxY();
    }
    // Screen coordinates grow upwards from the main display's bottom edge.
    const auto flipped = [&](const DesktopRect& r) { return DesktopRect{r.x, flipAround - r.maxY(), r.width, r.height}; };
    std::vector<Screen> screens;
    for (const auto& m : list) {
        DesktopRect visible = m.bounds;
        if (area) {
            // The work area is one rectangle for the whole desktop, so it is cut to each monitor.
            // A monitor it does not touch keeps its full bounds as visible.
            const DesktopRect part = intersection(m.bounds, *area);
            if (!part.isEmpty()) visible = part;
        }
        screens.push_back({m.id, flipped(m.bounds), flipped(visible)});
    }
    return screens;
}

// Workspace

RunningApplication X11Desktop::describe(xcb_window_t client, int32_t pid) {
    RunningApplication app;
    app.pid = pid;
    if (const auto wmClass = text(client, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING)) {
        // "instance\0class\0"
        const size_t nul = wmClass->find('\0');
        // Without a null the whole text is the instance name, as substr takes npos for the rest.
        const std::string instance = wmClass->substr(0, nul);
        if (nul != std::string::npos) {
            // For "xterm\0XTerm\0" the nulls are at 5 and 11, so 11 - 5 - 1 = 5 characters are
            // taken. If the second null is missing, the count is huge and substr stops at the end
            // of the text.
            const std::string className = wmClass->substr(nul + 1, wmClass->find('\0', nul + 1) - nul - 1);
            if (!className.empty()) app.localizedName = className;
        }
        if (!instance.empty()) app.bundleIdentifier = instance;
    }
    std::error_code error;
    // The link cannot be read when the process has gone or belongs to another user; the error code
    // keeps that from throwing, and the path is left unset.
    const auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
    if (!error) app.bundlePath = exe.string();
    return app;
}

std::vector<RunningApplication> X11Desktop::runningApplications() {
    std::vector<RunningApplication> list;
    std::set<int32_t> seen;
    const auto front = frontmostApplication();
    for (const xcb_window_t client : clients()) {
        const auto pid = windowPID(client);
        // A process with several windows appears once, described by the first of its clients.
        // Windows that name no process are passed over.
        if (!pid || !seen.insert(*pid).second) continue;
        RunningApplication app = describe(client, *pid);
        app.isActive = front && front->pid == *pid;
        list.push_back(app);
    }
    return list;
}

bool X11Desktop::activate(int32_t pid) {
    for (const auto& top : stacking()) {
        if (top.overrideRedirect) continue;
        // The walk runs from top to bottom, so the process's uppermost window is the one
        // activated. The result is that of the request, and false when the process has no such
        // window.
        if (const auto owner = windowPID(top.client); owner && *owner == pid) return requestActive(top.client);
    }
    return false;
}

std::optional<RunningApplication> X11Desktop::frontmostApplication() {
    const auto active = activeClient();
    if (!active) return std::nullopt;
    const auto pid = windowPID(*active);
    // An active window that names no process cannot be tied to an application, so there is no
    // frontmost one.
    if (!pid) return std::nullopt;
    RunningApplication app = describe(*active, *pid);
    app.isActive = true;
    return app;
}

RunningApplication X11Desktop::hostApplication() {
    RunningApplication host;
    // The host describes itself without asking the X server, so this works whether or not it has a
    // window.
    host.pid = static_cast<int32_t>(getpid());
    host.localizedName = "Tavelo Host";
    host.bundleIdentifier = "com.tavelo.host";
    std::error_code error;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
    if (!error) host.bundlePath = exe.string();
    return host;
}

}  // namespace tavelo::platform
