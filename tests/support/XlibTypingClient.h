#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

struct _XDisplay;  // Xlib's Display

namespace tavelo::test {

// An Xlib client (with XKB, as Xlib opens every display) whose focused window
// turns key presses into text the way Tk does: it takes all the events Xlib
// has queued, resolving each key press as it takes it, and then handles them
// in order, a keyboard map change with XRefreshKeyboardMapping. It can be
// told to stop before it handles the next map change, as an application that
// is busy right then, until it is let go: at the last of the map changes it
// took together (the server tells of a change once per keyboard device, and
// Xlib fetches all keys for a copy of a change it has no note of). Its own
// connection and thread.
class XlibTypingClient {
public:
    explicit XlibTypingClient(const std::string& display);
    ~XlibTypingClient();
    XlibTypingClient(const XlibTypingClient&) = delete;
    XlibTypingClient& operator=(const XlibTypingClient&) = delete;

    // False when the window did not get the keyboard focus within the patience.
    bool ready() const { return ready_; }
    std::string text() const;
    // Waits until the text is `expected` or the patience ran out; the text then.
    std::string waitForText(const std::string& expected) const;
    void clear();

    // The next map change it handles waits for `letGo`.
    void holdAtNextMapChange();
    // Waits until it holds at a map change; false when it did not within the patience.
    bool waitUntilHeld();
    void letGo();

private:
    void read();

    _XDisplay* display_ = nullptr;
    unsigned long window_ = 0;
    int wake_[2] = {-1, -1};
    std::atomic<bool> stopping_{false};
    bool ready_ = false;
    mutable std::mutex lock_;
    std::condition_variable changed_;
    std::string text_;
    bool holdNext_ = false;
    bool held_ = false;
    std::thread reader_;
};

}  // namespace tavelo::test
