#pragma once

#include <functional>
#include <memory>

#include "host/shell/HostShell.h"
#include "host/shell/StatusMenuController.h"

namespace tavelo::host {

// The menu-bar item's alerts through the shell's alert presenter. The look
// (style) is the renderer's; dimmed buttons stay dimmed. Main thread.
class ShellMenuAlertPresenter final : public MenuAlertPresenter {
public:
    explicit ShellMenuAlertPresenter(std::weak_ptr<HostShell> shell) : shell_(std::move(shell)) {}
    std::shared_ptr<ShownMenuAlert> present(MenuAlert alert, std::function<void(int)> completion) override;

private:
    std::weak_ptr<HostShell> shell_;
};

// The window, activation and quitting as the shell does them. Main thread.
class ShellStatusMenuShell final : public StatusMenuShell {
public:
    ShellStatusMenuShell(std::weak_ptr<HostShell> shell, std::function<void()> activate,
                         std::function<void()> terminate)
        : shell_(std::move(shell)), activate_(std::move(activate)), terminate_(std::move(terminate)) {}
    void showWindow() override;
    void activate() override {
        if (activate_) activate_();
    }
    void terminate() override {
        if (terminate_) terminate_();
    }

private:
    std::weak_ptr<HostShell> shell_;
    std::function<void()> activate_;
    std::function<void()> terminate_;
};

}  // namespace tavelo::host
