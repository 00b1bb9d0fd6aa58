#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace tavelo::platform {

// Other processes of this machine as the single-instance lock looks at them.
class ProcessInspector {
public:
    virtual ~ProcessInspector() = default;
    virtual int32_t currentProcessID() const = 0;
    virtual uint32_t currentUserID() const = 0;
    // True only when the process does not exist (signal 0 fails with "no such
    // process"); a permission error counts as still running.
    virtual bool isGone(int32_t pid) = 0;
    // The absolute path of the program the process runs.
    virtual std::optional<std::filesystem::path> executablePath(int32_t pid) = 0;
    // The user the process runs as.
    virtual std::optional<uint32_t> ownerUserID(int32_t pid) = 0;
    // SIGTERM or SIGKILL; false when it could not be sent.
    virtual bool sendSignal(int32_t pid, int signal) = 0;
    // The processes the desktop lists as running applications.
    virtual std::vector<int32_t> runningApplications() = 0;
    // Blocks the calling thread.
    virtual void pause(double seconds) = 0;
};

}  // namespace tavelo::platform
