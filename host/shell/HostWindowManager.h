#pragma once

#include <memory>
#include <optional>

#include "base/runtime/Scheduler.h"
#include "host/shell/ShellWindows.h"

namespace tavelo::host {

// Keeps the host's one main window unique, hides it to the menu bar instead of
// closing it, shows it again (building one when none is left) and hides the
// first window of a login launch. register, show and hide are queued on the
// main queue and run in order; everything else is synchronous. Main thread.
class HostWindowManager : public std::enable_shared_from_this<HostWindowManager> {
public:
    static constexpr const char* hostWindowIdentifier = "TaveloHost.mainWindow";
    static constexpr const char* hostWindowTitle = "Tavelo Host";

    static std::shared_ptr<HostWindowManager> create(std::shared_ptr<SerialQueue> mainQueue,
                                                     std::shared_ptr<ShellWindowSystem> windows);

    void registerWindow(std::shared_ptr<ShellWindow> window);
    void showWindow();
    void hideToMenuBar();

    std::shared_ptr<ShellWindow> primaryWindow();
    std::shared_ptr<ShellWindow> hostWindow();
    void closeDuplicateHostWindows(const std::shared_ptr<ShellWindow>& keeping);
    void openScreenRecordingSettings() { windows_->openPrivacyPane(PrivacyPane::screenRecording); }
    void openAccessibilitySettings() { windows_->openPrivacyPane(PrivacyPane::accessibility); }

    // Set for a login launch: the next registration hides the window and clears it.
    void setHidesFirstWindow(bool hides) { hidesFirstWindow_ = hides; }
    bool hidesFirstWindow() const { return hidesFirstWindow_; }
    const std::shared_ptr<ShellWindow>& ownedWindow() const { return ownedWindow_; }

private:
    HostWindowManager(std::shared_ptr<SerialQueue> mainQueue, std::shared_ptr<ShellWindowSystem> windows)
        : mainQueue_(std::move(mainQueue)), windows_(std::move(windows)) {}
    void performRegistration(const std::shared_ptr<ShellWindow>& window);
    void performShow();
    void performHide();

    std::shared_ptr<SerialQueue> mainQueue_;
    std::shared_ptr<ShellWindowSystem> windows_;
    // An identity only: it never keeps the window alive.
    std::optional<const ShellWindow*> primaryWindowID_;
    std::shared_ptr<ShellWindow> ownedWindow_;
    bool hidesFirstWindow_ = false;
};

}  // namespace tavelo::host
