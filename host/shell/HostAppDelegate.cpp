/*
 * Runs the launch callbacks in a fixed order and hands quitting over to the host's termination
 * steps; both do nothing without a controller.
 */
#include "host/shell/HostAppDelegate.h"

#include "host/session/HostTermination.h"

namespace tavelo::host {

void HostAppDelegate::applicationDidFinishLaunching(const LaunchSteps& steps) {
    if (!isPrimaryInstance_ || !controller_) return;
    if (steps.launchedAsLoginItem) {
        if (windowManager_) windowManager_->setHidesFirstWindow(true);
        if (steps.setActivationPolicy) steps.setActivationPolicy(ActivationPolicy::accessory);
    }
    // Each callback is optional: an empty one is skipped and the later ones still run.
    if (steps.installStatusItem) steps.installStatusItem();
    if (steps.applyLoginItemDefault) steps.applyLoginItemDefault();
    if (steps.startUpdates) steps.startUpdates();
}

void HostAppDelegate::applicationWillTerminate() {
    if (!isPrimaryInstance_ || !controller_) return;
    runHostTerminationSteps(*controller_);
}

}  // namespace tavelo::host
