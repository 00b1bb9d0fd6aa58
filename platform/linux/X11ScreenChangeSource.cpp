#include "platform/linux/X11ScreenChangeSource.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstdlib>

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
    if (!version || pipe2(fds, O_CLOEXEC) != 0) {
        xcb_disconnect(c);
        return nullptr;
    }
    xcb_randr_select_input(c, opened->screen->root,
                           XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE | XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE |
                               XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE | XCB_RANDR_NOTIFY_MASK_RESOURCE_CHANGE);
    xcb_flush(c);
    return std::unique_ptr<X11ScreenChangeSource>(
        new X11ScreenChangeSource(c, randr->first_event, fds[1], fds[0], std::move(post)));
}

X11ScreenChangeSource::X11ScreenChangeSource(xcb_connection_t* connection, uint8_t firstEvent, int stopFd, int wakeFd,
                                             Post post)
    : connection_(connection), firstEvent_(firstEvent), stopFd_(stopFd), wakeFd_(wakeFd), post_(std::move(post)) {
    thread_ = std::thread([this] { run(); });
}

X11ScreenChangeSource::~X11ScreenChangeSource() {
    const char stop = 1;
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
        while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
            const uint8_t type = event->response_type & 0x7F;
            if (type == firstEvent_ + XCB_RANDR_SCREEN_CHANGE_NOTIFY || type == firstEvent_ + XCB_RANDR_NOTIFY) {
                changed = true;
            }
            std::free(event);
        }
        if (changed && post_) post_(WorkspaceEvent::screenParametersChanged);
        if (poll(fds, 2, -1) < 0) continue;
        if (fds[1].revents) return;
    }
}

}  // namespace tavelo::platform
