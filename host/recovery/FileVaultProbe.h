#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "base/runtime/Scheduler.h"
#include "platform/ProcessRunner.h"

namespace tavelo::host {

// Asks the system whether the startup disk is encrypted and answers with the text
// the restart-recovery sheet shows in its FileVault row. The answer comes once,
// on any thread.
class DiskEncryptionProbe {
public:
    virtual ~DiskEncryptionProbe() = default;
    virtual void start(std::function<void(std::string rowText)> done) = 0;
};

// The status tool and how long it may run.
struct FileVaultTool {
    std::filesystem::path program = "/usr/bin/fdesetup";
    double timeoutSeconds = 3.0;
};

// Runs the system's FileVault status tool off the main queue, each probe on a
// queue of its own so a hung tool never delays a later probe; the tool is killed
// at the time-out. A probe blocks a thread of the given scheduler for up to the
// time-out, so the app gives it a scheduler for blocking tools rather than the
// pool its network work runs on. A system without the tool (Linux) answers
// "check in settings".
class FileVaultStatusProbe final : public DiskEncryptionProbe {
public:
    using Tool = FileVaultTool;

    FileVaultStatusProbe(std::shared_ptr<Scheduler> scheduler, std::shared_ptr<platform::ProcessRunner> runner,
                         Tool tool = {});

    void start(std::function<void(std::string rowText)> done) override;

    // Runs the tool on the calling thread and returns the row text.
    static std::string probeNow(platform::ProcessRunner& runner, const Tool& tool);
    // The row text for one outcome of the tool.
    static std::string rowText(const platform::ProcessOutcome& outcome);

private:
    std::shared_ptr<Scheduler> scheduler_;
    std::shared_ptr<platform::ProcessRunner> runner_;
    Tool tool_;
};

}  // namespace tavelo::host
