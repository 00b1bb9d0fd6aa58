#pragma once

#include <xcb/xcb.h>

#include <array>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Accessibility.h"
#include "platform/Displays.h"
#include "platform/HostWindows.h"
#include "platform/WindowServer.h"
#include "platform/Workspace.h"

namespace tavelo::platform {

// The windows and displays of an X11 desktop, read over the window manager
// conventions (ICCCM, EWMH) and RandR. Coordinates are the root window's.
//
// - Displays: the RandR 1.5 monitors in the server's order, each identified by
//   its name atom (stable while the monitor exists); the primary one is main
//   (the first when none is). Without RandR 1.5 monitors the whole screen is
//   display 1. A screen's visible frame is its part of
//   `_NET_WORKAREA` when a window manager sets it, else its bounds.
// - Window server: the root's stacking order, front to back. A managed window
//   is listed under the number of its client window (the one with WM_STATE
//   below the frame) with the frame's bounds and layer 0; a dock window is at
//   layer 20, a window kept above at layer 3, an override-redirect window at
//   layer 101. On screen means viewable.
// - Accessibility: an application is the set of client windows whose
//   `_NET_WM_PID` is its process identifier, front to back; the window number
//   is the client window's id. The frame includes `_NET_FRAME_EXTENTS`; the
//   size is settable unless WM_NORMAL_HINTS fix it; minimised comes from
//   WM_STATE, full screen and zoomed from `_NET_WM_STATE`; the focused and main
//   window is `_NET_ACTIVE_WINDOW`, else the client holding the input focus;
//   a window has a close button when it offers WM_DELETE_WINDOW. Trusted means
//   the display answers.
// - Workspace: the processes owning client windows (name: the class of
//   WM_CLASS, bundle identifier: its instance), in the window manager's client
//   order; frontmost is the owner of the active window.
// - Host windows: the host shows none of its own on X11.
class X11Desktop final : public Accessibility,
                         public WindowServer,
                         public Displays,
                         public Workspace,
                         public HostWindows {
public:
    // `displayName` empty: $DISPLAY. Null when the display cannot be opened.
    static std::shared_ptr<X11Desktop> open(const std::string& displayName);
    ~X11Desktop() override;
    X11Desktop(const X11Desktop&) = delete;
    X11Desktop& operator=(const X11Desktop&) = delete;

    // Accessibility
    bool isProcessTrusted() const override;
    AXElement applicationElement(int32_t pid) override;
    bool setMessagingTimeout(const AXElement& element, double seconds) override;
    std::optional<AXElement> elementAttribute(const AXElement& element, std::string_view attribute) override;
    std::optional<std::vector<AXElement>> elementListAttribute(const AXElement& element,
                                                               std::string_view attribute) override;
    std::optional<int64_t> intAttribute(const AXElement& element, std::string_view attribute) override;
    std::optional<bool> boolAttribute(const AXElement& element, std::string_view attribute) override;
    std::optional<std::string> stringAttribute(const AXElement& element, std::string_view attribute) override;
    std::optional<DesktopPoint> pointAttribute(const AXElement& element, std::string_view attribute) override;
    std::optional<DesktopSize> sizeAttribute(const AXElement& element, std::string_view attribute) override;
    std::optional<bool> isAttributeSettable(const AXElement& element, std::string_view attribute) override;
    uint64_t elementHash(const AXElement& element) override;
    // Position and size are configure requests of the client window: the
    // frame's origin (with north-west gravity the window manager puts the
    // frame there) and the frame's size less `_NET_FRAME_EXTENTS`. Full screen
    // and zoom (both maximised states) are `_NET_WM_STATE` requests;
    // unminimising, "AXFrontmost", "AXMainWindow" and "AXFocusedWindow" ask
    // for `_NET_ACTIVE_WINDOW`; minimising asks WM_CHANGE_STATE; "AXRaise"
    // restacks the window on top; "AXPress" on the close button sends the
    // client WM_DELETE_WINDOW. Success means the server took the request.
    bool setPointAttribute(const AXElement& element, std::string_view attribute, DesktopPoint value) override;
    bool setSizeAttribute(const AXElement& element, std::string_view attribute, DesktopSize value) override;
    bool setBoolAttribute(const AXElement& element, std::string_view attribute, bool value) override;
    bool setElementAttribute(const AXElement& element, std::string_view attribute, const AXElement& value) override;
    bool performAction(const AXElement& element, std::string_view action) override;

    // WindowServer
    std::optional<std::vector<WindowServerEntry>> windowList() override;

    // Displays
    std::optional<std::vector<uint32_t>> activeDisplayIDs() override;
    uint32_t mainDisplayID() override;
    DesktopRect bounds(uint32_t displayID) override;
    // The RandR monitor's name (its output's, unless a client named it).
    std::optional<std::string> displayName(uint32_t displayID) override;
    std::vector<Screen> screens() override;

    // Workspace
    std::vector<RunningApplication> runningApplications() override;
    std::optional<RunningApplication> frontmostApplication() override;
    RunningApplication hostApplication() override;
    // Asks `_NET_ACTIVE_WINDOW` for the front client window of the process.
    bool activate(int32_t pid) override;

    // HostWindows
    bool applicationIsActive() override { return false; }
    std::optional<uint64_t> keyWindow() override { return std::nullopt; }
    std::optional<HostWindow> window(uint64_t) override { return std::nullopt; }
    void setFrameOrigin(uint64_t, DesktopPoint) override {}

private:
    struct Monitor {
        uint32_t id = 0;
        DesktopRect bounds;
        bool primary = false;
        uint32_t name = 0;  // atom; none for the whole screen without RandR
    };
    // A top-level window of the root in stacking order.
    struct TopLevel {
        xcb_window_t frame = XCB_NONE;
        xcb_window_t client = XCB_NONE;  // the frame itself for unmanaged windows
        bool overrideRedirect = false;
        bool viewable = false;
        DesktopRect bounds;
    };

    X11Desktop(xcb_connection_t* connection, xcb_window_t root);
    xcb_atom_t atom(const char* name);
    std::vector<uint32_t> cardinals(xcb_window_t window, xcb_atom_t property, xcb_atom_t type);
    std::optional<std::string> text(xcb_window_t window, xcb_atom_t property, xcb_atom_t type);
    std::optional<int32_t> windowPID(xcb_window_t window);
    bool hasWMState(xcb_window_t window);
    xcb_window_t clientBelow(xcb_window_t window, int depth);
    std::vector<TopLevel> stacking();  // front to back
    std::vector<xcb_window_t> clients();  // the window manager's client order
    std::optional<xcb_window_t> activeClient();
    xcb_window_t topLevelOf(xcb_window_t window);
    std::optional<DesktopRect> clientFrame(xcb_window_t client);
    bool hasState(xcb_window_t client, const char* state);
    std::vector<Monitor> monitors();
    std::optional<DesktopRect> workArea();
    RunningApplication describe(xcb_window_t client, int32_t pid);
    // The client window an element names, when it still belongs to the element's process.
    std::optional<xcb_window_t> clientOf(const AXElement& element);
    std::array<double, 4> frameExtents(xcb_window_t client);  // left, right, top, bottom
    bool configure(xcb_window_t client, uint16_t mask, const std::vector<uint32_t>& values);
    bool sendRootMessage(xcb_window_t client, const char* type, std::array<uint32_t, 5> data);
    bool requestActive(xcb_window_t client);
    // Asks the client to close the window (WM_DELETE_WINDOW).
    bool sendDeleteWindow(xcb_window_t client);
    bool requestState(xcb_window_t client, bool add, const char* first, const char* second);

    xcb_connection_t* connection_;
    xcb_window_t root_;
    DesktopRect rootRect_;
    std::map<std::string, xcb_atom_t> atoms_;
};

}  // namespace tavelo::platform
