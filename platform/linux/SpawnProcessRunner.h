#pragma once

#include "platform/ProcessRunner.h"

namespace tavelo::platform {

// Starts the tool with posix_spawn in a process group of its own, reads its
// output through a pipe while it runs, and kills the whole group at the time-out.
// A missing or non-executable program is reported as unavailable.
class SpawnProcessRunner final : public ProcessRunner {
public:
    ProcessOutcome run(const ProcessRequest& request) override;
};

}  // namespace tavelo::platform
