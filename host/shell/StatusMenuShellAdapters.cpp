/*
 * Connects the menu's alerts and window request to the host shell. The shell is held weakly
 * throughout, so neither an adapter nor an alert handle keeps it alive, and each use locks it
 * first. present() copies the alert into the shell's model and returns a handle that can close it
 * by id.
 */
#include "host/shell/StatusMenuShellAdapters.h"

namespace tavelo::host {

namespace {

class ShownShellAlert final : public ShownMenuAlert {
public:
    ShownShellAlert(std::weak_ptr<HostShell> shell, HostAlertPresenter::AlertID id)
        : shell_(std::move(shell)), id_(id) {}
    void close() override {
        if (auto shell = shell_.lock()) shell->alertPresenter().close(id_);
    }
    // The newest open alert is the one drawn and answered.
    void bringToFront() override {}

private:
    std::weak_ptr<HostShell> shell_;
    HostAlertPresenter::AlertID id_;
};

}  // namespace

std::shared_ptr<ShownMenuAlert> ShellMenuAlertPresenter::present(MenuAlert alert,
                                                                 std::function<void(int)> completion) {
    auto shell = shell_.lock();
    if (!shell) {
        // Nothing can show it: answered as closed, so chains and acknowledgements still end.
        if (completion) completion(cancelResponse);
        // The completion has already run by now, before the caller holds a handle. An expired weak
        // pointer never locks again, so close() on this handle does nothing and id 0 goes unused.
        return std::make_shared<ShownShellAlert>(shell_, 0);
    }
    AlertModel model;
    model.messageText = std::move(alert.message);
    model.informativeText = std::move(alert.informativeText);
    // Dimmed buttons are named by their position in the button list.
    for (size_t i = 0; i < alert.buttons.size(); ++i) {
        model.buttons.push_back(alert.buttons[i].title);
        if (!alert.buttons[i].enabled) model.disabledButtons.push_back(i);
    }
    const auto id = shell->alertPresenter().present(std::move(model), std::move(completion));
    return std::make_shared<ShownShellAlert>(shell_, id);
}

void ShellStatusMenuShell::showWindow() {
    if (auto shell = shell_.lock()) shell->perform(shell_action::ShowWindow{});
}

}  // namespace tavelo::host
