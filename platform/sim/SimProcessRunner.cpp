/*
 * Answers process requests from a table of scripted outcomes without starting a process, and logs
 * them under the same lock.
 */
#include "platform/sim/SimProcessRunner.h"

namespace tavelo::platform {

void SimProcessRunner::script(const std::filesystem::path& program, ProcessOutcome outcome) {
    std::lock_guard guard(lock_);
    scripted_[program] = std::move(outcome);
}

std::vector<ProcessRequest> SimProcessRunner::requests() const {
    std::lock_guard guard(lock_);
    return requests_;
}

ProcessOutcome SimProcessRunner::run(const ProcessRequest& request) {
    std::lock_guard guard(lock_);
    // Logged before the lookup, so requests for unscripted programs show up in requests() too.
    requests_.push_back(request);
    const auto found = scripted_.find(request.program);
    if (found == scripted_.end()) {
        ProcessOutcome outcome;
        outcome.status = ProcessOutcome::Status::unavailable;
        outcome.problem = request.program.string() + ": no such tool";
        return outcome;
    }
    // Trimming a copy keeps the scripted outcome whole: 10 bytes with a limit of 4 return the
    // first 4.
    ProcessOutcome outcome = found->second;
    if (outcome.output.size() > request.maximumOutputBytes) outcome.output.resize(request.maximumOutputBytes);
    return outcome;
}

}  // namespace tavelo::platform
