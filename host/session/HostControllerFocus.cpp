// The session controller's side of window focus mode and app control: the view
// of the session that focus reads.
#include "host/session/HostController.h"

namespace tavelo {

// Reads the controller's session members on the main thread; holds the
// controller weakly, so focus never keeps it alive.
class HostControllerFocusContext final : public FocusSessionContext {
public:
    explicit HostControllerFocusContext(std::weak_ptr<HostController> controller)
        : controller_(std::move(controller)) {}

    std::shared_ptr<MessageChannel> currentChannel() const override {
        auto c = controller_.lock();
        return c ? c->slots_->active().channel : nullptr;
    }
    bool hasSessionCipher() const override {
        auto c = controller_.lock();
        return c && c->slots_->active().cipher != nullptr;
    }
    ClientCapabilities clientCapabilities() const override {
        auto c = controller_.lock();
        return c ? c->clientCapabilities_ : ClientCapabilities{};
    }
    void sendDisplayGeometry() override {
        if (auto c = controller_.lock()) c->streaming_->sendDisplayGeometry();
    }
    void setStatus(const std::string& text) override {
        if (auto c = controller_.lock()) c->setStatus(text);
    }
    void setEscapeExitsFullscreen(bool enabled) override {
        if (auto c = controller_.lock()) c->inputRouter().setEscapeExitsFullscreen(enabled);
    }
    bool videoRequested() const override {
        auto c = controller_.lock();
        return c && c->streaming_->videoRequested();
    }

private:
    std::weak_ptr<HostController> controller_;
};

void HostController::attachFocusSession() {
    focus_->attachSession(std::make_shared<HostControllerFocusContext>(weak_from_this()));
}

}  // namespace tavelo
