#pragma once

#include <sys/types.h>

#include <string>

#include "support/TestEnvironment.h"

namespace tavelo::test {

// A sound server of one test alone: pulseaudio with its own runtime folder and
// home, the native protocol on a socket in a temporary folder and one null
// sink "test.output" ("Test Output"). Stopped by its PID.
class PrivatePulseAudio {
public:
    static bool installed();

    PrivatePulseAudio();
    ~PrivatePulseAudio();
    PrivatePulseAudio(const PrivatePulseAudio&) = delete;
    PrivatePulseAudio& operator=(const PrivatePulseAudio&) = delete;

    // True once its socket is there.
    bool ready() const { return ready_; }
    // "unix:<socket>", for clients.
    std::string server() const;
    // Runs `pactl` on this server with `arguments` (shell words); its output.
    std::string pactl(const std::string& arguments) const;
    // Plays `seconds` of a stereo sine at `frequency` Hz into `sink`, in the
    // background (ending the tone before it, if any).
    void playTone(const std::string& sink, double frequency, double seconds);
    // Stops the process with SIGSTOP (its socket stays open, unanswered) and
    // lets it run again with SIGCONT.
    void pause();
    void resume();
    // Ends the server now (running it again first if it was paused).
    void stop();

private:
    TempDir dir_;
    pid_t pid_ = -1;
    pid_t player_ = -1;
    bool ready_ = false;
};

}  // namespace tavelo::test
