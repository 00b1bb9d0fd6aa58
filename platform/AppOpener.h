#pragma once

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace tavelo::platform {

// An installed application as the system registers it.
struct AppBundle {
    std::filesystem::path location;
    // The identifier the bundle itself declares; nothing when it cannot be read.
    std::optional<std::string> identifier;
    // The bundle's information dictionary (for example "CFBundleURLTypes").
    nlohmann::json info = nlohmann::json::object();
};

// Who the application must be: its signed identifier and, when given, the team
// that signed it.
struct AppRequirement {
    std::string identifier;
    std::optional<std::string> signerTeam;
};

struct AppIdentityVerdict {
    bool accepted = false;
    std::string problem;  // why not, when refused
};

// What the system reported after an open request.
struct AppOpenReport {
    std::optional<std::string> error;
    // The identifier of the application that received the link, when one did.
    std::optional<std::string> runningApplication;
};

// Finds applications, checks who they are, and opens links in them.
class AppOpener {
public:
    virtual ~AppOpener() = default;
    // The application registered under `identifier`, or nothing.
    virtual std::optional<AppBundle> locateApplication(const std::string& identifier) = 0;
    // Checks the code identity of the application at `bundle.location`.
    virtual AppIdentityVerdict verifyIdentity(const AppBundle& bundle, const AppRequirement& requirement) = 0;
    // Opens `url` with that application, bringing it to the front when `activate`.
    // `done` runs once, on any thread.
    virtual void open(const std::string& url, const AppBundle& bundle, bool activate,
                      std::function<void(AppOpenReport)> done) = 0;
};

}  // namespace tavelo::platform
