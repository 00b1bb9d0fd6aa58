#pragma once

#include <functional>
#include <memory>

#include "host/session/HostController.h"
#include "host/shell/HostWindowManager.h"

namespace tavelo::host {

// The application's launch and quit steps. A secondary copy does neither.
class HostAppDelegate {
public:
    struct LaunchSteps {
        bool launchedAsLoginItem = false;
        std::function<void(ActivationPolicy)> setActivationPolicy;
        // Installs the status item, which also starts observing show-window requests.
        std::function<void()> installStatusItem;
        std::function<void()> applyLoginItemDefault;
        std::function<void()> startUpdates;
    };

    HostAppDelegate(bool isPrimaryInstance, std::shared_ptr<HostController> controller,
                    std::shared_ptr<HostWindowManager> windowManager)
        : isPrimaryInstance_(isPrimaryInstance), controller_(std::move(controller)),
          windowManager_(std::move(windowManager)) {}

    // In order: a login launch hides the first window and goes to the menu bar;
    // the status item; the login-item default; the update controller.
    void applicationDidFinishLaunching(const LaunchSteps& steps);
    // The host's quit steps, in their fixed order (see HostTermination.h).
    void applicationWillTerminate();
    // Closing the last window never quits the host.
    static bool applicationShouldTerminateAfterLastWindowClosed() { return false; }

private:
    bool isPrimaryInstance_;
    std::shared_ptr<HostController> controller_;
    std::shared_ptr<HostWindowManager> windowManager_;
};

}  // namespace tavelo::host
