#pragma once

#include <xcb/xcb.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tavelo::test {

// A small X client whose focused window turns key presses into text, handling
// the server's events strictly in the order they come: a keyboard map change
// is fetched before any key event read after it, and each press is resolved
// with the map held at that moment (Return is a line break, Tab a tab). Its
// own connection and reader thread.
class XTypingClient {
public:
    enum class Reading {
        // As an XKB client sees the core map: the keyboard group in the
        // event's state picks the pair of columns, Shift the second of them.
        groups,
        // As a client of the core protocol alone: no XKB, the first two
        // columns, Shift the second.
        coreFirstGroup,
    };
    // Where the window goes on the screen (the window manager may frame it).
    struct Placement {
        int16_t x = 0;
        int16_t y = 0;
        uint16_t width = 640;
        uint16_t height = 360;
    };
    explicit XTypingClient(const std::string& display, Reading reading = Reading::groups);
    XTypingClient(const std::string& display, Reading reading, Placement placement);
    ~XTypingClient();
    XTypingClient(const XTypingClient&) = delete;
    XTypingClient& operator=(const XTypingClient&) = delete;

    // False when the window did not get the keyboard focus within the patience.
    bool ready() const { return ready_; }
    // What the window has received so far (UTF-8).
    std::string text() const;
    // Waits until the text is `expected` or the patience ran out; the text then.
    std::string waitForText(const std::string& expected) const;
    void clear();
    // Takes the keyboard focus again; false when it did not come within the patience.
    bool focus();
    // The key and button state of each pointer button pressed in the window,
    // in order. A press gives the window the keyboard focus, as toolkits do.
    std::vector<uint16_t> buttonStates() const;

private:
    void loadMapping();
    void read();
    void keyPressed(const xcb_key_press_event_t& event);

    xcb_connection_t* connection_ = nullptr;
    xcb_window_t window_ = 0;
    int wake_[2] = {-1, -1};  // a pipe that ends the reader
    std::atomic<bool> stopping_{false};
    bool ready_ = false;
    Reading reading_;
    uint8_t xkbFirstEvent_ = 0;  // 0: the server has no XKB or the client does not use it
    uint8_t minKeycode_ = 0;
    uint8_t perKeycode_ = 0;
    std::vector<uint32_t> keysyms_;  // touched by the reader only, once it runs
    mutable std::mutex lock_;
    std::string text_;
    std::vector<uint16_t> buttonStates_;
    std::thread reader_;
};

}  // namespace tavelo::test
