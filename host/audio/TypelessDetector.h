#pragma once

#include <functional>
#include <memory>

#include "platform/ApplicationPresence.h"

namespace tavelo {

// Whether the outside dictation app Typeless ("now.typeless.desktop") is
// installed and running; calls back when it launches or quits. Without an
// application port (Linux) it is neither installed nor running. Main thread.
class TypelessDetector : public std::enable_shared_from_this<TypelessDetector> {
public:
    static constexpr const char* bundleIdentifier = "now.typeless.desktop";

    static std::shared_ptr<TypelessDetector> create(std::shared_ptr<platform::ApplicationPresence> applications);

    bool isInstalled() const { return applications_ && applications_->isInstalled(bundleIdentifier); }
    bool isRunning() const { return applications_ && applications_->isRunning(bundleIdentifier); }
    std::function<void()> onChange;

private:
    explicit TypelessDetector(std::shared_ptr<platform::ApplicationPresence> applications)
        : applications_(std::move(applications)) {}

    std::shared_ptr<platform::ApplicationPresence> applications_;
    std::unique_ptr<platform::ApplicationPresence::Observation> observation_;
};

}  // namespace tavelo
