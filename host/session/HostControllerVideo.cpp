// The session controller's side of screen streaming: the view of the session
// that streaming reads, and the entry points the session dispatch calls for
// video messages.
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
        return c ? c->channel_ : nullptr;
    }
    bool hasSessionCipher() const override {
        auto c = controller_.lock();
        return c && c->cipher_ != nullptr;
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
        return c && c->currentSessionIsRelay_;
    }
    std::string hostName() const override {
        auto c = controller_.lock();
        return c ? c->hostName() : HostController::fallbackHostName;
    }
    bool usesChinese() const override {
        auto c = controller_.lock();
        if (!c) return false;
        const auto languages = c->env_.systemInfo->preferredLanguages();
        return !languages.empty() && languages.front().starts_with("zh");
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
    // The sleep-prevention activity and the remote-wake coordinator hook in here.
    void refreshSessionSleepActivity() override {}
    void noteRemoteInput(bool) override {}

    // Notices reach a deck that announced them, on an encrypted session; one
    // live notice per code, not re-sent with the same text.
    void sendHostNotice(HostNoticeCode code, HostNoticeSeverity severity, const std::string& text,
                        HostNoticeAction action) override {
        auto c = controller_.lock();
        if (!c || !c->clientCapabilities_.contains(ClientCapabilities::hostNotices) || !c->cipher_ || !c->channel_ ||
            !c->channel_->cipher()) {
            return;
        }
        auto found = c->activeHostNotices_.find(code);
        if (found != c->activeHostNotices_.end() && found->second == text) return;
        c->activeHostNotices_[code] = text;
        HostNotice notice;
        notice.severity = severity;
        notice.code = code;
        notice.text = text;
        notice.action = action;
        notice.noticeID = HostNotice::noticeIDFor(code);
        c->channel_->send(notice);
        c->diagnosticLog_->record("notice", "sent code=" + std::to_string(static_cast<int>(code)) + " " + text);
    }
    void clearHostNotice(HostNoticeCode code) override {
        auto c = controller_.lock();
        if (!c || c->activeHostNotices_.erase(code) == 0) return;
        if (!c->clientCapabilities_.contains(ClientCapabilities::hostNotices) || !c->cipher_ || !c->channel_) return;
        c->channel_->send(HostNotice::withdrawal(code, HostNotice::noticeIDFor(code)));
    }
    bool hasActiveHostNotices() const override {
        auto c = controller_.lock();
        return c && !c->activeHostNotices_.empty();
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
    return streaming_->handleVideoFeedbackOffMain(header, payload, channel);
}

bool HostController::handleVideoControlMessage(const FrameHeader& header, ByteView payload) {
    return streaming_->handleVideoControlMessage(header, payload);
}

}  // namespace tavelo
