#include "host/recovery/FileVaultProbe.h"

#include "base/text/UnicodeText.h"
#include "host/recovery/RestartRecoveryTexts.h"

namespace tavelo::host {

FileVaultStatusProbe::FileVaultStatusProbe(std::shared_ptr<Scheduler> scheduler,
                                           std::shared_ptr<platform::ProcessRunner> runner, Tool tool)
    : scheduler_(std::move(scheduler)), runner_(std::move(runner)), tool_(std::move(tool)) {}

void FileVaultStatusProbe::start(std::function<void(std::string rowText)> done) {
    auto queue = scheduler_->makeQueue("restart-recovery.filevault");
    queue->async([runner = runner_, tool = tool_, done = std::move(done)]() mutable {
        done(probeNow(*runner, tool));
    });
}

std::string FileVaultStatusProbe::probeNow(platform::ProcessRunner& runner, const Tool& tool) {
    platform::ProcessRequest request;
    request.program = tool.program;
    request.arguments = {"status"};
    request.timeoutSeconds = tool.timeoutSeconds;
    return rowText(runner.run(request));
}

std::string FileVaultStatusProbe::rowText(const platform::ProcessOutcome& outcome) {
    using Status = platform::ProcessOutcome::Status;
    if (outcome.status == Status::unavailable) return std::string(recovery_text::fileVaultUnknown);
    // Neither the exit status nor a kill at the time-out is looked at: the phrase
    // in what the tool wrote decides. Ill-formed bytes
    // become U+FFFD first, as a lenient UTF-8 decoding does.
    const std::string text = encodeUtf8(decodeUtf8(outcome.output));
    if (text.find("FileVault is On") != std::string::npos) return std::string(recovery_text::fileVaultOn);
    if (text.find("FileVault is Off") != std::string::npos) return std::string(recovery_text::fileVaultOff);
    return std::string(recovery_text::fileVaultUnknown);
}

}  // namespace tavelo::host
