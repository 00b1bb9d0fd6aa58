// The session controller's side of window focus mode and app control: the view
// of the session that focus reads.
#include "host/session/HostControllerSessionView.h"

namespace tavelo {

class HostControllerFocusContext final : public HostControllerSessionView<FocusSessionContext> {
public:
    using HostControllerSessionView::HostControllerSessionView;

    void sendDisplayGeometry() override {
        if (auto c = controller()) c->streaming().sendDisplayGeometry();
    }
    void setStatus(const std::string& text) override {
        if (auto c = controller()) c->setStatus(text);
    }
    void setEscapeExitsFullscreen(bool enabled) override {
        if (auto c = controller()) c->inputRouter().setEscapeExitsFullscreen(enabled);
    }
    bool videoRequested() const override {
        auto c = controller();
        return c && c->streaming().videoRequested();
    }
};

std::shared_ptr<FocusSessionContext> makeFocusSessionView(std::weak_ptr<HostController> controller) {
    return std::make_shared<HostControllerFocusContext>(std::move(controller));
}

}  // namespace tavelo
