/*
 * Lists the modes and positions of RandR monitors and changes them on the CRTCs that drive them. A
 * display identifier is resolved to a monitor, then to its output, then to that output's CRTC,
 * whose state is copied into a Crtc snapshot. Changes edit a copy of that snapshot, grow the
 * screen to hold it, send it to the server, and shrink the screen once all steps are done. The
 * public queries and configure take the lock, while the helpers they call do not, so a helper must
 * run with the lock already held.
 */
#include "platform/linux/X11DisplayConfiguration.h"

#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <map>
#include <vector>

#include "platform/linux/X11Monitors.h"
#include "platform/linux/XcbReply.h"

namespace tavelo::platform {

namespace {

using xcb::DiscardError;
using xcb::Reply;

// The display `displayID` among the monitors, if it is one.
std::optional<X11Monitor> monitorOf(xcb_connection_t* c, xcb_window_t root, uint32_t displayID) {
    for (const auto& m : listX11Monitors(c, root)) {
        if (m.id == displayID) return m;
    }
    return std::nullopt;
}

DisplayMode modeFrom(const xcb_randr_mode_info_t& info, bool preferred) {
    DisplayMode mode;
    mode.width = info.width;
    mode.height = info.height;
    mode.pixelWidth = info.width;
    mode.pixelHeight = info.height;
    // The identifier's bits survive the signed cast: configure casts them back through uint32_t to
    // find the same mode.
    mode.ioModeID = static_cast<int32_t>(info.id);
    // The totals include blanking, so the pixel clock divided by them gives frames per second:
    // 148500000 / (2200 * 1125) is 60. A mode with zero totals reports 0 instead of dividing by
    // zero.
    const double dots = double(info.htotal) * double(info.vtotal);
    mode.refreshRate = dots > 0 ? double(info.dot_clock) / dots : 0;
    mode.ioFlags = preferred ? DisplayMode::defaultFlag : 0;
    return mode;
}

// The error code of a failed request: the X error code, or the RandR status
// (offset so that it cannot be mistaken for one) when the request answered.
constexpr int statusBase = 2000;

}  // namespace

// A copy of one CRTC's state, detached from the server replies, so it can be edited as the wanted
// state or kept as the state to restore.
struct X11DisplayConfiguration::Crtc {
    xcb_randr_crtc_t id = XCB_NONE;
    int16_t x = 0;
    int16_t y = 0;
    uint16_t width = 0;
    uint16_t height = 0;
    xcb_randr_mode_t mode = XCB_NONE;
    uint16_t rotation = XCB_RANDR_ROTATION_ROTATE_0;
    std::vector<xcb_randr_output_t> outputs;
    // The output's modes (the first `preferred` of them preferred) and every mode's size.
    std::vector<xcb_randr_mode_t> outputModes;
    int preferred = 0;
    std::map<xcb_randr_mode_t, xcb_randr_mode_info_t> infos;
    // Goes back to the server with the set request, which is refused if the configuration has
    // changed since this time.
    xcb_timestamp_t configTimestamp = XCB_CURRENT_TIME;
};

std::shared_ptr<X11DisplayConfiguration> X11DisplayConfiguration::open(const std::string& displayName) {
    auto opened = xcb::openScreen(displayName);
    if (!opened) return nullptr;
    xcb_connection_t* c = opened->connection;
    // xcb owns and caches this record, so unlike the replies it must not be freed.
    const xcb_query_extension_reply_t* randr = xcb_get_extension_data(c, &xcb_randr_id);
    // The version is asked only when the extension is present, because xcb shuts down a connection
    // that sends a request for a missing extension.
    Reply<xcb_randr_query_version_reply_t> version(
        randr && randr->present ? xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), DiscardError())
                                : nullptr);
    // The monitor requests arrived in RandR 1.5, so 1.4 is turned away, as is a missing extension
    // or a failed query.
    if (!version || (version->major_version == 1 && version->minor_version < 5)) {
        xcb_disconnect(c);
        return nullptr;
    }
    return std::shared_ptr<X11DisplayConfiguration>(new X11DisplayConfiguration(c, opened->screen));
}

X11DisplayConfiguration::X11DisplayConfiguration(xcb_connection_t* connection, const xcb_screen_t* screen)
    : connection_(connection), screen_(screen) {}

X11DisplayConfiguration::~X11DisplayConfiguration() { xcb_disconnect(connection_); }

std::vector<uint32_t> X11DisplayConfiguration::onlineDisplays() {
    std::lock_guard guard(lock_);
    std::vector<uint32_t> ids;
    // Modes and origins are set on a monitor's CRTC: without RandR 1.5
    // monitors there is no display this can configure, and the list is empty.
    for (const auto& m : listX11Monitors(connection_, screen_->root)) ids.push_back(m.id);
    return ids;
}

std::optional<DesktopRect> X11DisplayConfiguration::boundsOf(uint32_t displayID) {
    std::lock_guard guard(lock_);
    const auto m = monitorOf(connection_, screen_->root, displayID);
    if (!m) return std::nullopt;
    return DesktopRect{double(m->x), double(m->y), double(m->width), double(m->height)};
}

// Takes three round trips after finding the monitor. The result is empty when the display is
// unknown, has no output, its output is driven by no CRTC, or a reply fails.
std::optional<X11DisplayConfiguration::Crtc> X11DisplayConfiguration::crtcOf(uint32_t displayID) {
    xcb_connection_t* c = connection_;
    const auto monitor = monitorOf(c, screen_->root, displayID);
    if (!monitor || monitor->output == XCB_NONE) return std::nullopt;
    Reply<xcb_randr_get_screen_resources_current_reply_t> resources(xcb_randr_get_screen_resources_current_reply(
        c, xcb_randr_get_screen_resources_current(c, screen_->root), DiscardError()));
    if (!resources) return std::nullopt;
    const xcb_randr_output_t outputID = monitor->output;
    Reply<xcb_randr_get_output_info_reply_t> output(xcb_randr_get_output_info_reply(
        c, xcb_randr_get_output_info(c, outputID, resources->config_timestamp), DiscardError()));
    if (!output || output->crtc == XCB_NONE) return std::nullopt;
    Reply<xcb_randr_get_crtc_info_reply_t> info(xcb_randr_get_crtc_info_reply(
        c, xcb_randr_get_crtc_info(c, output->crtc, resources->config_timestamp), DiscardError()));
    if (!info) return std::nullopt;
    Crtc crtc;
    crtc.id = output->crtc;
    crtc.x = info->x;
    crtc.y = info->y;
    crtc.width = info->width;
    crtc.height = info->height;
    crtc.mode = info->mode;
    crtc.rotation = info->rotation;
    // The list accessors return pointers into the replies, so their contents are copied into the
    // Crtc, which outlives them.
    const xcb_randr_output_t* outputs = xcb_randr_get_crtc_info_outputs(info.get());
    crtc.outputs.assign(outputs, outputs + xcb_randr_get_crtc_info_outputs_length(info.get()));
    const xcb_randr_mode_t* modes = xcb_randr_get_output_info_modes(output.get());
    crtc.outputModes.assign(modes, modes + xcb_randr_get_output_info_modes_length(output.get()));
    crtc.preferred = output->num_preferred;
    const xcb_randr_mode_info_t* infos = xcb_randr_get_screen_resources_current_modes(resources.get());
    // Outputs list their modes by identifier only; this table covers the whole screen's modes and
    // supplies the timings, so it can hold modes this output does not offer.
    for (int i = 0; i < xcb_randr_get_screen_resources_current_modes_length(resources.get()); ++i) {
        crtc.infos[infos[i].id] = infos[i];
    }
    crtc.configTimestamp = resources->config_timestamp;
    return crtc;
}

std::vector<DisplayMode> X11DisplayConfiguration::allModes(uint32_t displayID) {
    std::lock_guard guard(lock_);
    std::vector<DisplayMode> modes;
    const auto crtc = crtcOf(displayID);
    if (!crtc) return modes;
    // Keeps the output's own order, on which the preferred count depends: with a count of 1 only
    // index 0 gets the default flag. An identifier without timings is skipped.
    for (size_t i = 0; i < crtc->outputModes.size(); ++i) {
        const auto it = crtc->infos.find(crtc->outputModes[i]);
        if (it != crtc->infos.end()) modes.push_back(modeFrom(it->second, int(i) < crtc->preferred));
    }
    return modes;
}

std::optional<DisplayMode> X11DisplayConfiguration::activeMode(uint32_t displayID) {
    std::lock_guard guard(lock_);
    const auto crtc = crtcOf(displayID);
    if (!crtc) return std::nullopt;
    const auto it = crtc->infos.find(crtc->mode);
    if (it == crtc->infos.end()) return std::nullopt;
    // If the output does not list the active mode, the position equals the list's size, which is
    // not below the preferred count, so the mode is not flagged as default.
    const auto position = std::find(crtc->outputModes.begin(), crtc->outputModes.end(), crtc->mode);
    return modeFrom(it->second, position - crtc->outputModes.begin() < crtc->preferred);
}

// No display is reported as a mirror, in line with configure, which refuses to start mirroring.
std::optional<uint32_t> X11DisplayConfiguration::mirrorSource(uint32_t) { return std::nullopt; }

// Sizes the screen to the right and bottom edges of the active CRTCs, counting `pending` at its
// planned place. With 1920x1080 at 0,0 and a pending 1280x1024 at 1920,0 the result is 3200x1080.
void X11DisplayConfiguration::fitScreen(const Crtc* pending, bool growOnly) {
    xcb_connection_t* c = connection_;
    Reply<xcb_randr_get_screen_resources_current_reply_t> resources(xcb_randr_get_screen_resources_current_reply(
        c, xcb_randr_get_screen_resources_current(c, screen_->root), DiscardError()));
    if (!resources) return;
    int right = 0;
    int bottom = 0;
    const xcb_randr_crtc_t* crtcs = xcb_randr_get_screen_resources_current_crtcs(resources.get());
    for (int i = 0; i < xcb_randr_get_screen_resources_current_crtcs_length(resources.get()); ++i) {
        // The server still reports the old rectangle for this CRTC; the planned one is added after
        // the loop.
        if (pending && crtcs[i] == pending->id) continue;
        Reply<xcb_randr_get_crtc_info_reply_t> info(xcb_randr_get_crtc_info_reply(
            c, xcb_randr_get_crtc_info(c, crtcs[i], resources->config_timestamp), DiscardError()));
        if (!info || info->mode == XCB_NONE) continue;
        right = std::max(right, info->x + info->width);
        bottom = std::max(bottom, info->y + info->height);
    }
    if (pending) {
        right = std::max(right, pending->x + int(pending->width));
        bottom = std::max(bottom, pending->y + int(pending->height));
    }
    // The size is asked from the server because the screen record from connection setup does not
    // follow later resizes.
    Reply<xcb_get_geometry_reply_t> geometry(
        xcb_get_geometry_reply(c, xcb_get_geometry(c, screen_->root), DiscardError()));
    if (!geometry || right <= 0 || bottom <= 0) return;
    // Before a CRTC changes it still occupies its old area, and the server refuses a screen that
    // cuts off an active CRTC. Going from 1920x1080 to 1280x720 therefore keeps the larger size
    // until a later call without growOnly.
    if (growOnly) {
        right = std::max<int>(right, geometry->width);
        bottom = std::max<int>(bottom, geometry->height);
    }
    if (right == geometry->width && bottom == geometry->height) return;
    // The physical size keeps the screen's density.
    const double mmPerPixelX = screen_->width_in_pixels ? double(screen_->width_in_millimeters) / screen_->width_in_pixels : 0.26;
    const double mmPerPixelY =
        screen_->height_in_pixels ? double(screen_->height_in_millimeters) / screen_->height_in_pixels : 0.26;
    // Waits for the server's verdict. A refusal is not reported from here; if a CRTC then does not
    // fit the screen, setCrtc returns the error. Sizes in millimetres are cut to whole numbers:
    // 508 mm over 1920 pixels makes 3200 pixels 846 mm.
    if (auto* error = xcb_request_check(
            c, xcb_randr_set_screen_size_checked(c, screen_->root, uint16_t(right), uint16_t(bottom),
                                                 uint32_t(right * mmPerPixelX), uint32_t(bottom * mmPerPixelY)))) {
        std::free(error);
    }
}

uint32_t X11DisplayConfiguration::configTimestamp() {
    Reply<xcb_randr_get_screen_resources_current_reply_t> resources(xcb_randr_get_screen_resources_current_reply(
        connection_, xcb_randr_get_screen_resources_current(connection_, screen_->root), DiscardError()));
    return resources ? resources->config_timestamp : XCB_CURRENT_TIME;
}

// Returns 0 on success, the X error code when the request itself failed, 1 when there is neither
// reply nor usable code, and otherwise the offset RandR status.
int X11DisplayConfiguration::setCrtc(const Crtc& crtc) {
    xcb_connection_t* c = connection_;
    xcb_generic_error_t* error = nullptr;
    // The request replaces the CRTC's whole configuration, so position, mode, rotation and outputs
    // are all sent even if only one of them changed.
    Reply<xcb_randr_set_crtc_config_reply_t> reply(xcb_randr_set_crtc_config_reply(
        c,
        xcb_randr_set_crtc_config(c, crtc.id, XCB_CURRENT_TIME, crtc.configTimestamp, crtc.x, crtc.y, crtc.mode,
                                  crtc.rotation, uint32_t(crtc.outputs.size()), crtc.outputs.data()),
        &error));
    if (error) {
        const int code = error->error_code;
        std::free(error);
        return code ? code : 1;
    }
    if (!reply) return 1;
    // X error codes fit in one byte, so a status of 1, returned as 2001, stays distinct from them.
    return reply->status == XCB_RANDR_SET_CONFIG_SUCCESS ? 0 : statusBase + reply->status;
}

// Applies the steps one by one, each taking effect at once. CRTC state is reread for every step,
// so a second step for the same display builds on the first. A failing step with mayFail set is
// skipped; any other failure restores the earlier changes and returns its error.
int X11DisplayConfiguration::configure(const std::vector<ConfigurationStep>& steps, ConfigureScope) {
    std::lock_guard guard(lock_);
    if (xcb_connection_has_error(connection_)) return unsupported;
    // What each touched CRTC was, to put back when a later step fails.
    std::vector<Crtc> before;
    auto undo = [this, &before] {
        // Runs backwards because a display can appear twice. After a mode step and then an origin
        // step, the first pass restores the state between them and the second the original one.
        for (auto it = before.rbegin(); it != before.rend(); ++it) {
            Crtc now = *it;
            // Earlier changes may have outdated the snapshot's timestamp, so a fresh one is read
            // to keep the server from refusing the restore.
            now.configTimestamp = configTimestamp();
            fitScreen(&now, true);
            setCrtc(now);
        }
        fitScreen(nullptr, false);
    };
    for (const auto& step : steps) {
        int error = 0;
        auto crtc = crtcOf(step.display);
        if (!crtc) {
            error = unsupported;
        } else {
            Crtc next = *crtc;
            switch (step.kind) {
            case ConfigurationStep::Kind::setMode: {
                const auto id = xcb_randr_mode_t(uint32_t(step.mode.ioModeID));
                const auto info = crtc->infos.find(id);
                // Having timings is not enough, since the table also holds other outputs' modes;
                // this display's output must list the mode too.
                if (info == crtc->infos.end() ||
                    std::find(crtc->outputModes.begin(), crtc->outputModes.end(), id) == crtc->outputModes.end()) {
                    error = unsupported;
                    break;
                }
                next.mode = id;
                next.width = info->second.width;
                next.height = info->second.height;
                break;
            }
            case ConfigurationStep::Kind::setOrigin:
                next.x = int16_t(step.x);
                next.y = int16_t(step.y);
                break;
            case ConfigurationStep::Kind::mirror:
                // Nothing mirrors here: ending mirroring is already done.
                if (step.mirrorOf) error = unsupported;
                break;
            }
            // A step that changes nothing sends no request and leaves nothing to undo.
            if (!error && (next.mode != crtc->mode || next.x != crtc->x || next.y != crtc->y)) {
                // The screen has to grow first, because the server refuses a CRTC that reaches
                // beyond its edges.
                fitScreen(&next, true);
                error = setCrtc(next);
                // Saved only after success, so undo touches just the CRTCs that really changed.
                if (!error) before.push_back(*crtc);
            }
        }
        if (error && !step.mayFail) {
            undo();
            xcb_flush(connection_);
            return error;
        }
    }
    // Shrinking waits until every CRTC is in its final place; it also takes back room made for an
    // optional step that failed.
    fitScreen(nullptr, false);
    xcb_flush(connection_);
    return 0;
}

}  // namespace tavelo::platform
