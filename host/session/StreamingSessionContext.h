#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/channel/MessageChannel.h"
#include "core/wire/HelloMessages.h"
#include "core/wire/HostNoticeMessages.h"

namespace tavelo {

// What screen streaming reads and asks of the session controller: the active
// session, the status line, host notices, the permission flag and the power
// hooks. Main thread only.
class StreamingSessionContext {
public:
    virtual ~StreamingSessionContext() = default;

    // The channel of the active session; null when there is none.
    virtual std::shared_ptr<MessageChannel> currentChannel() const = 0;
    // The controller holds the session cipher (pairing succeeded, session not ended).
    virtual bool hasSessionCipher() const = 0;
    // An authenticated deck is connected (the published connected device is set).
    virtual bool deckConnected() const = 0;
    virtual ClientCapabilities clientCapabilities() const = 0;
    virtual bool currentSessionIsRelay() const = 0;
    // The Mac's localized name ("Mac" when the platform gives none).
    virtual std::string hostName() const = 0;
    // The user's first preferred language begins with "zh".
    virtual bool usesChinese() const = 0;
    // The deck's model identifier from its Hello.
    virtual std::string clientModel() const { return {}; }
    // The Mac is going to sleep.
    virtual bool systemIsSuspending() const { return false; }
    // The user's login session is the active one.
    virtual bool workspaceSessionIsActive() const { return true; }
    // The host runs (started and not stopped).
    virtual bool hostStarted() const { return true; }
    // A rebuild of the transports is scheduled and has not run yet.
    virtual bool transportRecoveryPending() const { return false; }
    // The interface mask of the last network-path snapshot; none before the first.
    virtual std::optional<uint8_t> networkInterfaceMask() const { return std::nullopt; }
    // The host advertises high-frame-rate video in its HelloAck.
    virtual bool hostOffersHighFrameRate() const { return true; }

    // The connected deck's name; none while no deck is connected.
    virtual std::optional<std::string> connectedDeckName() const { return std::nullopt; }
    // Window focus mode is on, and the window-focus engine's generation.
    virtual bool windowFocusEnabled() const { return false; }
    virtual uint64_t windowFocusGeneration() const { return 0; }
    // The deck selected an active display: window focus mode, when on, ends
    // (windows put back, its tables emptied) before the capture moves.
    virtual void endWindowFocusForDisplaySelection() {}
    // The display-change recovery and the switch to a prepared display in
    // window focus mode: a layout of the frontmost application 0.15 s later
    // takes the running pause over; false when none runs.
    virtual bool relayoutFocusedWindowAfterDisplayChange() { return false; }
    virtual void setStatus(const std::string& text) = 0;
    // The published Screen Recording flag as the last capture start found it.
    virtual void setScreenRecordingGranted(bool granted) = 0;
    virtual void refreshPermissionNotices() = 0;
    // Called whenever the deck's video request changes.
    virtual void refreshSessionSleepActivity() = 0;
    // Declares remote user activity to the power manager.
    virtual void noteRemoteInput(bool force) = 0;

    virtual void sendHostNotice(HostNoticeCode code, HostNoticeSeverity severity, const std::string& text,
                                HostNoticeAction action) = 0;
    virtual void clearHostNotice(HostNoticeCode code) = 0;
    virtual bool hasActiveHostNotices() const = 0;
};

}  // namespace tavelo
