#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/runtime/Scheduler.h"
#include "platform/DiagnosticSink.h"
#include "platform/ProcessRunner.h"
#include "platform/SystemSettings.h"

namespace tavelo::platform {

// Linux has no common settings pages for the host's permissions, sound or
// login items: asking for one leaves a diagnostic line. Web links go to
// xdg-open, run on a background queue. Every request that comes to nothing
// (no such page, the opener missing or failing) is also handed to the
// optional `onFailure` with the same text, so the user sees why.
class XdgSystemSettings final : public SystemSettings {
public:
    static constexpr const char* opener = "/usr/bin/xdg-open";
    // Called with the text of the failure: on the caller's thread for a settings
    // page, on `queue` for a link.
    using FailureHandler = std::function<void(const std::string&)>;

    XdgSystemSettings(std::shared_ptr<DiagnosticSink> diagnostics, std::shared_ptr<ProcessRunner> runner,
                      std::shared_ptr<SerialQueue> queue, FailureHandler onFailure = nullptr);

    void openPane(SystemSettingsPane pane) override;
    // Only http and https links are handed on.
    bool openURL(const std::string& url) override;

private:
    std::shared_ptr<DiagnosticSink> diagnostics_;
    std::shared_ptr<ProcessRunner> runner_;
    std::shared_ptr<SerialQueue> queue_;
    FailureHandler onFailure_;
};

}  // namespace tavelo::platform
