#include "host/session/HostTermination.h"

namespace tavelo {

void runHostTerminationSteps(HostController& controller) {
    controller.microphone().prepareForTermination();
    controller.inputRouter().endInputSession(/*waitUntilReleased=*/true);
    // The quit ends the deck's session: the windows that window focus mode
    // moved are put back as at a session's end, and the mode ends with the
    // session, so that no layout queued before the quit moves them again. The
    // frames are written before this returns.
    controller.focus().restoreFocusedWindows();
    controller.focus().resetForSessionEnd();
    controller.streaming().restoreExternalDesktop("quit", /*updateCapture=*/false);
    controller.streaming().removeDeckVirtualDisplay("quit");
    controller.releaseSleepPreventionForTermination();
}

}  // namespace tavelo
