#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/channel/MessageChannel.h"
#include "base/coding/ByteCoding.h"
#include "core/wire/Framing.h"
#include "core/wire/HelloMessages.h"
#include "host/audio/MicDriverInstallerError.h"

namespace tavelo {

// The microphone's availability as the Sound menu shows it.
struct MicrophoneMenuState {
    bool driverInstalled = false;
    bool virtualMicrophoneLive = false;
    bool driverNeedsUpdate = false;
    bool installing = false;
    bool operator==(const MicrophoneMenuState&) const = default;
};

// What microphone transfer is doing, as the Sound menu shows it.
enum class MicrophoneTransferState { disconnected, idle, waiting, receiving, dictation, unavailable, failed };

// The microphone's state for the Sound menu's lines.
struct MicrophonePanelState {
    MicrophoneTransferState transfer = MicrophoneTransferState::disconnected;
    std::optional<std::string> sourceName;  // the deck's microphone source
    double level = 0;                       // 0 ... 1
    std::optional<std::string> detail;
    std::optional<std::string> temporaryInputUID;  // the input voice input switched to
    std::optional<std::string> restoreInputUID;    // restored after dictation
    bool deckAvailable = false;
    std::optional<std::string> fallbackInputUID;  // restored when the deck goes away
    bool restorePending = false;
    bool operator==(const MicrophonePanelState&) const = default;
};

// What the controller and the shell ask of the microphone service (the deck's
// microphone played into the virtual microphone, dictation hotkeys). Main
// thread unless a line says otherwise.
class MicrophoneService {
public:
    virtual ~MicrophoneService() = default;
    // Once per run: undoes what a crashed run left held or switched, then starts observing.
    virtual void start() = 0;
    virtual void systemWillSleep() = 0;
    virtual void connectionActivated(uint64_t generation) = 0;
    virtual void sessionDidBegin(const std::shared_ptr<MessageChannel>& channel, ClientCapabilities capabilities,
                                 uint64_t generation) = 0;
    virtual void sessionDidEnd() = 0;
    // First step at quit: voice input ended, fallback reset, playout stopped.
    virtual void prepareForTermination() = 0;
    // Channel thread.
    virtual bool handles(MessageType type) const = 0;
    virtual void route(const FrameHeader& header, ByteView payload, uint64_t session) = 0;

    virtual MicrophoneMenuState menuState() = 0;
    // The Sound menu's view, at monotonic time `now` (seconds).
    virtual MicrophonePanelState panelState(double /*now*/) { return {}; }
    // Makes `uid` the system's default input; false when that failed.
    virtual bool selectSystemInput(const std::string& /*uid*/) { return false; }
    // Re-reads whether the virtual microphone is live.
    virtual void refreshAvailability() {}
    // The completion runs once on the main thread with nothing on success or
    // the failure; while another installation or removal runs the request is
    // ignored and the completion never runs.
    virtual void installDriver(std::function<void(std::optional<MicDriverInstallerError>)> completion) = 0;
    virtual void uninstallDriver(std::function<void(std::optional<MicDriverInstallerError>)> completion) = 0;
};

}  // namespace tavelo
