#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Updater.h"

namespace tavelo::platform {

// An updater that never downloads or installs anything: it notes every call,
// answers what the test set, and hands results to the driver when the test
// says so. Checks are noted; they report nothing by themselves.
class SimUpdater final : public Updater {
public:
    SimUpdater(std::shared_ptr<UpdaterUserDriver> driver, std::weak_ptr<UpdaterDelegate> delegate)
        : driver_(std::move(driver)), delegate_(std::move(delegate)) {}

    std::optional<std::string> start() override {
        calls_.push_back("start");
        return startFailure;
    }
    void clearFeedURLFromUserDefaults() override { calls_.push_back("clearFeedURLFromUserDefaults"); }
    void checkForUpdates() override { calls_.push_back("checkForUpdates"); }
    bool canCheckForUpdates() const override { return canCheck; }
    bool automaticallyChecksForUpdates() const override { return automaticChecks; }
    void setAutomaticallyChecksForUpdates(bool value) override {
        calls_.push_back(value ? "setAutomaticChecks(true)" : "setAutomaticChecks(false)");
        automaticChecks = value;
    }
    bool sessionInProgress() const override { return inSession; }
    void resetUpdateCycle() override { calls_.push_back("resetUpdateCycle"); }

    // What the delegate answers now.
    std::set<std::string> allowedChannels() const {
        auto delegate = delegate_.lock();
        return delegate ? delegate->allowedChannels() : std::set<std::string>{};
    }
    UpdaterUserDriver& driver() { return *driver_; }
    const std::vector<std::string>& calls() const { return calls_; }

    std::optional<std::string> startFailure;
    bool canCheck = true;
    bool automaticChecks = false;
    bool inSession = false;

private:
    std::shared_ptr<UpdaterUserDriver> driver_;
    std::weak_ptr<UpdaterDelegate> delegate_;
    std::vector<std::string> calls_;
};

// The standard interface's two requests, counted.
class SimStandardUpdateInterface final : public StandardUpdateInterface {
public:
    void dismissUpdateInstallation() override { ++dismissals; }
    void showUpdateInFocus() override { ++focusRequests; }
    int dismissals = 0;
    int focusRequests = 0;
};

}  // namespace tavelo::platform
