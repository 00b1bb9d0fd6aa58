#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/LoginItemService.h"

namespace tavelo::platform {

// A scripted login-item service. Registration moves the status to
// `statusAfterRegister` (enabled unless a test says the system asks for
// approval); a scripted failure leaves the status alone. Every call is noted.
class SimLoginItemService final : public LoginItemService {
public:
    explicit SimLoginItemService(std::string applicationPath = "/usr/bin/tavelo-host")
        : applicationPath_(std::move(applicationPath)) {}

    Status status() const override { return status_; }
    std::optional<Failure> registerApp() override {
        calls_.push_back("register");
        if (registerFailure) return registerFailure;
        status_ = statusAfterRegister;
        return std::nullopt;
    }
    std::optional<Failure> unregisterApp() override {
        calls_.push_back("unregister");
        if (unregisterFailure) return unregisterFailure;
        status_ = Status::notRegistered;
        return std::nullopt;
    }
    void openSystemSettingsLoginItems() override { calls_.push_back("openSystemSettingsLoginItems"); }
    std::string applicationPath() const override { return applicationPath_; }

    void setStatus(Status status) { status_ = status; }
    const std::vector<std::string>& calls() const { return calls_; }

    Status statusAfterRegister = Status::enabled;
    std::optional<Failure> registerFailure;
    std::optional<Failure> unregisterFailure;

private:
    std::string applicationPath_;
    Status status_ = Status::notRegistered;
    std::vector<std::string> calls_;
};

}  // namespace tavelo::platform
