#pragma once

#include <string>

namespace tavelo {

// Opens the startup-unlock sheet over the main window. The window passes only
// the host identity fingerprint; the sheet gathers everything else itself and
// starts from its own initial state each time.
class RestartRecoveryHook {
public:
    virtual ~RestartRecoveryHook() = default;
    virtual void presentRestartRecovery(const std::string& hostID) = 0;
};

}  // namespace tavelo
