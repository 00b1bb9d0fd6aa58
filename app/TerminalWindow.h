/*
 * Models the host's windows as plain flags, with no drawing of its own. The shell changes them
 * through the ShellWindow interfaces, and a drawer reads the result through current(), visible()
 * and the notice.
 */
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/shell/ShellWindows.h"

namespace tavelo::app {

// The main window on a terminal: ordered out it collapses to its status line.
class TerminalWindow final : public host::ShellWindow {
public:
    std::string identifier() const override { return identifier_; }
    void setIdentifier(std::string identifier) override { identifier_ = std::move(identifier); }
    std::string title() const override { return "Tavelo Host"; }
    bool canBecomeKey() const override { return !closed_; }
    // Replaces any earlier action; an empty function makes pressClose() do nothing.
    bool setCloseButtonAction(std::function<void()> action) override {
        closeAction_ = std::move(action);
        return true;
    }
    void orderOut() override { visible_ = false; }
    void makeKeyAndOrderFront() override { visible_ = true; }
    void deminiaturize() override {}
    // Closing is final: nothing resets closed_, so a later makeKeyAndOrderFront() does not make
    // visible() true again.
    void close() override { closed_ = true; }
    bool visible() const { return visible_ && !closed_; }
    bool closed() const { return closed_; }
    // Only runs the stored action and leaves both flags alone; whether the window hides or closes
    // is up to that action.
    void pressClose() {
        if (closeAction_) closeAction_();
    }

private:
    std::string identifier_;
    std::function<void()> closeAction_;
    bool visible_ = true;
    bool closed_ = false;
};

class TerminalWindowSystem final : public host::ShellWindowSystem {
public:
    // Begins with one visible window, so current() has a result before makeHostWindow() is ever
    // called.
    TerminalWindowSystem() { windows_.push_back(std::make_shared<TerminalWindow>()); }
    std::vector<std::shared_ptr<host::ShellWindow>> windows() override;
    void setActivationPolicy(host::ActivationPolicy) override {}
    void unhideApplication() override {}
    void activateApplication() override {}
    std::shared_ptr<host::ShellWindow> makeHostWindow() override;
    void openPrivacyPane(host::PrivacyPane pane) override;
    // The window drawn now: the last one not closed.
    std::shared_ptr<TerminalWindow> current() const;
    std::string notice;  // one line shown under the panel

private:
    std::vector<std::shared_ptr<TerminalWindow>> windows_;
};

}  // namespace tavelo::app
