#include "host/session/HostTermination.h"

namespace tavelo {

void runHostTerminationSteps(HostController& controller) {
    controller.microphone().prepareForTermination();
    controller.inputRouter().endInputSession(/*waitUntilReleased=*/true);
    controller.restoreExternalDesktop("quit", /*updateCapture=*/false);
    controller.removeDeckVirtualDisplay("quit");
    controller.releaseSleepPreventionForTermination();
}

}  // namespace tavelo
