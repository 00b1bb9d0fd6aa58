#pragma once

#include <map>
#include <mutex>
#include <vector>

#include "platform/AppOpener.h"

namespace tavelo::platform {

// Installed applications in memory. Each has a bundle, an optional code signature
// and the report it gives when asked to open a link. Identity checks compare the
// signature with the requirement, so a test can install a copy signed by someone
// else and see it refused. Records every open request.
class SimAppOpener final : public AppOpener {
public:
    struct Signature {
        std::string identifier;
        std::string team;
    };
    struct App {
        AppBundle bundle;
        std::optional<Signature> signature;
        AppOpenReport reportOnOpen;
    };
    struct OpenRequest {
        std::string url;
        std::filesystem::path location;
        bool activate = false;
    };

    // Registers `app` under `identifier` (replacing an earlier one).
    void install(const std::string& identifier, App app);
    void uninstall(const std::string& identifier);
    std::vector<OpenRequest> openRequests() const;

    std::optional<AppBundle> locateApplication(const std::string& identifier) override;
    AppIdentityVerdict verifyIdentity(const AppBundle& bundle, const AppRequirement& requirement) override;
    void open(const std::string& url, const AppBundle& bundle, bool activate,
              std::function<void(AppOpenReport)> done) override;

private:
    const App* appAt(const std::filesystem::path& location) const;

    mutable std::mutex lock_;
    std::map<std::string, App> apps_;
    std::vector<OpenRequest> requests_;
};

}  // namespace tavelo::platform
