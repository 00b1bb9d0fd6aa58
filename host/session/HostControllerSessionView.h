#pragma once

// The session as another subsystem sees it through the controller: the active
// channel, whether the session is encrypted and what the deck said it can do.
// The views that streaming and window focus are given build on it; each holds
// the controller weakly, so a subsystem never keeps it alive. Main thread.

#include <memory>

#include "host/session/HostController.h"

namespace tavelo {

template <class SubsystemContext>
class HostControllerSessionView : public SubsystemContext {
public:
    explicit HostControllerSessionView(std::weak_ptr<HostController> controller) : controller_(std::move(controller)) {}

    std::shared_ptr<MessageChannel> currentChannel() const override {
        auto c = controller_.lock();
        return c ? c->activeChannel() : nullptr;
    }
    bool hasSessionCipher() const override {
        auto c = controller_.lock();
        return c && c->sessionIsEncrypted();
    }
    ClientCapabilities clientCapabilities() const override {
        auto c = controller_.lock();
        return c ? c->handshake().deck().capabilities : ClientCapabilities{};
    }

protected:
    std::shared_ptr<HostController> controller() const { return controller_.lock(); }

private:
    std::weak_ptr<HostController> controller_;
};

// The views streaming and window focus are given (HostControllerVideo.cpp, HostControllerFocus.cpp).
std::shared_ptr<StreamingSessionContext> makeStreamingSessionView(std::weak_ptr<HostController> controller);
std::shared_ptr<FocusSessionContext> makeFocusSessionView(std::weak_ptr<HostController> controller);

}  // namespace tavelo
