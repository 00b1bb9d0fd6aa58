#pragma once

#include <map>
#include <mutex>
#include <vector>

#include "platform/ProcessRunner.h"

namespace tavelo::platform {

// Scripted tools: each program path answers with the outcome a test set for it;
// any other program is unavailable, as on a system without that tool. Records
// every request.
class SimProcessRunner final : public ProcessRunner {
public:
    void script(const std::filesystem::path& program, ProcessOutcome outcome);
    std::vector<ProcessRequest> requests() const;

    ProcessOutcome run(const ProcessRequest& request) override;

private:
    mutable std::mutex lock_;
    std::map<std::filesystem::path, ProcessOutcome> scripted_;
    std::vector<ProcessRequest> requests_;
};

}  // namespace tavelo::platform
