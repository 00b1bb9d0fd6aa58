// The session controller's side of screen streaming: the view of the session
// that streaming reads, and the entry points the session dispatch calls for
// the video records of a live session.
#include "core/wire/SessionMessages.h"
#include "core/wire/VideoMessages.h"
#include "host/session/HostController.h"

namespace tavelo {

// Reads the controller's session members on the main thread; holds the
// controller weakly, so streaming never keeps it alive.
class HostControllerStreamingContext final : public StreamingSessionContext {
public:
    explicit HostControllerStreamingContext(std::weak_ptr<HostController> controller)
        : controller_(std::move(controller)) {}

    std::shared_ptr<MessageChannel> currentChannel() const override {
        auto c = controller_.lock();
        return c ? c->slots_->active().channel : nullptr;
    }
    bool windowFocusEnabled() const override {
        auto c = controller_.lock();
        return c && c->focus_->windowFocusModeEnabled();
    }
    uint64_t windowFocusGeneration() const override {
        auto c = controller_.lock();
        return c ? c->focus_->windowFocusGeneration() : 0;
    }
    void endWindowFocusForDisplaySelection() override {
        if (auto c = controller_.lock()) c->focus_->endForDisplaySelection();
    }
    bool relayoutFocusedWindowAfterDisplayChange() override {
        auto c = controller_.lock();
        return c && c->focus_->relayoutAfterDisplayChange();
    }
    bool hasSessionCipher() const override {
        auto c = controller_.lock();
        return c && c->slots_->active().cipher != nullptr;
    }
    bool deckConnected() const override {
        auto c = controller_.lock();
        return c && c->snapshot()->connectedDevice.has_value();
    }
    ClientCapabilities clientCapabilities() const override {
        auto c = controller_.lock();
        return c ? c->clientCapabilities_ : ClientCapabilities{};
    }
    bool currentSessionIsRelay() const override {
        auto c = controller_.lock();
        return c && c->slots_->active().isRelay;
    }
    std::string hostName() const override {
        auto c = controller_.lock();
        return c ? c->hostName() : HostController::fallbackHostName;
    }
    bool usesChinese() const override {
        auto c = controller_.lock();
        return c && c->usesChinese();
    }
    std::string clientModel() const override {
        auto c = controller_.lock();
        return c ? c->clientModel() : std::string();
    }
    bool systemIsSuspending() const override {
        auto c = controller_.lock();
        return c && c->systemIsSuspending();
    }
    bool workspaceSessionIsActive() const override {
        auto c = controller_.lock();
        return !c || c->workspaceSessionIsActive();
    }
    std::optional<uint8_t> networkInterfaceMask() const override {
        auto c = controller_.lock();
        if (!c || !c->recovery_->lastNetworkPathSnapshot()) return std::nullopt;
        return c->recovery_->lastNetworkPathSnapshot()->interfaceMask;
    }
    bool hostOffersHighFrameRate() const override {
        return HostController::advertisedCapabilities.contains(HostCapabilities::highFrameRate);
    }
    std::optional<std::string> connectedDeckName() const override {
        auto c = controller_.lock();
        return c ? c->snapshot()->connectedDevice : std::nullopt;
    }
    void setStatus(const std::string& text) override {
        if (auto c = controller_.lock()) c->setStatus(text);
    }
    void setScreenRecordingGranted(bool granted) override {
        if (auto c = controller_.lock()) {
            c->updatePublished([granted](HostPublishedState& s) { s.screenRecordingGranted = granted; });
        }
    }
    void refreshPermissionNotices() override {
        if (auto c = controller_.lock()) c->refreshPermissionNotices();
    }
    void refreshSessionSleepActivity() override {
        if (auto c = controller_.lock()) c->refreshSessionSleepActivity();
    }
    void noteRemoteInput(bool force) override {
        if (auto c = controller_.lock()) c->noteRemoteInput(force);
    }
    void sendHostNotice(HostNoticeCode code, HostNoticeSeverity severity, const std::string& text,
                        HostNoticeAction action) override {
        if (auto c = controller_.lock()) c->notices_->send(code, severity, text, action);
    }
    void clearHostNotice(HostNoticeCode code) override {
        if (auto c = controller_.lock()) c->notices_->clear(code);
    }
    bool hasActiveHostNotices() const override {
        auto c = controller_.lock();
        return c && c->notices_->hasActive();
    }

private:
    std::weak_ptr<HostController> controller_;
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
                preAuthStreamState_.videoStreamControl.reset();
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
