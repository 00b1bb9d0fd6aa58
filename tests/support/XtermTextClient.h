#pragma once

#include <sys/types.h>

#include <string>

#include "support/TestEnvironment.h"

namespace tavelo::test {

// Debian's xterm on a private display as a real X client that does not paste
// with Control+V: its terminal runs `cat` in raw mode into a file, so every
// character xterm makes of a key press lands there (UTF-8). xterm resolves
// key events through Xlib, with the keyboard map, group and locks of each
// event. The window gets the keyboard focus; stopped by PID.
class XtermTextClient {
public:
    explicit XtermTextClient(const std::string& display);
    ~XtermTextClient();
    XtermTextClient(const XtermTextClient&) = delete;
    XtermTextClient& operator=(const XtermTextClient&) = delete;

    // Whether xterm is installed.
    static bool available();
    // False when the terminal did not come up with the focus within the patience.
    bool ready() const { return ready_; }
    // Stops the client's process (SIGSTOP) or lets it go on: a stopped client
    // reads no event, as a client that has fallen far behind.
    void pause();
    void resume();

    // What the terminal's program has received so far.
    std::string text() const;
    // Waits until the text is `expected` or the patience ran out; the text then.
    std::string waitForText(const std::string& expected) const;

private:
    TempDir dir_;
    pid_t pid_ = -1;
    bool ready_ = false;
};

}  // namespace tavelo::test
