// The session controller's side of screen streaming: the view of the session
// that streaming reads.
#include "host/session/HostControllerSessionView.h"

namespace tavelo {

// Each call locks the controller for its own duration only. Once the controller is gone, actions
// do nothing and queries return a fallback, mostly false, zero or empty. This matters during
// teardown too: the destructor still calls streaming, but the lock already fails by then, so a new
// method must not assume a controller.
class HostControllerStreamingContext final : public HostControllerSessionView<StreamingSessionContext> {
public:
    using HostControllerSessionView::HostControllerSessionView;

    bool windowFocusEnabled() const override {
        auto c = controller();
        return c && c->focus().windowFocusModeEnabled();
    }
    uint64_t windowFocusGeneration() const override {
        auto c = controller();
        return c ? c->focus().windowFocusGeneration() : 0;
    }
    void endWindowFocusForDisplaySelection() override {
        if (auto c = controller()) c->focus().endForDisplaySelection();
    }
    bool relayoutFocusedWindowAfterDisplayChange() override {
        auto c = controller();
        return c && c->focus().relayoutAfterDisplayChange();
    }
    // Goes by the published device name, not by the channel. In sessionBegins it is still false
    // while the capture target is set, and it stays true through sessionEnding until sessionEnded
    // resets the name.
    bool deckConnected() const override {
        auto c = controller();
        return c && c->snapshot()->connectedDevice.has_value();
    }
    bool currentSessionIsRelay() const override {
        auto c = controller();
        return c && c->sessionSlots().activeIsRelay();
    }
    // Falls back to a fixed name, so text built from it is not left with a gap.
    std::string hostName() const override {
        auto c = controller();
        return c ? c->hostName() : HostController::fallbackHostName;
    }
    bool usesChinese() const override {
        auto c = controller();
        return c && c->usesChinese();
    }
    std::string clientModel() const override {
        auto c = controller();
        return c ? c->handshake().deck().model : std::string();
    }
    bool systemIsSuspending() const override {
        auto c = controller();
        return c && c->systemIsSuspending();
    }
    // Unlike the other yes-or-no queries, this one answers true without a controller: an unknown
    // state counts as active.
    bool workspaceSessionIsActive() const override {
        auto c = controller();
        return !c || c->workspaceSessionIsActive();
    }
    bool hostStarted() const override {
        auto c = controller();
        return c && c->isStarted();
    }
    bool transportRecoveryPending() const override {
        auto c = controller();
        return c && c->transportRecovery().pending();
    }
    // Empty means that no network path has been recorded or that the controller is gone. A
    // recorded path whose mask is 0 returns 0, so callers must test for a value and not for zero.
    std::optional<uint8_t> networkInterfaceMask() const override {
        auto c = controller();
        if (!c || !c->transportRecovery().lastNetworkPathSnapshot()) return std::nullopt;
        return c->transportRecovery().lastNetworkPathSnapshot()->interfaceMask;
    }
    // Reads the host's fixed list of advertised capabilities, so the answer depends neither on the
    // controller nor on what the deck supports.
    bool hostOffersHighFrameRate() const override {
        return HostHandshake::advertisedCapabilities.contains(HostCapabilities::highFrameRate);
    }
    // Returns a copy, so the name stays valid after the snapshot it came from is replaced.
    std::optional<std::string> connectedDeckName() const override {
        auto c = controller();
        return c ? c->snapshot()->connectedDevice : std::nullopt;
    }
    void setStatus(const std::string& text) override {
        if (auto c = controller()) c->setStatus(text);
    }
    // Publishes the flag and nothing more. The permission poll will then see no difference, so a
    // caller that wants the deck's notices to follow must also call refreshPermissionNotices.
    void setScreenRecordingGranted(bool granted) override {
        if (auto c = controller()) {
            c->updatePublished([granted](HostPublishedState& s) { s.screenRecordingGranted = granted; });
        }
    }
    void refreshPermissionNotices() override {
        if (auto c = controller()) c->refreshPermissionNotices();
    }
    void refreshSessionSleepActivity() override {
        if (auto c = controller()) c->refreshSessionSleepActivity();
    }
    void noteRemoteInput(bool force) override {
        if (auto c = controller()) c->noteRemoteInput(force);
    }
    // Sends without checking for a connected deck, a check that refreshPermissionNotices makes for
    // its own notices.
    void sendHostNotice(HostNoticeCode code, HostNoticeSeverity severity, const std::string& text,
                        HostNoticeAction action) override {
        if (auto c = controller()) c->notices().send(code, severity, text, action);
    }
    void clearHostNotice(HostNoticeCode code) override {
        if (auto c = controller()) c->notices().clear(code);
    }
    bool hasActiveHostNotices() const override {
        auto c = controller();
        return c && c->notices().hasActive();
    }
};

// The view shares no ownership of the controller, so streaming can hold it for as long as it likes
// without forming a cycle.
std::shared_ptr<StreamingSessionContext> makeStreamingSessionView(std::weak_ptr<HostController> controller) {
    return std::make_shared<HostControllerStreamingContext>(std::move(controller));
}

}  // namespace tavelo
