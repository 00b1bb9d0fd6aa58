#pragma once

#include <string>
#include <vector>

#include "host/session/HostPublishedState.h"

namespace tavelo {

// One line per published value that changed from `before` to `after` (every
// value when there is no `before`), for a log or a terminal without a window.
// The PIN and the connection code are secrets shown only in the main window:
// these lines say that they changed, never what they are.
std::vector<std::string> hostStateLines(const HostPublishedState* before, const HostPublishedState& after);

}  // namespace tavelo
