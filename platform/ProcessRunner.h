#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tavelo::platform {

// One run of a system tool: a fixed absolute program path and its arguments, passed
// as they are (no shell, no search path). Standard input is the null device or the
// given bytes, standard error the null device; standard output is collected while
// the tool runs.
struct ProcessRequest {
    std::filesystem::path program;
    std::vector<std::string> arguments;
    // The tool (with everything it started) is killed when it runs longer.
    double timeoutSeconds = 3.0;
    // Output past this many bytes is read and dropped.
    size_t maximumOutputBytes = 64 * 1024;
    // Written to the tool's standard input, which is then closed; a tool that
    // stops reading early does not raise SIGPIPE here.
    std::optional<std::string> standardInput;
};

struct ProcessOutcome {
    enum class Status {
        exited,       // ran to its end; exitCode holds its status
        signalled,    // ended by a signal it did not get from us
        timedOut,     // killed at the time-out
        unavailable,  // could not be started: missing, not executable, or not an absolute path
    };
    Status status = Status::unavailable;
    int exitCode = -1;
    std::string output;  // standard output as read, possibly cut at the limit
    std::string problem;  // short English explanation when not `exited`
    size_t inputBytesWritten = 0;  // of standardInput, how much the tool took

    bool operator==(const ProcessOutcome&) const = default;
};

// Runs system tools. run() blocks the calling thread until the tool ends or is
// killed: call it from a background queue, never from the main queue.
class ProcessRunner {
public:
    virtual ~ProcessRunner() = default;
    virtual ProcessOutcome run(const ProcessRequest& request) = 0;
};

}  // namespace tavelo::platform
