#pragma once

#include <cstdint>
#include <string>

namespace tavelo::test {

// Adds a mode of width x height at 60 Hz to the first output of the X display
// (RandR's CreateMode and AddOutputMode), as `xrandr --newmode/--addmode` do.
// The mode's XID; 0 when the server refused.
uint32_t addRandrMode(const std::string& display, int width, int height);

}  // namespace tavelo::test
