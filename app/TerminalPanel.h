#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/shell/HostShell.h"
#include "host/shell/StatusMenuScreen.h"
#include "host/shell/ShellWindows.h"

namespace tavelo::app {

// The main window on a terminal: ordered out it collapses to its status line.
class TerminalWindow final : public host::ShellWindow {
public:
    std::string identifier() const override { return identifier_; }
    void setIdentifier(std::string identifier) override { identifier_ = std::move(identifier); }
    std::string title() const override { return "Tavelo Host"; }
    bool canBecomeKey() const override { return !closed_; }
    bool setCloseButtonAction(std::function<void()> action) override {
        closeAction_ = std::move(action);
        return true;
    }
    void orderOut() override { visible_ = false; }
    void makeKeyAndOrderFront() override { visible_ = true; }
    void deminiaturize() override {}
    void close() override { closed_ = true; }
    bool visible() const { return visible_ && !closed_; }
    bool closed() const { return closed_; }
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

// Draws the shell's models with ncurses and turns keys into the shell's
// actions. Runs on the process's main thread; every read of the shell and
// every action goes through the main queue.
class TerminalPanel {
public:
    TerminalPanel(std::shared_ptr<SerialQueue> mainQueue, std::shared_ptr<host::HostShell> shell,
                  std::shared_ptr<TerminalWindowSystem> windows)
        : main_(std::move(mainQueue)), shell_(std::move(shell)), windows_(std::move(windows)) {}
    // Until `stop` turns true.
    void run(const std::atomic<bool>& stop);
    // The menu-bar menu, opened with "m" (also while the window is hidden).
    void setStatusMenu(std::shared_ptr<host::StatusMenuScreen> menu) { menu_ = std::move(menu); }

private:
    struct Frame;
    Frame snapshot();
    void draw(const Frame& frame);
    void handleKey(int key, const Frame& frame);
    void perform(host::ShellAction action);

    std::shared_ptr<SerialQueue> main_;
    std::shared_ptr<host::HostShell> shell_;
    std::shared_ptr<TerminalWindowSystem> windows_;
    std::shared_ptr<host::StatusMenuScreen> menu_;
    size_t selectedRow_ = 0;
    int scroll_ = 0;
};

}  // namespace tavelo::app
