/*
 * Lists the active monitors of a root window with their geometry, first output and name, and picks
 * the main one from such a list. The geometry comes in one reply but each name needs its own
 * request, so the first loop sends them all and the second collects the answers, which saves a
 * wait per monitor. An empty list can also mean a failed connection; callers cannot tell the cases
 * apart.
 */
#include "platform/linux/X11Monitors.h"

#include "platform/linux/XcbReply.h"

namespace tavelo::platform {

std::vector<X11Monitor> listX11Monitors(xcb_connection_t* connection, xcb_window_t root) {
    std::vector<X11Monitor> list;
    if (!connection || xcb_connection_has_error(connection)) return list;
    const xcb_query_extension_reply_t* randr = xcb_get_extension_data(connection, &xcb_randr_id);
    if (!randr || !randr->present) return list;
    // A server before RandR 1.5 answers GetMonitors with an error: no monitors.
    xcb::Reply<xcb_randr_get_monitors_reply_t> reply(
        xcb_randr_get_monitors_reply(connection, xcb_randr_get_monitors(connection, root, 1), xcb::DiscardError()));
    if (!reply) return list;
    std::vector<xcb_get_atom_name_cookie_t> names;
    for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem; xcb_randr_monitor_info_next(&it)) {
        const auto* m = it.data;
        X11Monitor monitor;
        monitor.id = m->name;
        monitor.x = m->x;
        monitor.y = m->y;
        monitor.width = m->width;
        monitor.height = m->height;
        monitor.primary = m->primary != 0;
        if (xcb_randr_monitor_info_outputs_length(m) > 0) monitor.output = xcb_randr_monitor_info_outputs(m)[0];
        list.push_back(monitor);
        // names[i] belongs to list[i], so both vectors must grow together.
        names.push_back(xcb_get_atom_name(connection, m->name));
    }
    for (size_t i = 0; i < list.size(); ++i) {
        xcb::Reply<xcb_get_atom_name_reply_t> name(
            xcb_get_atom_name_reply(connection, names[i], xcb::DiscardError()));
        if (!name) continue;
        list[i].name.assign(xcb_get_atom_name_name(name.get()),
                            static_cast<size_t>(xcb_get_atom_name_name_length(name.get())));
    }
    return list;
}

// The result points into `monitors` and holds only while that vector lives unchanged.
const X11Monitor* mainX11Monitor(const std::vector<X11Monitor>& monitors) {
    for (const auto& m : monitors) {
        if (m.primary) return &m;
    }
    return monitors.empty() ? nullptr : &monitors.front();
}

}  // namespace tavelo::platform
