#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/audio/MicDictationPlan.h"
#include "core/wire/MicrophoneMessages.h"
#include "host/audio/HostMicAvailability.h"
#include "host/audio/MicPlayoutBuffer.h"
#include "host/audio/MicVoiceInputPorts.h"
#include "host/audio/MicVoiceInputRecovery.h"
#include "platform/AudioDevices.h"

namespace tavelo {

// Turns the deck's microphone controls into actions on the Mac: a meeting only
// changes how playback behaves; a dictation presses the dictation hotkey (held
// or tapped), may make the virtual microphone the default input meanwhile,
// holds playback until the dictation tool listens, releases the key once the
// last audio has played after the deck's stop, and puts the input back. It
// answers every request with a status, ends dictation after 3 s of silence or
// 600 s, queues overlapping requests and keeps a record that lets the next run
// undo a key or input left behind by a crash. Main thread; times are seconds
// of the microphone clock.
class HostVoiceInputCoordinator : public std::enable_shared_from_this<HostVoiceInputCoordinator> {
public:
    static constexpr double tapLength = 0.06;
    static constexpr double unholdDelay = 0.12;
    static constexpr double dictationLimit = 600;
    static constexpr double drainQuiet = 0.25;
    static constexpr double drainPoll = 0.01;
    // Dictation requests waiting their turn; a further one pushes the oldest
    // out (it never began: nothing was pressed for it), with its idle status.
    static constexpr size_t queueLimit = 8;

    struct Gesture {
        KeyID key = MicControl::defaultHotkey;
        MicHotkeyMode mode = MicHotkeyMode::hold;
        bool operator==(const Gesture&) const = default;
    };
    struct Stop {
        uint32_t generation = 0;
        uint32_t lastSeq = 0;
    };
    struct Dictation {
        uint32_t sessionID = 0;
        std::optional<Gesture> gesture;
        double startedAt = 0;
        std::optional<double> pressAt;  // while the press is still to come
        std::optional<Stop> stop;       // a stop that came before the press
    };
    struct Ending {
        MicDictationPlan plan;
        uint32_t sessionID = 0;
        std::optional<Gesture> gesture;  // none when no key was pressed
        bool reported = false;
    };
    struct Queued {
        MicControl control;
        std::optional<MicJitterBuffer::Boundary> holdAfter;
        std::optional<Stop> stop;
    };
    struct SwitchedInput {
        std::optional<std::string> previous;
        std::string ours;
    };

    struct Collaborators {
        std::function<double()> now;
        std::shared_ptr<MicWakeScheduling> scheduler;
        std::shared_ptr<MicHotkeyKeyboard> keyboard;
        std::shared_ptr<platform::AudioDevices> inputs;
        std::shared_ptr<MicRecoveryStore> recovery;
        std::shared_ptr<MicPlayoutBuffer> playback;
        std::function<HostMicAvailability()> availability;
        bool usesChinese = false;
    };

    static std::shared_ptr<HostVoiceInputCoordinator> create(Collaborators collaborators);

    std::function<void(const MicStatus&)> sendStatus;
    std::function<void()> onActivityChange;
    std::function<void(const std::string&)> onDiagnostic;

    // Every control of the current session; `generation` is the current format generation.
    void handle(const MicControl& control, std::optional<uint32_t> generation);
    void recoverAfterCrash();
    void finishAll(bool keepMeeting);
    // The user's choice of input: never undone by a later restore.
    bool selectDefaultInput(const std::string& uid);
    void restoreDefaultInput();
    void saveRecovery();
    // Posts the key-up of the key an earlier run left down, when Accessibility allows.
    bool releaseStuckKey();

    bool isIdle() const { return !meetingSessionID_ && !dictation_ && !ending_ && !heldKey_ && queue_.empty(); }
    const std::optional<uint32_t>& meetingSessionID() const { return meetingSessionID_; }
    const std::optional<Dictation>& dictation() const { return dictation_; }
    const std::optional<Ending>& ending() const { return ending_; }
    const std::vector<Queued>& queue() const { return queue_; }
    const std::optional<KeyID>& heldKey() const { return heldKey_; }
    const std::optional<KeyID>& stuckKey() const { return stuckKey_; }
    const std::optional<SwitchedInput>& switchedInput() const { return switchedInput_; }

    // "optionRight" and the like.
    static std::string keyName(KeyID key);

private:
    enum class PutBack { restored, movedElsewhere, nothingToRestore };

    explicit HostVoiceInputCoordinator(Collaborators collaborators);

    void startMeeting(const MicControl& control);
    void requestDictation(const MicControl& control, double t);
    bool begin(const MicControl& control, std::optional<MicJitterBuffer::Boundary> holdAfter, std::optional<Stop> stop,
               double t, bool afterRelease);
    void beginQueued(double t, bool afterRelease);
    void advance(double t);
    bool step(double t);
    void endAtOnce(double t, bool reported);
    void finishGesture(const Gesture& gesture, double t, bool immediately);
    void releaseHeldKey();
    void applyPlayback();
    void scheduleWake(double t);
    PutBack putBack(const std::string& ours, const std::optional<std::string>& previous);

    MicStatus status(uint32_t sessionID, MicStatusState state, MicStatusReason reason, std::string text) const;
    void send(const MicStatus& status);
    void sendIdle(uint32_t sessionID);
    void sendUnavailable(uint32_t sessionID, const HostMicAvailability& a);
    void diagnostic(const std::string& text);
    const char* text(const char* english, const char* chinese) const { return c_.usesChinese ? chinese : english; }

    const Collaborators c_;

    std::optional<uint32_t> meetingSessionID_;
    std::optional<Dictation> dictation_;
    std::optional<Ending> ending_;
    std::vector<Queued> queue_;
    std::optional<KeyID> heldKey_;
    std::optional<KeyID> stuckKey_;
    std::optional<double> tapUpAt_;
    std::optional<double> unholdAt_;
    std::optional<MicJitterBuffer::Boundary> startHoldAfter_;
    std::optional<SwitchedInput> switchedInput_;
    bool trimsBacklog_ = true;
    bool catchesUp_ = false;
    std::optional<std::optional<MicVoiceInputRecovery>> savedRecovery_;
};

}  // namespace tavelo
