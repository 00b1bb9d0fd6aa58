#pragma once

// A connection of a test's own to its private X server that watches and sets
// the keyboard map and locks.

#include <xcb/xcb.h>
// The XKB header names a field `explicit`, a C++ keyword.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace tavelo::test {

// A connection of the test's own that watches keyboard map changes and reads the map.
class KeymapWatch {
public:
    // The locks go through a connection of their own that uses XKB: the
    // watching one counts the core map change events, which XKB clients lack.
    explicit KeymapWatch(const std::string& display)
        : c_(xcb_connect(display.c_str(), nullptr)), locks_(xcb_connect(display.c_str(), nullptr)) {
        std::free(xcb_xkb_use_extension_reply(locks_, xcb_xkb_use_extension(locks_, 1, 0), nullptr));
        const auto* xkb = xcb_get_extension_data(locks_, &xcb_xkb_id);
        xkbEvent_ = xkb ? xkb->first_event : 0;
        constexpr uint16_t mapNotify = XCB_XKB_EVENT_TYPE_MAP_NOTIFY;
        xcb_xkb_select_events(locks_, XCB_XKB_ID_USE_CORE_KBD, mapNotify, 0, mapNotify, 0xFF, 0xFF, nullptr);
        takeXkbChanges();
    }
    ~KeymapWatch() {
        xcb_disconnect(locks_);
        xcb_disconnect(c_);
    }
    KeymapWatch(const KeymapWatch&) = delete;
    KeymapWatch& operator=(const KeymapWatch&) = delete;

    // The whole map, after the keyboard map changes seen so far were counted.
    std::vector<uint32_t> mapping() {
        const xcb_setup_t* setup = xcb_get_setup(c_);
        const auto count = static_cast<uint8_t>(setup->max_keycode - setup->min_keycode + 1);
        auto* reply =
            xcb_get_keyboard_mapping_reply(c_, xcb_get_keyboard_mapping(c_, setup->min_keycode, count), nullptr);
        std::vector<uint32_t> out;
        if (reply) {
            const auto* keysyms = xcb_get_keyboard_mapping_keysyms(reply);
            out.assign(keysyms, keysyms + xcb_get_keyboard_mapping_keysyms_length(reply));
            perKeycode_ = reply->keysyms_per_keycode;
            std::free(reply);
        }
        countChanges();
        return out;
    }

    // Keyboard map changes the server announced since the last call.
    size_t takeChanges() {
        mapping();  // a round trip: every change sent before it has been announced
        const size_t n = changes_;
        changes_ = 0;
        return n;
    }

    // Keyboard map changes announced to XKB clients (as Xlib and toolkits are)
    // since the last call. The server announces each change once for every
    // keyboard device.
    size_t takeXkbChanges() {
        std::free(xcb_get_input_focus_reply(locks_, xcb_get_input_focus(locks_), nullptr));
        std::map<uint8_t, size_t> perDevice;
        while (xcb_generic_event_t* event = xcb_poll_for_event(locks_)) {
            if ((event->response_type & 0x7F) == xkbEvent_ &&
                reinterpret_cast<const uint8_t*>(event)[1] == XCB_XKB_MAP_NOTIFY) {
                ++perDevice[reinterpret_cast<const xcb_xkb_map_notify_event_t*>(event)->deviceID];
            }
            std::free(event);
        }
        size_t most = 0;
        for (const auto& [device, n] : perDevice) most = std::max(most, n);
        return most;
    }

    // The server's whole XKB map of the core keyboard as it sends it: types,
    // symbols, actions, behaviours, explicit parts and modifier maps.
    std::vector<uint8_t> xkbMap() {
        constexpr uint16_t all = 0xFF;
        auto* reply = xcb_xkb_get_map_reply(
            locks_, xcb_xkb_get_map(locks_, XCB_XKB_ID_USE_CORE_KBD, all, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0),
            nullptr);
        std::vector<uint8_t> out;
        if (reply) {
            const auto* bytes = reinterpret_cast<const uint8_t*>(reply);
            out.assign(bytes + 8, bytes + 32 + size_t{reply->length} * 4);  // all but the sequence and length
            std::free(reply);
        }
        return out;
    }

    // Gives a keycode these keysyms (padded with none to the map's width).
    void setKey(uint8_t keycode, std::vector<uint32_t> keysyms) {
        mapping();
        keysyms.resize(perKeycode_, 0);
        xcb_change_keyboard_mapping(c_, 1, keycode, perKeycode_, keysyms.data());
        takeChanges();
    }

    // The first keycode whose first keysym is `keysym`, and its row.
    std::pair<uint8_t, std::vector<uint32_t>> key(uint32_t keysym) {
        const auto all = mapping();
        const uint8_t min = xcb_get_setup(c_)->min_keycode;
        for (size_t i = 0; perKeycode_ && i < all.size() / perKeycode_; ++i) {
            if (all[i * perKeycode_] == keysym) {
                return {static_cast<uint8_t>(min + i),
                        std::vector<uint32_t>(all.begin() + i * perKeycode_, all.begin() + (i + 1) * perKeycode_)};
            }
        }
        return {0, {}};
    }

    // Locks or unlocks Caps Lock on the display, as a user's Caps Lock key does.
    void setCapsLock(bool on) {
        xcb_xkb_latch_lock_state(locks_, XCB_XKB_ID_USE_CORE_KBD, XCB_MOD_MASK_LOCK, on ? XCB_MOD_MASK_LOCK : 0, 0, 0,
                                 0, 0, 0);
        std::free(xcb_get_input_focus_reply(locks_, xcb_get_input_focus(locks_), nullptr));
    }
    // The keyboard group locked on the display (0 = the first).
    uint8_t lockedGroup() {
        auto* state = xcb_xkb_get_state_reply(locks_, xcb_xkb_get_state(locks_, XCB_XKB_ID_USE_CORE_KBD), nullptr);
        const uint8_t group = state ? state->lockedGroup : 0;
        std::free(state);
        return group;
    }
    void lockGroup(uint8_t group) {
        xcb_xkb_latch_lock_state(locks_, XCB_XKB_ID_USE_CORE_KBD, 0, 0, 1, group, 0, 0, 0);
        std::free(xcb_get_input_focus_reply(locks_, xcb_get_input_focus(locks_), nullptr));
    }
    // Locks or unlocks modifiers (an X modifier mask) as a lock key does.
    void lockModifiers(uint8_t mask, bool on) {
        xcb_xkb_latch_lock_state(locks_, XCB_XKB_ID_USE_CORE_KBD, mask, on ? mask : 0, 0, 0, 0, 0, 0);
        std::free(xcb_get_input_focus_reply(locks_, xcb_get_input_focus(locks_), nullptr));
    }
    // The modifiers locked on the display (an X modifier mask).
    uint8_t lockedModifiers() {
        auto* state = xcb_xkb_get_state_reply(locks_, xcb_xkb_get_state(locks_, XCB_XKB_ID_USE_CORE_KBD), nullptr);
        const uint8_t locked = state ? state->lockedMods : 0;
        std::free(state);
        return locked;
    }
    bool capsLocked() {
        auto* state = xcb_xkb_get_state_reply(locks_, xcb_xkb_get_state(locks_, XCB_XKB_ID_USE_CORE_KBD), nullptr);
        const bool locked = state && (state->lockedMods & XCB_MOD_MASK_LOCK) != 0;
        std::free(state);
        return locked;
    }

    // Keycodes above 8 without any keysym.
    std::vector<uint8_t> spareKeycodeList() {
        const auto all = mapping();
        const uint8_t min = xcb_get_setup(c_)->min_keycode;
        std::vector<uint8_t> spare;
        for (size_t i = 0; perKeycode_ && i < all.size() / perKeycode_; ++i) {
            bool empty = true;
            for (size_t j = 0; j < perKeycode_; ++j) empty = empty && all[i * perKeycode_ + j] == 0;
            if (empty && min + i > 8) spare.push_back(static_cast<uint8_t>(min + i));
        }
        return spare;
    }
    size_t spareKeycodes() { return spareKeycodeList().size(); }

    // Keycodes whose keysyms differ between two maps of this display (the
    // server may show the same keys in wider rows after a change).
    std::vector<uint8_t> changedKeycodes(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b) const {
        const xcb_setup_t* setup = xcb_get_setup(c_);
        const size_t keycodes = static_cast<size_t>(setup->max_keycode - setup->min_keycode + 1);
        const size_t perA = a.size() / keycodes, perB = b.size() / keycodes;
        auto keysyms = [](const std::vector<uint32_t>& map, size_t per, size_t index) {
            std::set<uint32_t> out(map.begin() + index * per, map.begin() + (index + 1) * per);
            out.erase(0);
            return out;
        };
        std::vector<uint8_t> out;
        for (size_t i = 0; perA && perB && i < keycodes; ++i) {
            if (keysyms(a, perA, i) != keysyms(b, perB, i)) out.push_back(static_cast<uint8_t>(setup->min_keycode + i));
        }
        return out;
    }

private:
    void countChanges() {
        while (xcb_generic_event_t* event = xcb_poll_for_event(c_)) {
            if ((event->response_type & 0x7F) == XCB_MAPPING_NOTIFY &&
                reinterpret_cast<xcb_mapping_notify_event_t*>(event)->request == XCB_MAPPING_KEYBOARD) {
                ++changes_;
            }
            std::free(event);
        }
    }

    xcb_connection_t* c_;
    xcb_connection_t* locks_;
    uint8_t perKeycode_ = 0;
    uint8_t xkbEvent_ = 0;
    size_t changes_ = 0;
};

}  // namespace tavelo::test
