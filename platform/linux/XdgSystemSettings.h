#pragma once

#include <memory>

#include "base/runtime/Scheduler.h"
#include "platform/DiagnosticSink.h"
#include "platform/ProcessRunner.h"
#include "platform/SystemSettings.h"

namespace tavelo::platform {

// Linux has no common settings pages for the host's permissions, sound or
// login items: asking for one leaves a diagnostic line. Web links go to
// xdg-open, run on a background queue.
class XdgSystemSettings final : public SystemSettings {
public:
    static constexpr const char* opener = "/usr/bin/xdg-open";

    XdgSystemSettings(std::shared_ptr<DiagnosticSink> diagnostics, std::shared_ptr<ProcessRunner> runner,
                      std::shared_ptr<SerialQueue> queue);

    void openPane(SystemSettingsPane pane) override;
    // Only http and https links are handed on.
    bool openURL(const std::string& url) override;

private:
    std::shared_ptr<DiagnosticSink> diagnostics_;
    std::shared_ptr<ProcessRunner> runner_;
    std::shared_ptr<SerialQueue> queue_;
};

}  // namespace tavelo::platform
