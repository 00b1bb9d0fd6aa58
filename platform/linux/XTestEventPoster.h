#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/runtime/Scheduler.h"
#include "platform/DiagnosticSink.h"
#include "platform/EventPoster.h"
#include "platform/linux/X11LentKeycodeRecord.h"
#include "platform/linux/X11TextKeymap.h"

struct xcb_connection_t;

namespace tavelo::platform {

// Posts the host's keyboard events into an X display through the XTEST
// extension. Mac virtual key codes are translated to X keysyms and then to the
// keycodes of the display's keyboard mapping (reloaded when the mapping
// changes). A modifier change is a press or release of that modifier's key; the
// flags of a key event are not posted, the modifier keys pressed before it make
// the X state. System-defined media and brightness keys become the matching
// XF86 keys where the keymap has them. Keys without an X key are skipped, and
// each missing key is logged once.
//
// The pointer: moves, drags and buttons become XTEST motion and button events at
// the event's position on the first screen (left, right, middle = X buttons 1, 3,
// 2). Pixel scrolling becomes wheel steps (buttons 4 to 7), one per
// `pixelsPerWheelStep`; the pixels short of a step are carried to the next event
// and dropped when a scroll or momentum phase begins or ends. A Command scroll
// (the zoom of a pinch where gestures cannot be posted) becomes Control plus
// wheel steps, the zoom of X applications. Gestures cannot be posted to X: they
// are skipped, and that is logged once.
//
// Text: a Unicode key-down types its run key by key (the key-up posts nothing).
// A character the keyboard map holds is typed on its own key in the group and
// level the XKB map gives it, with that group locked and the modifiers the
// key's type asks for (Shift, AltGr); modifier keys the poster holds are let
// go for the run and pressed again after it. A locked Caps Lock, Shift Lock
// (a locked Shift) or locked level-3 or level-5 modifier is unlocked for the
// run and locked again after it, and the user's locked group comes back after
// it, so case and characters do not depend on them. A character
// the map lacks is lent a slot of a spare keycode (X11TextKeymap): with XKB a
// spare keycode holds eight characters in four groups of two levels, typed
// with that group locked, the first groups of all spare keycodes lent first.
// `prepareText` lends everything a text needs in one map change before its
// runs come; every change, and the take-back, covers the same keys (all spare
// keycodes and those between them), so that a client that forgets a change
// while it fetches an earlier one has it in that fetch. `canTypeText` says
// whether a text's new characters fit the free slots (a slot lent since
// typing last rested is not lent again while clients may still look its
// presses up). Clients resolve a keycode with the map they fetch when they
// read the press, so a slot keeps its character while typing goes on, and
// lent keycodes keep their keysyms until typing has rested for
// `spareKeysymRestSeconds` (on `restQueue`; without one, until the poster
// goes); then the map is as it was. Another keyboard map (setxkbmap) frees
// the slots. What is lent, and the locks a text changes, are written to a
// record in `recordFolder` before they change; a poster opened later on the
// same display puts back what a poster that could not (killed) left there.
// Copy and paste shortcuts are Control ones, the convention of X toolkits
// for CLIPBOARD.
//
// Held keys: the server's auto-repeat is turned off for XTEST's own keyboards
// (the devices that carry nothing but keys posted through XTEST) and for the
// core keyboard while its keys come from them (it repeats by the controls of
// the device its last key came from; the user's keyboards keep theirs), when
// the poster opens and again before every key it presses for the deck (a
// keyboard setting applied meanwhile may have turned it on). So a key the
// host presses gives one character however late its release comes: a held
// key repeats only where the deck repeats it.
// Thread-safe.
class XTestEventPoster final : public EventPoster, public std::enable_shared_from_this<XTestEventPoster> {
public:
    // How long lent spare keycodes keep their keysyms after the last text.
    static constexpr double spareKeysymRestSeconds = 2.0;

    // Connects to the display (empty name: $DISPLAY). Empty when no display
    // answers; the reason goes to `diagnostics`. `restQueue` runs the return of
    // lent spare keycodes. `recordFolder`: a private folder (the host's runtime
    // folder) for the record of lent keycodes; none keeps no record.
    static std::shared_ptr<XTestEventPoster> open(const std::string& displayName = "",
                                                  std::shared_ptr<DiagnosticSink> diagnostics = nullptr,
                                                  std::shared_ptr<SerialQueue> restQueue = nullptr,
                                                  std::optional<std::filesystem::path> recordFolder = std::nullopt);
    // Releases every key this poster still holds down on the display.
    ~XTestEventPoster() override;
    XTestEventPoster(const XTestEventPoster&) = delete;
    XTestEventPoster& operator=(const XTestEventPoster&) = delete;

    // Whether synthetic input reaches the display: the XTEST extension is there
    // and the connection still stands. This is what input permission means here.
    bool isAvailable() const;

    void postKeyboardEvent(const KeyboardEvent& event) override;
    void postSystemDefinedEvent(const SystemDefinedEvent& event) override;
    void postUnicodeKeyEvent(const std::u16string& units, bool keyDown) override;
    bool canTypeText(const std::u16string& units) override;
    void prepareText(const std::u16string& units) override;
    void postMouseEvent(const MouseEvent& event) override;
    void warpCursor(ScreenPoint point) override;
    void postScrollWheelEvent(const ScrollWheelEvent& event) override;
    void postGestureEvent(const GestureEvent& event) override;
    std::optional<ScreenPoint> cursorLocation() override;
    ShortcutModifier clipboardShortcutModifier() const override { return ShortcutModifier::control; }

    static constexpr int32_t pixelsPerWheelStep = 16;
    // Wheel steps posted for one event at most; a larger scroll is cut there.
    static constexpr int32_t maximumWheelStepsPerEvent = 64;

    // Runs after the keys of a typed run were handled by the server, before the
    // locks the run changed are put back and before any lent spare keycode
    // gets another keysym or loses its own (tests read the keys there).
    void setBeforeMappingRestore(std::function<void()> hook);

    // The name of the record of lent keycodes for a display, in the record folder.
    static std::string lentKeycodeRecordName(const std::string& displayName);

    // The X keysym a Mac virtual key code is posted as; 0 when there is none.
    static uint32_t keysymForKeyCode(uint16_t keyCode);
    // The XF86 keysym of a system-defined auxiliary-control key type; 0 when there is none.
    static uint32_t keysymForSystemKeyType(int32_t keyType);

private:
    struct ConnectionCloser {
        void operator()(xcb_connection_t* connection) const;
    };

    XTestEventPoster(std::unique_ptr<xcb_connection_t, ConnectionCloser> connection, bool hasXTest,
                     std::shared_ptr<DiagnosticSink> diagnostics, std::shared_ptr<SerialQueue> restQueue,
                     std::optional<X11LentKeycodeRecord> record);

    // All below with lock_ held.
    void loadKeyboardMapping();
    void drainEvents();
    // Reads the keyboard map again when another client changed it.
    void refreshKeyboardMapping();
    bool usable();
    uint8_t keycodeFor(uint32_t keysym);
    void press(uint8_t keycode, bool down);
    void logOnce(const std::string& key, const std::string& message);
    void motion(ScreenPoint point);
    void pressButton(uint8_t button, bool down);
    void wheelSteps(int32_t steps, uint8_t positiveButton, uint8_t negativeButton);
    void typeScalars(const std::vector<char32_t>& scalars);
    // The keysyms of the characters of these scalars that the map lacks.
    std::vector<uint32_t> unmappedKeysyms(const std::vector<char32_t>& scalars) const;
    // Lends the keysyms in one round; false (nothing changed) when they do not fit.
    bool lendAll(const std::vector<uint32_t>& keysyms);
    // Sends the lent keysyms of these keycodes (none: empty): one XKB map
    // change for them all where the server has XKB, else one core change per keycode.
    void sendLentKeysyms(const std::vector<uint8_t>& keycodes);
    bool sendLentKeysymsAtOnce();
    // Presses and releases the strokes with the modifiers and groups they
    // need (Caps Lock unlocked), then waits for the server.
    void strike(const std::vector<X11TextKeymap::Stroke>& strokes);
    // The record of lent keycodes: written before the map changes, removed once
    // the map is back; at start, what an earlier poster left is put back.
    void writeRecord();
    void removeRecord();
    void putBackRecordedKeycodes();
    void syncWithServer();
    // The XKB device ids of XTEST's keyboards; empty without XKB.
    std::vector<uint16_t> findXTestKeyboards();
    // Turns the server's auto-repeat off for them, and for the core keyboard
    // where it repeats (the user's keyboards keep theirs); one round trip
    // when the core keyboard does not repeat.
    void stopAutoRepeat();
    void restLentKeycodesLater();
    void takeBackLentKeycodes();

    std::unique_ptr<xcb_connection_t, ConnectionCloser> connection_;
    const bool hasXTest_;
    std::shared_ptr<DiagnosticSink> diagnostics_;
    const std::shared_ptr<SerialQueue> restQueue_;
    const std::optional<X11LentKeycodeRecord> record_;
    bool hasXkb_ = false;  // the server's XKB answers: groups and locks can be set
    uint8_t xkbFirstEvent_ = 0;
    std::vector<uint16_t> xtestKeyboards_;  // XKB device ids of XTEST's keyboards

    mutable std::mutex lock_;
    uint8_t minKeycode_ = 0;
    uint8_t keysymsPerKeycode_ = 0;
    std::vector<uint32_t> keysyms_;  // the display's keyboard mapping
    X11TextKeymap textKeymap_;
    uint8_t levelModifiers_ = 0;  // the real modifiers that choose a key's level
    std::shared_ptr<WorkItem> rest_;  // the pending return of lent keycodes
    uint64_t restSerial_ = 0;         // raised by every text: an older return does nothing
    std::vector<uint8_t> held_;      // keycodes this poster holds down, in the order pressed
    std::vector<uint8_t> heldButtons_;  // pointer buttons this poster holds down
    uint32_t root_ = 0;
    int32_t residueX_ = 0;  // scroll pixels short of a wheel step
    int32_t residueY_ = 0;
    int32_t zoomResidue_ = 0;
    std::set<std::string> logged_;
    bool lostLogged_ = false;
    std::function<void()> beforeMappingRestore_;
    // What the record holds: the keysyms lent keycodes may show, the locks changed.
    X11LentKeycodeRecord::Contents recorded_;
    // The keysyms each lent keycode shows once the server has the last change.
    std::map<uint8_t, std::set<uint32_t>> lentShown_;
};

}  // namespace tavelo::platform
