#pragma once

#include "platform/ProcessInspector.h"

namespace tavelo::platform {

// Processes through kill(2) and procfs (/proc/PID/exe and the owner of /proc/PID).
// Linux lists no running applications the way a desktop dock does: none.
class ProcProcessInspector final : public ProcessInspector {
public:
    int32_t currentProcessID() const override;
    uint32_t currentUserID() const override;
    bool isGone(int32_t pid) override;
    std::optional<std::filesystem::path> executablePath(int32_t pid) override;
    std::optional<uint32_t> ownerUserID(int32_t pid) override;
    bool sendSignal(int32_t pid, int signal) override;
    std::vector<int32_t> runningApplications() override { return {}; }
    void pause(double seconds) override;
};

}  // namespace tavelo::platform
