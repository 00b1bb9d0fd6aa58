#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "support/TestEnvironment.h"

namespace tavelo::test {

// A real X client on a private display: tests/support/tk_text_client.py, one Tk
// window whose Text widget has the keyboard focus (Debian's python3-tk). It
// resolves each key event with the keyboard mapping it holds when it reads it,
// pastes CLIPBOARD on Control+V and copies its selection on Control+C. Stopped
// by PID.
class TkTextClient {
public:
    explicit TkTextClient(const std::string& display);
    ~TkTextClient();
    TkTextClient(const TkTextClient&) = delete;
    TkTextClient& operator=(const TkTextClient&) = delete;

    // Whether python3-tk is there to run the client.
    static bool available();
    // False when the window did not come up with the focus within the patience.
    bool ready() const { return ready_; }
    // Stops the client's process (SIGSTOP) or lets it go on: a stopped client
    // reads no event, as a client that has fallen far behind.
    void pause();
    void resume();

    // The widget's content (UTF-8); empty when the client does not answer.
    std::optional<std::string> text();
    // Waits until the content is `expected` or the patience ran out; the content then.
    std::string waitForText(const std::string& expected);
    void clear();
    void selectAll();
    // The client spends this long in one callback, reading no event: asleep,
    // or waiting on a socket nobody writes to. Returns once it is in it (false
    // when it did not say so).
    bool sleepInCallback(double seconds);
    bool blockOnSocket(double seconds);
    // Whether it has said it left that callback; does not wait.
    bool awake();
    // The widget's content once the client has answered; asks, and does not
    // wait: a client busy taking in keys is not held up, nor is the caller.
    std::optional<std::string> textWithoutWaiting();
    // The widget holds `characters` "x" on one line, the insertion cursor at its end:
    // Tk is slow to take in keys typed there.
    void fill(size_t characters);

private:
    std::optional<std::string> ask(const std::string& command);
    // A whole answer line already there; does not wait.
    std::optional<std::string> lineWithoutWaiting();

    TempDir dir_;
    pid_t pid_ = -1;
    int toClient_ = -1;
    int fromClient_ = -1;
    bool textAsked_ = false;
    std::string buffered_;
    bool ready_ = false;
};

}  // namespace tavelo::test
