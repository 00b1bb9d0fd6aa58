/*
 * Registers a new display mode over XCB: it connects to the display, takes the first output from
 * the current screen resources, builds timings around the requested size, creates the mode and
 * attaches it to that output. Each step needs the one before, and a failure returns 0.
 */
#include "support/RandrTestModes.h"

#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>

namespace tavelo::test {

uint32_t addRandrMode(const std::string& display, int width, int height) {
    xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(c)) {
        xcb_disconnect(c);
        return 0;
    }
    // Declared only after the connection check, so the error path above disconnects by hand and
    // each return below leaves it to this destructor.
    struct Closer {
        xcb_connection_t* c;
        ~Closer() { xcb_disconnect(c); }
    } closer{c};
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    auto* resources = xcb_randr_get_screen_resources_current_reply(
        c, xcb_randr_get_screen_resources_current(c, screen->root), nullptr);
    if (!resources) return 0;
    std::unique_ptr<void, decltype(&std::free)> freeResources(resources, &std::free);
    if (xcb_randr_get_screen_resources_current_outputs_length(resources) < 1) return 0;
    const xcb_randr_output_t output = xcb_randr_get_screen_resources_current_outputs(resources)[0];

    const std::string name = std::to_string(width) + "x" + std::to_string(height) + "_test";
    xcb_randr_mode_info_t info{};
    info.width = uint16_t(width);
    info.height = uint16_t(height);
    info.hsync_start = uint16_t(width + 48);
    info.hsync_end = uint16_t(width + 80);
    info.htotal = uint16_t(width + 160);
    info.vsync_start = uint16_t(height + 3);
    info.vsync_end = uint16_t(height + 9);
    info.vtotal = uint16_t(height + 30);
    // Pixels per frame, blanking included, times 60 frames: 640x480 gives 800 * 510 * 60 =
    // 24480000. Widening htotal first keeps the product in 32-bit unsigned arithmetic.
    info.dot_clock = uint32_t(info.htotal) * info.vtotal * 60;
    info.name_len = uint16_t(name.size());
    auto* created = xcb_randr_create_mode_reply(
        c, xcb_randr_create_mode(c, screen->root, info, uint32_t(name.size()), name.data()), nullptr);
    if (!created) return 0;
    const uint32_t mode = created->mode;
    std::free(created);
    // The checked request waits for the server's verdict, so a returned mode is already attached
    // to the output.
    if (auto* error = xcb_request_check(c, xcb_randr_add_output_mode_checked(c, output, mode))) {
        std::free(error);
        return 0;
    }
    return mode;
}

}  // namespace tavelo::test
