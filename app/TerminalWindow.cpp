/*
 * Keeps the windows in the order they were made and leaves closed ones in the list, so windows()
 * and current() both skip them by asking closed().
 */
#include "app/TerminalWindow.h"

namespace tavelo::app {

std::vector<std::shared_ptr<host::ShellWindow>> TerminalWindowSystem::windows() {
    std::vector<std::shared_ptr<host::ShellWindow>> open;
    for (auto& w : windows_)
        if (!w->closed()) open.push_back(w);
    return open;
}

std::shared_ptr<host::ShellWindow> TerminalWindowSystem::makeHostWindow() {
    auto w = std::make_shared<TerminalWindow>();
    // A TerminalWindow starts visible, so a new one is hidden until makeKeyAndOrderFront().
    w->orderOut();
    windows_.push_back(w);
    return w;
}

void TerminalWindowSystem::openPrivacyPane(host::PrivacyPane pane) {
    notice = pane == host::PrivacyPane::screenRecording
                 ? "Open the desktop's settings to allow screen recording for Tavelo Host."
                 : "Open the desktop's settings to allow input control for Tavelo Host.";
}

std::shared_ptr<TerminalWindow> TerminalWindowSystem::current() const {
    // Searches from the newest back; null when all are closed.
    for (auto it = windows_.rbegin(); it != windows_.rend(); ++it)
        if (!(*it)->closed()) return *it;
    return nullptr;
}

}  // namespace tavelo::app
