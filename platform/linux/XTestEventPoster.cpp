#include "platform/linux/XTestEventPoster.h"

#include <X11/XF86keysym.h>
#include <X11/keysym.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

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
    {0x7D, XK_Down},       {0x7E, XK_Up},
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

std::shared_ptr<XTestEventPoster> XTestEventPoster::open(const std::string& displayName,
                                                         std::shared_ptr<DiagnosticSink> diagnostics,
                                                         std::shared_ptr<SerialQueue> restQueue) {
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
    return std::shared_ptr<XTestEventPoster>(
        new XTestEventPoster(std::move(connection), hasXTest, std::move(diagnostics), std::move(restQueue)));
}

XTestEventPoster::XTestEventPoster(std::unique_ptr<xcb_connection_t, ConnectionCloser> connection, bool hasXTest,
                                   std::shared_ptr<DiagnosticSink> diagnostics, std::shared_ptr<SerialQueue> restQueue)
    : connection_(std::move(connection)),
      hasXTest_(hasXTest),
      diagnostics_(std::move(diagnostics)),
      restQueue_(std::move(restQueue)) {
    std::lock_guard guard(lock_);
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
    Reply<xcb_get_modifier_mapping_reply_t> modifiers(
        xcb_get_modifier_mapping_reply(c, xcb_get_modifier_mapping(c), nullptr));
    if (modifiers) {
        const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(modifiers.get());
        for (int i = 0; i < xcb_get_modifier_mapping_keycodes_length(modifiers.get()); ++i) {
            if (codes[i] != 0) modifierKeycodes.push_back(codes[i]);
        }
    }
    textKeymap_.load(minKeycode_, keysymsPerKeycode_, keysyms_, modifierKeycodes);
}

// Reads what the server sent on its own: errors of earlier requests (dropped)
// and keyboard mapping changes (the mapping is read again).
void XTestEventPoster::drainEvents() {
    bool mappingChanged = false;
    while (xcb_generic_event_t* event = xcb_poll_for_event(connection_.get())) {
        if ((event->response_type & 0x7F) == XCB_MAPPING_NOTIFY) {
            const auto* notify = reinterpret_cast<const xcb_mapping_notify_event_t*>(event);
            if (notify->request == XCB_MAPPING_KEYBOARD || notify->request == XCB_MAPPING_MODIFIER) {
                mappingChanged = true;
            }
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
    // A flags-changed event keeps the direction it was created with; an
    // autorepeat press is one more press of the held key.
    const bool down = event.type == EventType::flagsChanged ? event.keyDown : event.type == EventType::keyDown;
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
    press(keycode, direction == kAuxKeyDown);
    xcb_flush(connection_.get());
}

// MARK: - Text

void XTestEventPoster::setBeforeMappingRestore(std::function<void()> hook) {
    std::lock_guard guard(lock_);
    beforeMappingRestore_ = std::move(hook);
}

void XTestEventPoster::syncWithServer() {
    auto* c = connection_.get();
    Reply<xcb_get_input_focus_reply_t> sync(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
}

void XTestEventPoster::sendLentKeysyms(std::vector<uint8_t> keycodes) {
    std::sort(keycodes.begin(), keycodes.end());
    keycodes.erase(std::unique(keycodes.begin(), keycodes.end()), keycodes.end());
    constexpr uint8_t perKeycode = X11TextKeymap::columnsPerSpareKey;
    for (size_t start = 0; start < keycodes.size();) {
        size_t end = start + 1;
        while (end < keycodes.size() && keycodes[end] == keycodes[end - 1] + 1) ++end;
        std::vector<xcb_keysym_t> mapping;
        for (size_t i = start; i < end; ++i) mapping.insert(mapping.end(), perKeycode, textKeymap_.lentKeysym(keycodes[i]));
        xcb_change_keyboard_mapping(connection_.get(), static_cast<uint8_t>(end - start), keycodes[start], perKeycode,
                                    mapping.data());
        start = end;
    }
}

void XTestEventPoster::strike(const std::vector<X11TextKeymap::Stroke>& strokes) {
    const uint8_t shift = textKeymap_.keycodeOf(XK_Shift_L);
    const uint8_t level3 = textKeymap_.keycodeOf(XK_ISO_Level3_Shift);
    bool shiftDown = false, level3Down = false;
    auto hold = [this](uint8_t keycode, bool& down, bool wanted) {
        if (down == wanted || keycode == 0) return;
        press(keycode, wanted);
        down = wanted;
    };
    for (const auto& stroke : strokes) {
        hold(shift, shiftDown, stroke.shift);
        hold(level3, level3Down, stroke.level3);
        press(stroke.keycode, true);
        press(stroke.keycode, false);
    }
    hold(shift, shiftDown, false);
    hold(level3, level3Down, false);
    // The server has taken the presses once this answer comes.
    syncWithServer();
    if (beforeMappingRestore_) beforeMappingRestore_();
}

void XTestEventPoster::typeScalars(const std::vector<char32_t>& scalars) {
    // Modifier keys held for the deck would change what the keys type.
    std::vector<uint8_t> lifted;
    for (uint8_t keycode : std::vector<uint8_t>(held_)) {
        if (!textKeymap_.isModifier(keycode)) continue;
        press(keycode, false);
        lifted.push_back(keycode);
    }
    std::vector<X11TextKeymap::Stroke> strokes;
    std::vector<uint8_t> lending;
    uint64_t batchStart = textKeymap_.nextUse();
    auto flush = [&] {
        sendLentKeysyms(lending);
        // Sent again once the server has taken the first change. Clients
        // that handle events in order need only the first; a client that
        // looks a key press up as it takes it from the connection, before it
        // handles a map change read with it (Tk with an input method), sees
        // the new keysyms only when it got to the change before the keys
        // came, and the round trip makes that likelier.
        if (!lending.empty()) {
            syncWithServer();
            sendLentKeysyms(lending);
        }
        strike(strokes);
        strokes.clear();
        lending.clear();
        batchStart = textKeymap_.nextUse();
    };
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
        if (const auto keycode = textKeymap_.lent(keysym)) {
            strokes.push_back({*keycode});
            continue;
        }
        const auto nextLastUse = textKeymap_.nextLendLastUse();
        if (!nextLastUse) {
            logOnce("no spare keycodes",
                    "the X keyboard has no free keycode for characters outside its map; those are skipped");
            continue;
        }
        // The keycode is pressed in this batch: its presses reach the server
        // before it changes.
        if (*nextLastUse >= batchStart) flush();
        const uint8_t keycode = *textKeymap_.lend(keysym);
        lending.push_back(keycode);
        strokes.push_back({keycode});
    }
    flush();
    for (uint8_t keycode : lifted) press(keycode, true);
    xcb_flush(connection_.get());
    restLentKeycodesLater();
}

void XTestEventPoster::restLentKeycodesLater() {
    if (!restQueue_) return;
    if (rest_) rest_->cancel();
    rest_ = restQueue_->asyncAfter(spareKeysymRestSeconds, [weak = weak_from_this()] {
        if (auto self = weak.lock()) {
            std::lock_guard guard(self->lock_);
            if (self->usable()) self->takeBackLentKeycodes();
        }
    });
}

void XTestEventPoster::takeBackLentKeycodes() {
    const auto keycodes = textKeymap_.takeBackAll();
    if (keycodes.empty()) return;
    sendLentKeysyms(keycodes);
    xcb_flush(connection_.get());
}

void XTestEventPoster::postUnicodeKeyEvent(const std::u16string& units, bool keyDown) {
    if (!keyDown) return;  // the key-down typed the run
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
    if (scalars.empty()) return;
    std::lock_guard guard(lock_);
    if (!usable()) return;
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
