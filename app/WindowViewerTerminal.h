#pragma once

#include "platform/linux/UnixSocketShowWindowChannel.h"

namespace tavelo::app {

// A second launch on a terminal: shows the running host's main window here,
// drawing the screens the host sends and forwarding the keys and the
// terminal's size, until the host ends the view, the connection closes or a
// stop signal (SIGINT, SIGTERM) comes. A host that does not take viewers is
// asked to show its window itself. Writes one line on stderr about how it
// ended; returns the exit status. Call with SIGINT and SIGTERM blocked.
int showRunningHostWindow(platform::UnixSocketShowWindowChannel& channel);

}  // namespace tavelo::app
