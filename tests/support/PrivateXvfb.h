#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "support/TestEnvironment.h"

namespace tavelo::test {

// An Xvfb of one test alone (640 x 480, depth 24), on a display number it picks
// itself. It writes that number to fd 3 once it accepts connections; SIGTERM
// stops it and removes its socket.
class PrivateXvfb {
public:
    explicit PrivateXvfb(std::vector<std::string> extraArguments = {});
    ~PrivateXvfb();
    PrivateXvfb(const PrivateXvfb&) = delete;
    PrivateXvfb& operator=(const PrivateXvfb&) = delete;

    // Empty when the server did not come up.
    const std::string& display() const { return display_; }

private:
    TempDir dir_;
    pid_t pid_ = -1;
    std::string display_;
};

}  // namespace tavelo::test
