#include "host/session/HostTermination.h"

namespace tavelo {

void runHostTerminationSteps(HostController& controller) {
    controller.microphone().prepareForTermination();
    controller.inputRouter().endInputSession(/*waitUntilReleased=*/true);
    controller.streaming().restoreExternalDesktop("quit", /*updateCapture=*/false);
    controller.streaming().removeDeckVirtualDisplay("quit");
    controller.releaseSleepPreventionForTermination();
}

}  // namespace tavelo
