#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tavelo::platform {

enum class ActivationPolicy { regular, accessory, prohibited };

// A running application as the workspace lists it.
struct RunningApplication {
    int32_t pid = 0;
    std::optional<std::string> localizedName;
    std::optional<std::string> bundleIdentifier;
    std::optional<std::string> bundlePath;
    ActivationPolicy activationPolicy = ActivationPolicy::regular;
    bool isTerminated = false;
    bool isActive = false;
    std::optional<double> launchDate;  // seconds since 1970
    bool operator==(const RunningApplication&) const = default;
};

class Workspace {
public:
    virtual ~Workspace() = default;
    // In the system's order.
    virtual std::vector<RunningApplication> runningApplications() = 0;
    virtual std::optional<RunningApplication> frontmostApplication() = 0;
    // The host itself (its bundle identifier absent when it has none).
    virtual RunningApplication hostApplication() = 0;
    // Unhides the application and makes it active with all its windows
    // forward; true when the system took the request.
    virtual bool activate(int32_t pid) {
        (void)pid;
        return false;
    }
    // The location of the application registered under the bundle identifier;
    // none for an empty or unknown identifier.
    virtual std::optional<std::string> applicationURL(const std::string& bundleIdentifier) {
        (void)bundleIdentifier;
        return std::nullopt;
    }
    // Opens the application at `url`, activating it, without adding it to the
    // recent items, and reaching an instance that runs already (the system's
    // reopen). `done` runs once, on any thread, with the application the
    // system named, if any.
    virtual void openApplication(const std::string& url,
                                 std::function<void(std::optional<RunningApplication>)> done) {
        (void)url;
        if (done) done(std::nullopt);
    }
    // The application the latest activation notice named; where notices name
    // none, the frontmost application.
    virtual std::optional<RunningApplication> lastActivatedApplication() { return frontmostApplication(); }
};

}  // namespace tavelo::platform
