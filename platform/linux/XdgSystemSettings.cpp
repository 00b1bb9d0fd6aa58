/*
 * Answers a settings-page request with a failure report and hands web links to an external opener
 * process. openURL checks the text on the caller's thread and queues the run, so a true result
 * means only that the link was accepted; a failed run is reported later, from the queue.
 */
#include "platform/linux/XdgSystemSettings.h"

namespace tavelo::platform {

XdgSystemSettings::XdgSystemSettings(std::shared_ptr<DiagnosticSink> diagnostics,
                                     std::shared_ptr<ProcessRunner> runner, std::shared_ptr<SerialQueue> queue,
                                     FailureHandler onFailure)
    : diagnostics_(std::move(diagnostics)),
      runner_(std::move(runner)),
      queue_(std::move(queue)),
      onFailure_(std::move(onFailure)) {}

void XdgSystemSettings::openPane(SystemSettingsPane pane) {
    const std::string problem = std::string("settings pane ") + paneName(pane) + " requested; this system has none";
    if (diagnostics_) diagnostics_->record("ui", problem);
    if (onFailure_) onFailure_(problem);
}

bool XdgSystemSettings::openURL(const std::string& url) {
    if (!url.starts_with("https://") && !url.starts_with("http://")) return false;
    // Spaces, control characters and DEL are refused. The cast matters where char is signed: a
    // byte of 0x80 or more would be negative and count as below 0x20.
    for (const char c : url) {
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
    }
    // The job holds its own copies instead of `this`, so it can still run after this object is
    // gone.
    queue_->async([runner = runner_, diagnostics = diagnostics_, onFailure = onFailure_, url] {
        ProcessRequest request{opener, {url}};
        const auto outcome = runner->run(request);
        if (outcome.status == ProcessOutcome::Status::exited && outcome.exitCode == 0) return;
        const std::string problem =
            "could not open a link: " +
            (outcome.problem.empty() ? "xdg-open exit " + std::to_string(outcome.exitCode) : outcome.problem);
        if (diagnostics) diagnostics->record("ui", problem);
        if (onFailure) onFailure(problem);
    });
    return true;
}

}  // namespace tavelo::platform
