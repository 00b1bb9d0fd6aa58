#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/DiagnosticSink.h"
#include "platform/EventPoster.h"

struct xcb_connection_t;

namespace tavelo::platform {

// Posts the host's keyboard events into an X display through the XTEST
// extension. Mac virtual key codes are translated to X keysyms and then to the
// keycodes of the display's keyboard mapping (reloaded when the mapping
// changes). A modifier change is a press or release of that modifier's key; the
// flags of a key event are not posted, the modifier keys pressed before it make
// the X state. System-defined media and brightness keys become the matching
// XF86 keys where the keymap has them. Keys without an X key are skipped, and
// each missing key is logged once. Thread-safe.
class XTestEventPoster final : public EventPoster {
public:
    // Connects to the display (empty name: $DISPLAY). Empty when no display
    // answers; the reason goes to `diagnostics`.
    static std::shared_ptr<XTestEventPoster> open(const std::string& displayName = "",
                                                  std::shared_ptr<DiagnosticSink> diagnostics = nullptr);
    // Releases every key this poster still holds down on the display.
    ~XTestEventPoster() override;
    XTestEventPoster(const XTestEventPoster&) = delete;
    XTestEventPoster& operator=(const XTestEventPoster&) = delete;

    // Whether synthetic input reaches the display: the XTEST extension is there
    // and the connection still stands. This is what input permission means here.
    bool isAvailable() const;

    void postKeyboardEvent(const KeyboardEvent& event) override;
    void postSystemDefinedEvent(const SystemDefinedEvent& event) override;

    // The X keysym a Mac virtual key code is posted as; 0 when there is none.
    static uint32_t keysymForKeyCode(uint16_t keyCode);
    // The XF86 keysym of a system-defined auxiliary-control key type; 0 when there is none.
    static uint32_t keysymForSystemKeyType(int32_t keyType);

private:
    struct ConnectionCloser {
        void operator()(xcb_connection_t* connection) const;
    };

    XTestEventPoster(std::unique_ptr<xcb_connection_t, ConnectionCloser> connection, bool hasXTest,
                     std::shared_ptr<DiagnosticSink> diagnostics);

    // All below with lock_ held.
    void loadKeyboardMapping();
    void drainEvents();
    bool usable();
    uint8_t keycodeFor(uint32_t keysym);
    void press(uint8_t keycode, bool down);
    void logOnce(const std::string& key, const std::string& message);

    std::unique_ptr<xcb_connection_t, ConnectionCloser> connection_;
    const bool hasXTest_;
    std::shared_ptr<DiagnosticSink> diagnostics_;

    mutable std::mutex lock_;
    uint8_t minKeycode_ = 0;
    uint8_t keysymsPerKeycode_ = 0;
    std::vector<uint32_t> keysyms_;  // the display's keyboard mapping
    std::vector<uint8_t> held_;      // keycodes this poster holds down, in the order pressed
    std::set<std::string> logged_;
    bool lostLogged_ = false;
};

}  // namespace tavelo::platform
