// The session controller's side of screen streaming: the view of the session
// that streaming reads, and the entry points the session dispatch calls for
// the video records of a live session.
#include "core/wire/SessionMessages.h"
#include "core/wire/VideoMessages.h"
#include "host/session/HostControllerSessionView.h"

namespace tavelo {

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
    bool deckConnected() const override {
        auto c = controller();
        return c && c->snapshot()->connectedDevice.has_value();
    }
    bool currentSessionIsRelay() const override {
        auto c = controller();
        return c && c->sessionSlots().activeIsRelay();
    }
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
        return c ? c->clientModel() : std::string();
    }
    bool systemIsSuspending() const override {
        auto c = controller();
        return c && c->systemIsSuspending();
    }
    bool workspaceSessionIsActive() const override {
        auto c = controller();
        return !c || c->workspaceSessionIsActive();
    }
    std::optional<uint8_t> networkInterfaceMask() const override {
        auto c = controller();
        if (!c || !c->transportRecovery().lastNetworkPathSnapshot()) return std::nullopt;
        return c->transportRecovery().lastNetworkPathSnapshot()->interfaceMask;
    }
    bool hostOffersHighFrameRate() const override {
        return HostHandshake::advertisedCapabilities.contains(HostCapabilities::highFrameRate);
    }
    std::optional<std::string> connectedDeckName() const override {
        auto c = controller();
        return c ? c->snapshot()->connectedDevice : std::nullopt;
    }
    void setStatus(const std::string& text) override {
        if (auto c = controller()) c->setStatus(text);
    }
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

void HostController::attachStreamingSession() {
    streaming_->attachSession(std::make_shared<HostControllerStreamingContext>(weak_from_this()));
}

bool HostController::handleVideoFrameOffMain(const FrameHeader& header, ByteView payload,
                                             const std::shared_ptr<MessageChannel>& channel) {
    if (!channel || !channel->cipher()) return false;
    ByteReader reader(payload);
    switch (header.type) {
        case MessageType::requestVideoRecovery:
            streaming_->handleVideoRecoveryRequestOffMain(true, KeyframeRequestReason::loss, channel);
            return true;
        case MessageType::videoFrameAck:
            try {
                streaming_->acknowledgeVideoFrameOffMain(VideoFrameAck::decode(reader).frameId, channel);
            } catch (const WireError&) {
                // A short acknowledgement is dropped.
            }
            return true;
        case MessageType::requestKeyframe: {
            KeyframeRequestReason reason = KeyframeRequestReason::loss;
            try {
                reason = RequestKeyframe::decode(reader).reason;
            } catch (const WireError&) {
                reason = KeyframeRequestReason::loss;
            }
            streaming_->handleVideoRecoveryRequestOffMain(false, reason, channel);
            return true;
        }
        default:
            return false;
    }
}

bool HostController::handleVideoControlMessage(const FrameHeader& header, ByteView payload) {
    ByteReader reader(payload);
    try {
        switch (header.type) {
            case MessageType::videoStreamControl:
                handshake_->supersedeKeptRequest(MessageType::videoStreamControl);
                streaming_->applyVideoStreamControl(VideoStreamControl::decode(reader));
                return true;
            case MessageType::videoStreamReady:
                streaming_->acknowledgeVideoStreamReady(VideoStreamReady::decode(reader));
                return true;
            default:
                return false;
        }
    } catch (const WireError&) {
        return true;  // undecodable: dropped without reply
    }
}

}  // namespace tavelo
