/*
 * Watches the root window of an X11 display on a private connection and turns RandR events and
 * active-window changes into workspace events for a callback. open() checks for RandR and selects
 * the events; the constructor then interns the atoms, records the current active process as a
 * baseline and starts the thread. From there run() drains the event queue, posts what it found,
 * and sleeps in poll() until the connection or the stop pipe is readable. The callback therefore
 * runs on this source's own thread.
 */
#include "platform/linux/X11ScreenChangeSource.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <optional>

#include <xcb/randr.h>
#include <xcb/xcb.h>

#include "platform/linux/XcbReply.h"

namespace tavelo::platform {

std::unique_ptr<X11ScreenChangeSource> X11ScreenChangeSource::open(const std::string& displayName, Post post) {
    auto opened = xcb::openScreen(displayName);
    if (!opened) return nullptr;
    xcb_connection_t* c = opened->connection;
    const xcb_query_extension_reply_t* randr = xcb_get_extension_data(c, &xcb_randr_id);
    xcb::Reply<xcb_randr_query_version_reply_t> version(
        randr && randr->present ? xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), xcb::DiscardError())
                                : nullptr);
    int fds[2];
    // The pipe is opened only once RandR has answered, so whichever check fails here, the
    // connection is the one thing to release.
    if (!version || pipe2(fds, O_CLOEXEC) != 0) {
        xcb_disconnect(c);
        return nullptr;
    }
    xcb_randr_select_input(c, opened->screen->root,
                           XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE | XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE |
                               XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE | XCB_RANDR_NOTIFY_MASK_RESOURCE_CHANGE);
    const uint32_t propertyChanges = XCB_EVENT_MASK_PROPERTY_CHANGE;
    // RandR's masks do not cover root properties; without this selection a new active window would
    // go unreported.
    xcb_change_window_attributes(c, opened->screen->root, XCB_CW_EVENT_MASK, &propertyChanges);
    xcb_flush(c);
    return std::unique_ptr<X11ScreenChangeSource>(
        new X11ScreenChangeSource(c, opened->screen->root, randr->first_event, fds[1], fds[0], std::move(post)));
}

X11ScreenChangeSource::X11ScreenChangeSource(xcb_connection_t* connection, uint32_t root, uint8_t firstEvent,
                                             int stopFd, int wakeFd, Post post)
    : connection_(connection),
      root_(root),
      firstEvent_(firstEvent),
      stopFd_(stopFd),
      wakeFd_(wakeFd),
      post_(std::move(post)) {
    activeWindowAtom_ = atom("_NET_ACTIVE_WINDOW");
    pidAtom_ = atom("_NET_WM_PID");
    // Read before the thread starts, so run() has a baseline to compare with and the window
    // already active at startup is not posted as an activation.
    lastActiveProcess_ = activeProcess();
    thread_ = std::thread([this] { run(); });
}

uint32_t X11ScreenChangeSource::atom(const char* name) {
    xcb::Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
        connection_, xcb_intern_atom(connection_, 0, static_cast<uint16_t>(std::strlen(name)), name),
        xcb::DiscardError()));
    return reply ? reply->atom : XCB_NONE;
}

int64_t X11ScreenChangeSource::activeProcess() {
    const auto cardinal = [this](xcb_window_t window, xcb_atom_t property, xcb_atom_t type) -> std::optional<uint32_t> {
        xcb::Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
            connection_, xcb_get_property(connection_, 0, window, property, type, 0, 1), xcb::DiscardError()));
        // A missing property comes back with format 0 and is rejected here, as is a value shorter
        // than the one 32-bit item that is read.
        if (!reply || reply->format != 32 || xcb_get_property_value_length(reply.get()) < 4) return std::nullopt;
        return *static_cast<const uint32_t*>(xcb_get_property_value(reply.get()));
    };
    const auto active = cardinal(root_, activeWindowAtom_, XCB_ATOM_WINDOW);
    if (!active || *active == XCB_NONE) return 0;
    return cardinal(*active, pidAtom_, XCB_ATOM_CARDINAL).value_or(0);
}

X11ScreenChangeSource::~X11ScreenChangeSource() {
    const char stop = 1;
    // The byte makes poll() return in run(), which leaves its loop. The descriptors and the
    // connection are in use by the thread until then, so they are released after the join.
    [[maybe_unused]] const auto written = write(stopFd_, &stop, 1);
    if (thread_.joinable()) thread_.join();
    close(stopFd_);
    close(wakeFd_);
    xcb_disconnect(connection_);
}

void X11ScreenChangeSource::run() {
    pollfd fds[2] = {{xcb_get_file_descriptor(connection_), POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    while (!xcb_connection_has_error(connection_)) {
        bool changed = false;
        bool activeChanged = false;
        while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
            // The top bit marks an event sent by another client; it is masked off before the type
            // is compared.
            const uint8_t type = event->response_type & 0x7F;
            if (type == firstEvent_ + XCB_RANDR_SCREEN_CHANGE_NOTIFY || type == firstEvent_ + XCB_RANDR_NOTIFY) {
                changed = true;
            } else if (type == XCB_PROPERTY_NOTIFY &&
                       reinterpret_cast<xcb_property_notify_event_t*>(event)->atom == activeWindowAtom_) {
                activeChanged = true;
            }
            std::free(event);
        }
        // One drain gives at most one post of each kind: five RandR events queued together become
        // a single screenParametersChanged.
        if (changed && post_) post_(WorkspaceEvent::screenParametersChanged);
        if (activeChanged) {
            // Another window of the same application is no activation.
            const int64_t process = activeProcess();
            // Process 0 means unknown and leaves the baseline alone: with 120 recorded, readings
            // of 0 and then 120 post nothing, while 0 and then 300 post once.
            if (process != 0 && process != lastActiveProcess_ && post_) post_(WorkspaceEvent::applicationActivated);
            if (process != 0) lastActiveProcess_ = process;
        }
        if (poll(fds, 2, -1) < 0) continue;
        if (fds[1].revents) return;
    }
}

}  // namespace tavelo::platform
