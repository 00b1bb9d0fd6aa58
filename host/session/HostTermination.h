#pragma once

#include "host/session/HostController.h"

namespace tavelo {

// The host's steps when the application quits, in this order: the microphone
// prepares for termination; the input session ends and the call waits until
// every key and button the deck held is released; the windows that window
// focus mode moved are put back and the mode ends, as at a session's end; the
// external desktop is restored without moving the capture and a deck-sized
// virtual display is removed (reason "quit"); sleep prevention is released
// for good. Listeners,
// channels and the relay are not closed here: releasing the controller (its
// teardown) and the process exit end them. Main thread.
void runHostTerminationSteps(HostController& controller);

}  // namespace tavelo
