#include "platform/linux/XTestEventPoster.h"

#include <X11/XF86keysym.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <unistd.h>
#include <xcb/xcb.h>
// The XKB header names a field `explicit`, a C++ keyword.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit
#include <xcb/xtest.h>

#include "platform/linux/X11LentKeycodeRecord.h"
#include "platform/linux/XkbKeyLevels.h"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string_view>

namespace tavelo::platform {

namespace {

constexpr const char* kCategory = "input";

template <typename T>
struct FreeReply {
    void operator()(T* reply) const { std::free(reply); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeReply<T>>;

struct KeyCodeKeysym {
    uint16_t keyCode;
    uint32_t keysym;
};

// Mac virtual key codes (ANSI layout) and the X keysym of the same key. The
// Command keys are the Super keys of a PC keyboard, the Option keys its Alt keys.
// fn has no X counterpart.
constexpr KeyCodeKeysym kKeysyms[] = {
    {0x00, XK_a},          {0x01, XK_s},          {0x02, XK_d},         {0x03, XK_f},
    {0x04, XK_h},          {0x05, XK_g},          {0x06, XK_z},         {0x07, XK_x},
    {0x08, XK_c},          {0x09, XK_v},          {0x0B, XK_b},         {0x0C, XK_q},
    {0x0D, XK_w},          {0x0E, XK_e},          {0x0F, XK_r},         {0x10, XK_y},
    {0x11, XK_t},          {0x12, XK_1},          {0x13, XK_2},         {0x14, XK_3},
    {0x15, XK_4},          {0x16, XK_6},          {0x17, XK_5},         {0x18, XK_equal},
    {0x19, XK_9},          {0x1A, XK_7},          {0x1B, XK_minus},     {0x1C, XK_8},
    {0x1D, XK_0},          {0x1E, XK_bracketright}, {0x1F, XK_o},       {0x20, XK_u},
    {0x21, XK_bracketleft}, {0x22, XK_i},         {0x23, XK_p},         {0x24, XK_Return},
    {0x25, XK_l},          {0x26, XK_j},          {0x27, XK_apostrophe}, {0x28, XK_k},
    {0x29, XK_semicolon},  {0x2A, XK_backslash},  {0x2B, XK_comma},     {0x2C, XK_slash},
    {0x2D, XK_n},          {0x2E, XK_m},          {0x2F, XK_period},    {0x30, XK_Tab},
    {0x31, XK_space},      {0x32, XK_grave},      {0x33, XK_BackSpace}, {0x35, XK_Escape},
    {0x36, XK_Super_R},    {0x37, XK_Super_L},    {0x38, XK_Shift_L},   {0x39, XK_Caps_Lock},
    {0x3A, XK_Alt_L},      {0x3B, XK_Control_L},  {0x3C, XK_Shift_R},   {0x3D, XK_Alt_R},
    {0x3E, XK_Control_R},  {0x60, XK_F5},         {0x61, XK_F6},        {0x62, XK_F7},
    {0x63, XK_F3},         {0x64, XK_F8},         {0x65, XK_F9},        {0x67, XK_F11},
    {0x6D, XK_F10},        {0x6F, XK_F12},        {0x73, XK_Home},      {0x74, XK_Prior},
    {0x75, XK_Delete},     {0x76, XK_F4},         {0x77, XK_End},       {0x78, XK_F2},
    {0x79, XK_Next},       {0x7A, XK_F1},         {0x7B, XK_Left},      {0x7C, XK_Right},
    {0x7D, XK_Down},       {0x7E, XK_Up},         {0x72, XK_Insert},
};

struct SystemKeyKeysym {
    int32_t keyType;
    uint32_t keysym;
    const char* name;
};

constexpr SystemKeyKeysym kSystemKeysyms[] = {
    {0, XF86XK_AudioRaiseVolume, "XF86AudioRaiseVolume"},
    {1, XF86XK_AudioLowerVolume, "XF86AudioLowerVolume"},
    {2, XF86XK_MonBrightnessUp, "XF86MonBrightnessUp"},
    {3, XF86XK_MonBrightnessDown, "XF86MonBrightnessDown"},
    {7, XF86XK_AudioMute, "XF86AudioMute"},
    {16, XF86XK_AudioPlay, "XF86AudioPlay"},
    {17, XF86XK_AudioNext, "XF86AudioNext"},
    {18, XF86XK_AudioPrev, "XF86AudioPrev"},
};

// Auxiliary-control events: subtype 8, data1 = key type << 16 | 0xA00 (down) or 0xB00 (up).
constexpr int16_t kAuxControlSubtype = 8;
constexpr int64_t kAuxKeyDown = 0xA00;
constexpr int64_t kAuxKeyUp = 0xB00;

std::string hex(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", value);
    return text;
}

}  // namespace

void XTestEventPoster::ConnectionCloser::operator()(xcb_connection_t* connection) const {
    xcb_disconnect(connection);
}

uint32_t XTestEventPoster::keysymForKeyCode(uint16_t keyCode) {
    for (const auto& row : kKeysyms) {
        if (row.keyCode == keyCode) return row.keysym;
    }
    return 0;
}

uint32_t XTestEventPoster::keysymForSystemKeyType(int32_t keyType) {
    for (const auto& row : kSystemKeysyms) {
        if (row.keyType == keyType) return row.keysym;
    }
    return 0;
}

std::string XTestEventPoster::lentKeycodeRecordName(const std::string& displayName) {
    return X11LentKeycodeRecord::fileName(displayName);
}

std::shared_ptr<XTestEventPoster> XTestEventPoster::open(const std::string& displayName,
                                                         std::shared_ptr<DiagnosticSink> diagnostics,
                                                         std::shared_ptr<SerialQueue> restQueue,
                                                         std::optional<std::filesystem::path> recordFolder) {
    std::unique_ptr<xcb_connection_t, ConnectionCloser> connection(
        xcb_connect(displayName.empty() ? nullptr : displayName.c_str(), nullptr));
    if (!connection || xcb_connection_has_error(connection.get())) {
        if (diagnostics) diagnostics->record(kCategory, "no X display for keyboard injection");
        return nullptr;
    }
    const auto* extension = xcb_get_extension_data(connection.get(), &xcb_test_id);
    const bool hasXTest = extension && extension->present;
    if (!hasXTest && diagnostics) {
        diagnostics->record(kCategory, "the X display has no XTEST extension; keys are not injected");
    }
    std::optional<X11LentKeycodeRecord> record;
    if (recordFolder) {
        const char* fromEnvironment = std::getenv("DISPLAY");
        record.emplace(*recordFolder /
                       lentKeycodeRecordName(displayName.empty() && fromEnvironment ? fromEnvironment : displayName));
    }
    return std::shared_ptr<XTestEventPoster>(new XTestEventPoster(std::move(connection), hasXTest,
                                                                  std::move(diagnostics), std::move(restQueue),
                                                                  std::move(record)));
}

XTestEventPoster::XTestEventPoster(std::unique_ptr<xcb_connection_t, ConnectionCloser> connection, bool hasXTest,
                                   std::shared_ptr<DiagnosticSink> diagnostics, std::shared_ptr<SerialQueue> restQueue,
                                   std::optional<X11LentKeycodeRecord> record)
    : connection_(std::move(connection)),
      hasXTest_(hasXTest),
      diagnostics_(std::move(diagnostics)),
      restQueue_(std::move(restQueue)),
      record_(std::move(record)) {
    std::lock_guard guard(lock_);
    auto* c = connection_.get();
    const auto* xkb = xcb_get_extension_data(c, &xcb_xkb_id);
    if (xkb && xkb->present) {
        Reply<xcb_xkb_use_extension_reply_t> use(
            xcb_xkb_use_extension_reply(c, xcb_xkb_use_extension(c, XCB_XKB_MAJOR_VERSION, XCB_XKB_MINOR_VERSION),
                                        nullptr));
        hasXkb_ = use && use->supported;
        xkbFirstEvent_ = xkb->first_event;
    }
    if (hasXkb_) {
        // A client that uses XKB hears of a new keyboard map (setxkbmap) only
        // through XKB's own events.
        constexpr uint16_t events = XCB_XKB_EVENT_TYPE_NEW_KEYBOARD_NOTIFY | XCB_XKB_EVENT_TYPE_MAP_NOTIFY;
        constexpr uint16_t parts = 0xFF;  // every part of the map
        xcb_xkb_select_events(c, XCB_XKB_ID_USE_CORE_KBD, events, 0, events, parts, parts, nullptr);
    }
    textKeymap_.setGroups(hasXkb_ ? X11TextKeymap::maximumGroups : 1);
    if (hasXTest_ && hasXkb_) {
        xtestKeyboards_ = findXTestKeyboards();
        if (xtestKeyboards_.empty() && diagnostics_) {
            diagnostics_->record(kCategory, "no XTEST keyboard device found; the X server may auto-repeat held keys");
        }
        stopAutoRepeat();
    }
    if (hasXTest_) putBackRecordedKeycodes();
    loadKeyboardMapping();
    const xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection_.get()));
    if (screens.rem > 0) root_ = screens.data->root;
}

XTestEventPoster::~XTestEventPoster() {
    std::lock_guard guard(lock_);
    if (rest_) rest_->cancel();
    if (!usable()) return;
    // The keyboard map goes back to what it was.
    takeBackLentKeycodes();
    // A key or button held by a client that goes away stays down on the display.
    if (held_.empty() && heldButtons_.empty()) {
        syncWithServer();
        return;
    }
    const std::vector<uint8_t> buttons = heldButtons_;
    for (uint8_t button : buttons) pressButton(button, false);
    // The last pressed first, so modifiers outlast the keys pressed under them.
    const std::vector<uint8_t> held(held_.rbegin(), held_.rend());
    for (uint8_t keycode : held) press(keycode, false);
    // Wait until the server has handled the releases: requests still unread
    // when the connection closes may be dropped.
    syncWithServer();
}

bool XTestEventPoster::isAvailable() const {
    std::lock_guard guard(lock_);
    return hasXTest_ && !xcb_connection_has_error(connection_.get());
}

void XTestEventPoster::loadKeyboardMapping() {
    auto* c = connection_.get();
    const xcb_setup_t* setup = xcb_get_setup(c);
    const uint8_t count = static_cast<uint8_t>(setup->max_keycode - setup->min_keycode + 1);
    Reply<xcb_get_keyboard_mapping_reply_t> reply(
        xcb_get_keyboard_mapping_reply(c, xcb_get_keyboard_mapping(c, setup->min_keycode, count), nullptr));
    if (!reply) return;
    const xcb_keysym_t* keysyms = xcb_get_keyboard_mapping_keysyms(reply.get());
    const int length = xcb_get_keyboard_mapping_keysyms_length(reply.get());
    minKeycode_ = setup->min_keycode;
    keysymsPerKeycode_ = reply->keysyms_per_keycode;
    keysyms_.assign(keysyms, keysyms + length);
    std::vector<uint8_t> modifierKeycodes;
    // The real modifier the AltGr key (ISO_Level3_Shift) sets: key types name
    // their levels by real modifiers.
    uint8_t level3Mask = 0;
    // Shift and Lock choose levels, and so do the real modifiers of the
    // level-3 and level-5 keys (shifts, latches and locks alike).
    levelModifiers_ = XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_LOCK;
    Reply<xcb_get_modifier_mapping_reply_t> modifiers(
        xcb_get_modifier_mapping_reply(c, xcb_get_modifier_mapping(c), nullptr));
    if (modifiers) {
        const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(modifiers.get());
        const int perModifier = modifiers->keycodes_per_modifier;
        for (int i = 0; i < xcb_get_modifier_mapping_keycodes_length(modifiers.get()); ++i) {
            if (codes[i] == 0) continue;
            modifierKeycodes.push_back(codes[i]);
            const size_t row = static_cast<size_t>(codes[i] - minKeycode_) * keysymsPerKeycode_;
            if (perModifier == 0 || codes[i] < minKeycode_ || row + keysymsPerKeycode_ > keysyms_.size()) continue;
            const auto mask = static_cast<uint8_t>(1u << (i / perModifier));
            if (level3Mask == 0 && keysyms_[row] == XK_ISO_Level3_Shift) level3Mask = mask;
            for (size_t column = 0; column < keysymsPerKeycode_; ++column) {
                switch (keysyms_[row + column]) {
                    case XK_ISO_Level3_Shift:
                    case XK_ISO_Level3_Latch:
                    case XK_ISO_Level3_Lock:
                    case XK_ISO_Level5_Shift:
                    case XK_ISO_Level5_Latch:
                    case XK_ISO_Level5_Lock:
                        levelModifiers_ |= mask;
                        break;
                    default:
                        break;
                }
            }
        }
    }
    std::vector<XkbKey> xkbKeys;
    if (hasXkb_) {
        if (auto keys = readXkbKeys(c, minKeycode_, level3Mask)) xkbKeys = std::move(*keys);
    }
    textKeymap_.load(minKeycode_, keysymsPerKeycode_, keysyms_, modifierKeycodes, xkbKeys);
}

// Reads what the server sent on its own: errors of earlier requests (dropped)
// and keyboard mapping changes (the mapping is read again).
void XTestEventPoster::drainEvents() {
    bool mappingChanged = false;
    while (xcb_generic_event_t* event = xcb_poll_for_event(connection_.get())) {
        const uint8_t type = event->response_type & 0x7F;
        if (type == XCB_MAPPING_NOTIFY) {
            const auto* notify = reinterpret_cast<const xcb_mapping_notify_event_t*>(event);
            if (notify->request == XCB_MAPPING_KEYBOARD || notify->request == XCB_MAPPING_MODIFIER) {
                mappingChanged = true;
            }
        } else if (hasXkb_ && type == xkbFirstEvent_) {
            // The XKB event's kind is in its second byte.
            const uint8_t kind = reinterpret_cast<const uint8_t*>(event)[1];
            if (kind == XCB_XKB_NEW_KEYBOARD_NOTIFY || kind == XCB_XKB_MAP_NOTIFY) mappingChanged = true;
        }
        std::free(event);
    }
    if (mappingChanged) loadKeyboardMapping();
}

bool XTestEventPoster::usable() {
    if (!hasXTest_) return false;
    if (xcb_connection_has_error(connection_.get())) {
        if (!lostLogged_ && diagnostics_) diagnostics_->record(kCategory, "the X display connection was lost");
        lostLogged_ = true;
        return false;
    }
    drainEvents();
    return true;
}

void XTestEventPoster::refreshKeyboardMapping() {
    // Every map change the server made before this round trip has been told
    // by the time its answer comes (another keyboard map loaded since).
    syncWithServer();
    drainEvents();
}

uint8_t XTestEventPoster::keycodeFor(uint32_t keysym) {
    if (keysymsPerKeycode_ == 0) return 0;
    const size_t keycodes = keysyms_.size() / keysymsPerKeycode_;
    // The unshifted column first, so that the key posts that keysym on its own.
    for (size_t column = 0; column < keysymsPerKeycode_; ++column) {
        for (size_t index = 0; index < keycodes; ++index) {
            if (keysyms_[index * keysymsPerKeycode_ + column] == keysym) {
                return static_cast<uint8_t>(minKeycode_ + index);
            }
        }
    }
    return 0;
}

void XTestEventPoster::press(uint8_t keycode, bool down) {
    xcb_test_fake_input(connection_.get(), down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, keycode, XCB_CURRENT_TIME,
                        XCB_NONE, 0, 0, 0);
    held_.erase(std::remove(held_.begin(), held_.end(), keycode), held_.end());
    if (down) held_.push_back(keycode);
}

void XTestEventPoster::logOnce(const std::string& key, const std::string& message) {
    if (!logged_.insert(key).second) return;
    if (diagnostics_) diagnostics_->record(kCategory, message);
}

void XTestEventPoster::postKeyboardEvent(const KeyboardEvent& event) {
    std::lock_guard guard(lock_);
    if (!usable()) return;
    const uint32_t keysym = keysymForKeyCode(event.keyCode);
    if (keysym == 0) {
        logOnce("code " + hex(event.keyCode),
                "no X key for virtual key code " + hex(event.keyCode) + "; that key is skipped");
        return;
    }
    const uint8_t keycode = keycodeFor(keysym);
    if (keycode == 0) {
        logOnce("keysym " + hex(keysym), "the X keyboard has no key for keysym " + hex(keysym) + "; that key is skipped");
        return;
    }
    // A flags-changed event keeps the direction it was created with. A press
    // of a key held already (the deck repeating it) is a release and a press,
    // as the server's own repeat looks to clients: with the server's repeat
    // off it drops a second press of a key that is down.
    const bool down = event.type == EventType::flagsChanged ? event.keyDown : event.type == EventType::keyDown;
    if (down) {
        stopAutoRepeat();
        if (std::find(held_.begin(), held_.end(), keycode) != held_.end()) press(keycode, false);
    }
    press(keycode, down);
    xcb_flush(connection_.get());
}

void XTestEventPoster::postSystemDefinedEvent(const SystemDefinedEvent& event) {
    const int64_t direction = event.data1 & 0xFFFF;
    if (event.subtype != kAuxControlSubtype || (direction != kAuxKeyDown && direction != kAuxKeyUp)) return;
    const auto keyType = static_cast<int32_t>((event.data1 >> 16) & 0xFFFF);
    std::lock_guard guard(lock_);
    if (!usable()) return;
    const SystemKeyKeysym* row = nullptr;
    for (const auto& candidate : kSystemKeysyms) {
        if (candidate.keyType == keyType) row = &candidate;
    }
    if (!row) return;
    const uint8_t keycode = keycodeFor(row->keysym);
    if (keycode == 0) {
        logOnce(row->name, std::string("the X keyboard has no ") + row->name + " key; that system key is skipped");
        return;
    }
    if (direction == kAuxKeyDown) {
        stopAutoRepeat();
        if (std::find(held_.begin(), held_.end(), keycode) != held_.end()) press(keycode, false);
    }
    press(keycode, direction == kAuxKeyDown);
    xcb_flush(connection_.get());
}

namespace {

// Input device ids are below 128; 0 and 1 stand for all devices and all
// master devices.
constexpr uint16_t firstDevice = 2, deviceLimit = 128;

void setRepeatKeys(xcb_connection_t* c, uint16_t device, bool on) {
    static constexpr uint8_t noPerKeyChange[32] = {};
    xcb_xkb_set_controls(c, device, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, XCB_XKB_BOOL_CTRL_REPEAT_KEYS,
                         on ? XCB_XKB_BOOL_CTRL_REPEAT_KEYS : 0, XCB_XKB_CONTROL_CONTROLS_ENABLED, 0, 0, 0, 0, 0, 0,
                         0, 0, 0, 0, 0, 0, 0, 0, noPerKeyChange);
}

// The keyboard devices (masters and their slaves) whose keys the server
// repeats: one request for each device id, then the answers.
std::set<uint16_t> repeatingKeyboards(xcb_connection_t* c) {
    std::vector<xcb_xkb_get_controls_cookie_t> cookies;
    for (uint16_t id = firstDevice; id < deviceLimit; ++id) cookies.push_back(xcb_xkb_get_controls(c, id));
    std::set<uint16_t> repeating;
    for (uint16_t id = firstDevice; id < deviceLimit; ++id) {
        xcb_generic_error_t* error = nullptr;
        Reply<xcb_xkb_get_controls_reply_t> controls(xcb_xkb_get_controls_reply(c, cookies[id - firstDevice], &error));
        std::free(error);  // no such device, or no keyboard
        if (controls && (controls->enabledControls & XCB_XKB_BOOL_CTRL_REPEAT_KEYS) != 0) repeating.insert(id);
    }
    return repeating;
}

}  // namespace

std::vector<uint16_t> XTestEventPoster::findXTestKeyboards() {
    auto* c = connection_.get();
    std::vector<xcb_xkb_get_device_info_cookie_t> cookies;
    for (uint16_t id = firstDevice; id < deviceLimit; ++id) {
        cookies.push_back(xcb_xkb_get_device_info(c, id, 0, 0, 0, 0, 0, 0));
    }
    // The server names the keyboard of XTEST after its master keyboard
    // ("Virtual core XTEST keyboard").
    constexpr std::string_view suffix = " XTEST keyboard";
    std::vector<uint16_t> found;
    for (uint16_t id = firstDevice; id < deviceLimit; ++id) {
        xcb_generic_error_t* error = nullptr;
        Reply<xcb_xkb_get_device_info_reply_t> info(
            xcb_xkb_get_device_info_reply(c, cookies[id - firstDevice], &error));
        std::free(error);  // no such device
        if (!info) continue;
        // The name follows its length on the wire (xcb's accessor reads it
        // from past the reply's padded structure).
        const size_t replyBytes = 32 + size_t{info->length} * 4;
        const size_t nameAt = offsetof(xcb_xkb_get_device_info_reply_t, nameLen) + sizeof(info->nameLen);
        if (nameAt + info->nameLen > replyBytes) continue;
        const std::string_view name(reinterpret_cast<const char*>(info.get()) + nameAt, info->nameLen);
        if (name.ends_with(suffix)) found.push_back(id);
    }
    return found;
}

void XTestEventPoster::stopAutoRepeat() {
    if (xtestKeyboards_.empty()) return;
    auto* c = connection_.get();
    // What the core keyboard takes on when it next takes keys from XTEST.
    for (uint16_t device : xtestKeyboards_) setRepeatKeys(c, device, false);
    // The core keyboard repeats by the controls it took from the device it
    // last took keys from, and keeps them while that device stays the same:
    // where it repeats (its last keys came from another keyboard, or XTEST
    // was set to repeat since), it is set not to. That sets every keyboard
    // attached to it: those that repeated get their repeat back, and the
    // core keyboard takes it from them again with their next key.
    Reply<xcb_xkb_get_controls_reply_t> core(
        xcb_xkb_get_controls_reply(c, xcb_xkb_get_controls(c, XCB_XKB_ID_USE_CORE_KBD), nullptr));
    if (!core || (core->enabledControls & XCB_XKB_BOOL_CTRL_REPEAT_KEYS) == 0) return;
    const std::set<uint16_t> before = repeatingKeyboards(c);
    setRepeatKeys(c, XCB_XKB_ID_USE_CORE_KBD, false);
    const std::set<uint16_t> after = repeatingKeyboards(c);
    for (uint16_t device : before) {
        const bool xtest = std::find(xtestKeyboards_.begin(), xtestKeyboards_.end(), device) != xtestKeyboards_.end();
        if (device != core->deviceID && !xtest && !after.contains(device)) setRepeatKeys(c, device, true);
    }
}

void XTestEventPoster::syncWithServer() {
    auto* c = connection_.get();
    Reply<xcb_get_input_focus_reply_t> sync(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
}

void XTestEventPoster::sendLentKeysyms(const std::vector<uint8_t>& keycodes) {
    if (keycodes.empty()) return;
    if (hasXkb_ && sendLentKeysymsAtOnce()) return;
    // One request per keycode: spare keycodes lie apart, and a core request
    // over the keys between them would make the server derive their XKB
    // types and actions anew from the core symbols.
    for (uint8_t keycode : keycodes) {
        std::vector<xcb_keysym_t> row = textKeymap_.lentRow(keycode);
        xcb_change_keyboard_mapping(connection_.get(), 1, keycode, static_cast<uint8_t>(row.size()), row.data());
    }
}

// Every XKB client hears of the change as one map change, and of every change
// over the same keys: all spare keycodes and the keys between them, which are
// written back exactly as the server's XKB map holds them. Xlib fetches the
// keys a change names when the application handles it, and forgets the
// changes it reads while it waits for that fetch; as every change names all
// the keys any change touches, a change it forgets that way was made before
// the fetch was answered and is in it. (With changes over different keys, a
// client still busy with the first one resolves the keys typed after the
// second with the map from before and loses those characters.)
bool XTestEventPoster::sendLentKeysymsAtOnce() {
    auto* c = connection_.get();
    const auto [first, last] = textKeymap_.spareRange();
    if (first == 0) return true;
    const auto count = static_cast<uint8_t>(last - first + 1);
    Reply<xcb_xkb_get_map_reply_t> map(xcb_xkb_get_map_reply(
        c,
        xcb_xkb_get_map(c, XCB_XKB_ID_USE_CORE_KBD, 0, XCB_XKB_MAP_PART_KEY_SYMS, 0, 0, first, count, 0, 0, 0, 0, 0,
                        0, 0, 0, 0, 0, 0),
        nullptr));
    if (!map || map->present != XCB_XKB_MAP_PART_KEY_SYMS || map->firstKeySym != first || map->nKeySyms != count) {
        return false;
    }
    // The reply's key symbol maps have the layout the change request takes:
    // four type indexes, group info, width, the symbol count, the symbols.
    constexpr size_t kHeader = 8;
    const auto* data = reinterpret_cast<const uint8_t*>(map.get() + 1);
    const size_t replySize = 32 + size_t{map->length} * 4;
    if (replySize < sizeof(xcb_xkb_get_map_reply_t)) return false;
    const size_t size = replySize - sizeof(xcb_xkb_get_map_reply_t);
    std::vector<uint8_t> values;
    size_t offset = 0;
    uint32_t totalSyms = 0;
    for (unsigned keycode = first; keycode < first + count; ++keycode) {
        if (offset + kHeader > size) return false;
        uint16_t symbols = 0;
        std::memcpy(&symbols, data + offset + 6, sizeof symbols);
        const size_t length = kHeader + size_t{symbols} * 4;
        if (offset + length > size) return false;
        if (!textKeymap_.isSpare(static_cast<uint8_t>(keycode))) {
            values.insert(values.end(), data + offset, data + offset + length);
            totalSyms += symbols;
        } else {
            // Two levels (Shift) in each group up to the last one used.
            const auto groups = textKeymap_.lentGroups(static_cast<uint8_t>(keycode));
            constexpr uint8_t kOneLevel = 0, kTwoLevel = 1;  // the canonical key types
            uint8_t header[kHeader] = {kOneLevel, kOneLevel, kOneLevel, kOneLevel, static_cast<uint8_t>(groups.size()),
                                       static_cast<uint8_t>(groups.empty() ? 0 : 2), 0, 0};
            for (size_t g = 0; g < groups.size(); ++g) header[g] = kTwoLevel;
            const auto syms = static_cast<uint16_t>(groups.size() * 2);
            std::memcpy(header + 6, &syms, sizeof syms);
            values.insert(values.end(), header, header + kHeader);
            for (const auto& levels : groups) {
                const auto* bytes = reinterpret_cast<const uint8_t*>(levels.data());
                values.insert(values.end(), bytes, bytes + sizeof levels);
            }
            totalSyms += syms;
        }
        offset += length;
    }
    if (totalSyms > UINT16_MAX) return false;
    const xcb_void_cookie_t cookie = xcb_xkb_set_map_checked(
        c, XCB_XKB_ID_USE_CORE_KBD, XCB_XKB_MAP_PART_KEY_SYMS, XCB_XKB_SET_MAP_FLAGS_RECOMPUTE_ACTIONS,
        map->minKeyCode, map->maxKeyCode, 0, 0, first, count, static_cast<uint16_t>(totalSyms), 0, 0, 0, 0, 0, 0, 0,
        0, 0, 0, 0, 0, 0, 0, 0, 0, values.data());
    if (xcb_generic_error_t* error = xcb_request_check(c, cookie)) {
        std::free(error);
        logOnce("xkb set map", "the X server refused an XKB keyboard map change; spare keycodes are lent one by one");
        return false;
    }
    return true;
}

// MARK: - The record of lent keycodes

void XTestEventPoster::writeRecord() {
    if (!record_) return;
    if (recorded_.empty()) {
        record_->remove();
        return;
    }
    if (!record_->write(recorded_)) {
        logOnce("record", "the record of lent keycodes cannot be written in " + record_->file().parent_path().string());
    }
}

void XTestEventPoster::removeRecord() {
    recorded_ = {};
    if (record_) record_->remove();
}

void XTestEventPoster::putBackRecordedKeycodes() {
    if (!record_) return;
    std::error_code missing;
    if (!std::filesystem::exists(std::filesystem::symlink_status(record_->file(), missing))) return;
    const auto left = record_->read();
    if (!left) {
        logOnce("record read", "the record of lent keycodes is not a regular file of this user's own and is not read");
        return;
    }
    auto* c = connection_.get();
    size_t putBack = 0;
    for (const auto& [keycode, keysyms] : left->keycodes) {
        Reply<xcb_get_keyboard_mapping_reply_t> reply(
            xcb_get_keyboard_mapping_reply(c, xcb_get_keyboard_mapping(c, keycode, 1), nullptr));
        if (!reply) continue;
        const xcb_keysym_t* row = xcb_get_keyboard_mapping_keysyms(reply.get());
        const int length = xcb_get_keyboard_mapping_keysyms_length(reply.get());
        // Only a keycode that still shows nothing but what was lent: anything
        // else on it was put there by someone else since.
        bool lentOnly = false;
        for (int i = 0; i < length; ++i) {
            if (row[i] == 0) continue;
            lentOnly = keysyms.contains(row[i]);
            if (!lentOnly) break;
        }
        if (!lentOnly) continue;
        const std::vector<xcb_keysym_t> none(std::max(length, 1), 0);
        xcb_change_keyboard_mapping(c, 1, keycode, static_cast<uint8_t>(none.size()), none.data());
        ++putBack;
    }
    // The locks the killed host had changed for a text.
    if (hasXkb_ && left->unlockedModifiers != 0) {
        xcb_xkb_latch_lock_state(c, XCB_XKB_ID_USE_CORE_KBD, left->unlockedModifiers, left->unlockedModifiers, 0, 0,
                                 0, 0, 0);
    }
    if (hasXkb_ && left->userGroup) {
        xcb_xkb_latch_lock_state(c, XCB_XKB_ID_USE_CORE_KBD, 0, 0, 1, *left->userGroup, 0, 0, 0);
    }
    syncWithServer();
    removeRecord();
    if (putBack > 0 && diagnostics_) {
        diagnostics_->record(kCategory, "put back " + std::to_string(putBack) +
                                            " spare keycodes an earlier host had lent characters to");
    }
    if ((left->unlockedModifiers != 0 || left->userGroup) && hasXkb_ && diagnostics_) {
        diagnostics_->record(kCategory, "put back the keyboard locks an earlier host had changed for a text");
    }
}

// MARK: - Text

void XTestEventPoster::setBeforeMappingRestore(std::function<void()> hook) {
    std::lock_guard guard(lock_);
    beforeMappingRestore_ = std::move(hook);
}

namespace {

// The scalars of a run of UTF-16 units that can be typed: lone surrogates and
// control characters other than tab have no key.
std::vector<char32_t> typableScalars(const std::u16string& units) {
    std::vector<char32_t> scalars;
    for (size_t i = 0; i < units.size(); ++i) {
        char32_t scalar = units[i];
        if (scalar >= 0xD800 && scalar <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
            units[i + 1] <= 0xDFFF) {
            scalar = 0x10000 + ((scalar - 0xD800) << 10) + (units[i + 1] - 0xDC00);
            ++i;
        } else if (scalar >= 0xD800 && scalar <= 0xDFFF) {
            continue;  // a lone surrogate has no character
        }
        // Other control characters have no key to type.
        if (scalar != U'\t' && (scalar < 0x20 || scalar == 0x7F)) continue;
        scalars.push_back(scalar);
    }
    return scalars;
}

}  // namespace

std::vector<uint32_t> XTestEventPoster::unmappedKeysyms(const std::vector<char32_t>& scalars) const {
    std::vector<uint32_t> keysyms;
    for (char32_t scalar : scalars) {
        if (scalar == U'\t' || textKeymap_.mapped(scalar)) continue;
        keysyms.push_back(X11TextKeymap::keysymForScalar(scalar));
    }
    return keysyms;
}

bool XTestEventPoster::lendAll(const std::vector<uint32_t>& keysyms) {
    const auto changed = textKeymap_.lend(keysyms);
    if (!changed) return false;
    if (changed->empty()) return true;
    // Keycodes show what they held before the change until the server has it,
    // what they hold now after.
    std::map<uint8_t, std::set<uint32_t>> shown;
    for (uint8_t keycode : *changed) {
        for (uint32_t keysym : textKeymap_.lentRow(keycode)) {
            if (keysym != 0) shown[keycode].insert(keysym);
        }
    }
    recorded_.keycodes = lentShown_;
    for (const auto& [keycode, now] : shown) {
        recorded_.keycodes[keycode].insert(now.begin(), now.end());
        lentShown_[keycode] = now;
    }
    // On disk before the server has it: a host killed from here on leaves a
    // record of everything it may have lent.
    writeRecord();
    sendLentKeysyms(*changed);
    return true;
}

bool XTestEventPoster::canTypeText(const std::u16string& units) {
    std::lock_guard guard(lock_);
    if (!usable()) return true;  // nothing is typed either way
    refreshKeyboardMapping();
    // Lent characters keep their slots until typing rests: a client that has
    // not yet looked up the presses of a slot before must not find another
    // character there (Tk then takes the earlier one).
    return textKeymap_.fitsFreeSlots(unmappedKeysyms(typableScalars(units)));
}

void XTestEventPoster::prepareText(const std::u16string& units) {
    std::lock_guard guard(lock_);
    if (!usable()) return;
    refreshKeyboardMapping();
    // The text's runs come next: a take-back due since the last text must not
    // fall between them, nor between this lending and them.
    restLentKeycodesLater();
    const auto keysyms = unmappedKeysyms(typableScalars(units));
    if (keysyms.empty()) return;
    // A text that does not fit is lent run by run as it is typed.
    if (textKeymap_.fitsFreeSlots(keysyms) && lendAll(keysyms)) xcb_flush(connection_.get());
}

void XTestEventPoster::strike(const std::vector<X11TextKeymap::Stroke>& strokes) {
    auto* c = connection_.get();
    // Clients resolve a key with the locks of the moment: a locked Caps Lock
    // would change the case of letters (the lent ones too, which Xlib
    // converts itself), a locked Shift (Shift Lock) or level-3 or level-5
    // modifier the level, a locked group the characters.
    uint8_t lockedGroup = 0;
    uint8_t lockedLevels = 0;
    if (hasXkb_) {
        Reply<xcb_xkb_get_state_reply_t> state(
            xcb_xkb_get_state_reply(c, xcb_xkb_get_state(c, XCB_XKB_ID_USE_CORE_KBD), nullptr));
        if (state) {
            lockedGroup = state->lockedGroup;
            lockedLevels = state->lockedMods & levelModifiers_;
        }
    }
    const bool groupChanges =
        hasXkb_ && std::any_of(strokes.begin(), strokes.end(), [&](const auto& s) { return s.group != lockedGroup; });
    // The locks this text changes are on record before they change, for the
    // next host to put back should this one be killed before it does.
    const bool locksChange = lockedLevels != 0 || groupChanges;
    if (locksChange && record_) {
        recorded_.unlockedModifiers = lockedLevels;
        if (groupChanges) recorded_.userGroup = lockedGroup;
        writeRecord();
    }
    auto lockGroup = [&](uint8_t group) {
        xcb_xkb_latch_lock_state(c, XCB_XKB_ID_USE_CORE_KBD, 0, 0, 1, group, 0, 0, 0);
    };
    if (lockedLevels != 0) xcb_xkb_latch_lock_state(c, XCB_XKB_ID_USE_CORE_KBD, lockedLevels, 0, 0, 0, 0, 0, 0);
    uint8_t group = lockedGroup;
    uint8_t shiftDown = 0, level3Down = 0;  // the modifier keys held, by keycode
    auto hold = [this](uint8_t& down, uint8_t wanted) {
        if (down == wanted) return;
        if (down != 0) press(down, false);
        if (wanted != 0) press(wanted, true);
        down = wanted;
    };
    for (const auto& stroke : strokes) {
        if (hasXkb_ && stroke.group != group) {
            lockGroup(stroke.group);
            group = stroke.group;
        }
        // The modifier keys of the group the key is typed in.
        uint8_t shift = 0, level3 = 0;
        if (stroke.shift) {
            shift = textKeymap_.modifierKey(XK_Shift_L, stroke.group);
            if (shift == 0) shift = textKeymap_.modifierKey(XK_Shift_R, stroke.group);
        }
        if (stroke.level3) level3 = textKeymap_.modifierKey(XK_ISO_Level3_Shift, stroke.group);
        hold(shiftDown, shift);
        hold(level3Down, level3);
        press(stroke.keycode, true);
        press(stroke.keycode, false);
    }
    hold(shiftDown, 0);
    hold(level3Down, 0);
    if (beforeMappingRestore_) {
        syncWithServer();
        beforeMappingRestore_();
    }
    if (hasXkb_ && group != lockedGroup) lockGroup(lockedGroup);
    if (lockedLevels != 0) {
        xcb_xkb_latch_lock_state(c, XCB_XKB_ID_USE_CORE_KBD, lockedLevels, lockedLevels, 0, 0, 0, 0, 0);
    }
    // The server has taken the presses once this answer comes.
    syncWithServer();
    if (locksChange && record_) {
        recorded_.unlockedModifiers = 0;
        recorded_.userGroup.reset();
        writeRecord();
    }
}

void XTestEventPoster::typeScalars(const std::vector<char32_t>& scalars) {
    // Modifier keys held for the deck would change what the keys type.
    std::vector<uint8_t> lifted;
    for (uint8_t keycode : std::vector<uint8_t>(held_)) {
        if (!textKeymap_.isModifier(keycode)) continue;
        press(keycode, false);
        lifted.push_back(keycode);
    }
    // Usually all was lent for the whole text already. A run that does not fit
    // at once (a keyboard with very few spare keycodes) is typed in parts, each
    // part's keys typed before the next part's keycodes change.
    std::vector<X11TextKeymap::Stroke> strokes;
    std::vector<uint32_t> part;
    auto flush = [&] {
        part.clear();
        if (strokes.empty()) return;
        strike(strokes);
        strokes.clear();
    };
    const bool allLent = lendAll(unmappedKeysyms(scalars));
    for (char32_t scalar : scalars) {
        if (scalar == U'\t') {
            if (const uint8_t tab = textKeymap_.keycodeOf(XK_Tab)) strokes.push_back({tab});
            continue;
        }
        if (const auto stroke = textKeymap_.mapped(scalar)) {
            strokes.push_back(*stroke);
            continue;
        }
        const uint32_t keysym = X11TextKeymap::keysymForScalar(scalar);
        if (!allLent) {
            part.push_back(keysym);
            if (!textKeymap_.canLend(part)) {
                flush();
                part.push_back(keysym);
            }
            if (!lendAll(part)) {
                logOnce("no spare keycodes",
                        "the X keyboard has no free keycode for characters outside its map; those are skipped");
                part.pop_back();
                continue;
            }
        }
        if (const auto stroke = textKeymap_.lent(keysym)) strokes.push_back(*stroke);
    }
    flush();
    for (uint8_t keycode : lifted) press(keycode, true);
    xcb_flush(connection_.get());
    restLentKeycodesLater();
}

void XTestEventPoster::restLentKeycodesLater() {
    if (!restQueue_) return;
    if (rest_) rest_->cancel();
    // A take-back that is already running waits for the lock while a text is
    // lent and typed: cancelling it then is too late, and it would take the
    // characters back right after their keys went out, before the client has
    // looked them up. It does nothing once typing has gone on since it was due.
    const uint64_t serial = ++restSerial_;
    rest_ = restQueue_->asyncAfter(spareKeysymRestSeconds, [weak = weak_from_this(), serial] {
        if (auto self = weak.lock()) {
            std::lock_guard guard(self->lock_);
            if (self->restSerial_ == serial && self->usable()) self->takeBackLentKeycodes();
        }
    });
}

void XTestEventPoster::takeBackLentKeycodes() {
    const auto keycodes = textKeymap_.takeBackAll();
    if (!keycodes.empty()) {
        sendLentKeysyms(keycodes);
        syncWithServer();
    }
    lentShown_.clear();
    // The map is as it was: nothing to put back after this.
    if (!recorded_.empty()) removeRecord();
}

void XTestEventPoster::postUnicodeKeyEvent(const std::u16string& units, bool keyDown) {
    if (!keyDown) return;  // the key-down typed the run
    const std::vector<char32_t> scalars = typableScalars(units);
    if (scalars.empty()) return;
    std::lock_guard guard(lock_);
    if (!usable()) return;
    // Keys are pressed only where the map of the moment shows the characters.
    refreshKeyboardMapping();
    typeScalars(scalars);
}

// MARK: - Pointer

namespace {

int16_t toScreen(double coordinate) {
    if (!(coordinate > -32768.0)) return -32768;
    if (coordinate > 32767.0) return 32767;
    return static_cast<int16_t>(std::floor(coordinate));
}

// X buttons of the platform's button numbers: left, right, middle.
uint8_t xButton(int64_t button) {
    switch (button) {
        case 0: return 1;
        case 1: return 3;
        default: return 2;
    }
}

// Whole wheel steps of the pixels (the residue included); the rest stays.
int32_t takeSteps(int32_t& residue, int32_t pixels) {
    const int64_t total = static_cast<int64_t>(residue) + pixels;
    const int64_t steps = total / XTestEventPoster::pixelsPerWheelStep;
    residue = static_cast<int32_t>(total - steps * XTestEventPoster::pixelsPerWheelStep);
    return static_cast<int32_t>(std::clamp<int64_t>(steps, -XTestEventPoster::maximumWheelStepsPerEvent,
                                                    XTestEventPoster::maximumWheelStepsPerEvent));
}

constexpr uint64_t kCommandFlag = 0x100000;

}  // namespace

void XTestEventPoster::motion(ScreenPoint point) {
    xcb_test_fake_input(connection_.get(), XCB_MOTION_NOTIFY, 0 /* absolute */, XCB_CURRENT_TIME, root_,
                        toScreen(point.x), toScreen(point.y), 0);
}

void XTestEventPoster::pressButton(uint8_t button, bool down) {
    xcb_test_fake_input(connection_.get(), down ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, button, XCB_CURRENT_TIME,
                        XCB_NONE, 0, 0, 0);
    heldButtons_.erase(std::remove(heldButtons_.begin(), heldButtons_.end(), button), heldButtons_.end());
    if (down) heldButtons_.push_back(button);
}

void XTestEventPoster::wheelSteps(int32_t steps, uint8_t positiveButton, uint8_t negativeButton) {
    const uint8_t button = steps > 0 ? positiveButton : negativeButton;
    for (int32_t i = 0; i < std::abs(steps); ++i) {
        pressButton(button, true);
        pressButton(button, false);
    }
}

void XTestEventPoster::postMouseEvent(const MouseEvent& event) {
    std::lock_guard guard(lock_);
    if (!usable()) return;
    motion(event.position);
    switch (event.type) {
        case EventType::leftMouseDown:
        case EventType::rightMouseDown:
        case EventType::otherMouseDown:
            pressButton(xButton(event.button), true);
            break;
        case EventType::leftMouseUp:
        case EventType::rightMouseUp:
        case EventType::otherMouseUp:
            pressButton(xButton(event.button), false);
            break;
        default:
            break;  // a move or a drag: the motion alone
    }
    xcb_flush(connection_.get());
}

void XTestEventPoster::warpCursor(ScreenPoint point) {
    std::lock_guard guard(lock_);
    if (!usable()) return;
    xcb_warp_pointer(connection_.get(), XCB_NONE, root_, 0, 0, 0, 0, toScreen(point.x), toScreen(point.y));
    xcb_flush(connection_.get());
}

void XTestEventPoster::postScrollWheelEvent(const ScrollWheelEvent& event) {
    std::lock_guard guard(lock_);
    if (!usable()) return;
    // Wheel 1 positive scrolls up (button 4), wheel 2 positive scrolls left (button 6).
    if ((event.flags & kCommandFlag) != 0 && event.isContinuous == 0) {
        const int32_t steps = takeSteps(zoomResidue_, event.wheel1);
        if (steps == 0) return;
        const uint8_t control = keycodeFor(XK_Control_L);
        const bool pressControl =
            control != 0 && std::find(held_.begin(), held_.end(), control) == held_.end();
        if (pressControl) press(control, true);
        wheelSteps(steps, 4, 5);
        if (pressControl) press(control, false);
        xcb_flush(connection_.get());
        return;
    }
    // Where the gesture begins or ends, what is short of a step is dropped.
    const bool boundary = event.phase == 1 || event.phase == 4 || event.phase == 8 || event.momentumPhase == 1 ||
                          event.momentumPhase == 3;
    if (boundary) {
        residueX_ = 0;
        residueY_ = 0;
    }
    const int32_t vertical = takeSteps(residueY_, event.wheel1);
    const int32_t horizontal = event.wheelCount >= 2 ? takeSteps(residueX_, event.wheel2) : 0;
    if (vertical == 0 && horizontal == 0) return;
    wheelSteps(vertical, 4, 5);
    wheelSteps(horizontal, 6, 7);
    xcb_flush(connection_.get());
}

void XTestEventPoster::postGestureEvent(const GestureEvent& event) {
    (void)event;
    std::lock_guard guard(lock_);
    logOnce("gesture", "the X display cannot take pinch gestures; they are skipped");
}

std::optional<ScreenPoint> XTestEventPoster::cursorLocation() {
    std::lock_guard guard(lock_);
    if (xcb_connection_has_error(connection_.get()) || root_ == 0) return std::nullopt;
    auto* c = connection_.get();
    Reply<xcb_query_pointer_reply_t> reply(xcb_query_pointer_reply(c, xcb_query_pointer(c, root_), nullptr));
    if (!reply) return std::nullopt;
    return ScreenPoint{static_cast<double>(reply->root_x), static_cast<double>(reply->root_y)};
}

}  // namespace tavelo::platform
