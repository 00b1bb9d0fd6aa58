#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/runtime/ChangeSignal.h"
#include "host/session/HostPublishedState.h"

namespace tavelo::host {

// What the shell's views read of the session controller: the published
// snapshot plus the three values that are not published.
struct HostShellState {
    std::shared_ptr<const HostPublishedState> published = std::make_shared<HostPublishedState>();
    std::string hostName;
    // The host identity fingerprint: "Mac ID" in the window, "Host ID" when copied.
    std::string hostFingerprint;
    // The identity fingerprint of the deck of the current session.
    std::optional<std::string> connectedPeerFingerprint;
};

// The session controller as the shell sees it. Main thread.
class HostShellController {
public:
    virtual ~HostShellController() = default;
    virtual HostShellState state() = 0;
    // Fires before each published change.
    virtual ChangeSignal& willChange() = 0;
    // Brings the host up; later calls do nothing.
    virtual void start() = 0;
    virtual void requestScreenRecordingPermission() = 0;
    virtual void requestAccessibilityPermission() = 0;
    virtual void revokePairedDevice(const std::string& fingerprint) = 0;
};

}  // namespace tavelo::host
