#pragma once

#include <filesystem>
#include <memory>
#include <vector>

#include "base/runtime/Scheduler.h"
#include "platform/AppOpener.h"
#include "platform/ProcessRunner.h"

namespace tavelo::platform {

// Applications as the freedesktop.org desktop entries describe them. An
// application's identifier is its desktop file ID ("com.example.App" for
// "com.example.App.desktop"); the URL schemes it handles come from its
// "x-scheme-handler/..." MIME types and appear in the information dictionary as
// "CFBundleURLTypes". Opening a link asks xdg-mime which application handles the
// link's scheme and starts xdg-open with the link as its only argument, off the
// caller's thread. Without xdg-utils, or with no handler registered, opening fails
// with a clear error. Desktop entries carry no code signature: the identity check
// accepts an entry only under the required ID, as a regular file that no one but
// its owner (root or this user) may change, and refuses any signer requirement.
class XdgAppOpener final : public AppOpener {
public:
    struct Tools {
        std::filesystem::path xdgMime = "/usr/bin/xdg-mime";
        std::filesystem::path xdgOpen = "/usr/bin/xdg-open";
        double timeoutSeconds = 10.0;
    };

    // `applicationFolders`: where desktop entries are looked for, in order; empty
    // means the XDG rule ($XDG_DATA_HOME, then $XDG_DATA_DIRS, each + "applications").
    XdgAppOpener(std::shared_ptr<Scheduler> scheduler, std::shared_ptr<ProcessRunner> runner,
                 std::vector<std::filesystem::path> applicationFolders = {});
    XdgAppOpener(std::shared_ptr<Scheduler> scheduler, std::shared_ptr<ProcessRunner> runner,
                 std::vector<std::filesystem::path> applicationFolders, Tools tools);

    std::optional<AppBundle> locateApplication(const std::string& identifier) override;
    AppIdentityVerdict verifyIdentity(const AppBundle& bundle, const AppRequirement& requirement) override;
    void open(const std::string& url, const AppBundle& bundle, bool activate,
              std::function<void(AppOpenReport)> done) override;

    // The XDG rule for the folders holding desktop entries.
    static std::vector<std::filesystem::path> defaultApplicationFolders();
    // Reads one desktop entry into a bundle; nothing when it is not one.
    static std::optional<AppBundle> readDesktopEntry(const std::filesystem::path& file);
    // Runs xdg-mime and xdg-open on the calling thread.
    static AppOpenReport openNow(ProcessRunner& runner, const Tools& tools, const std::string& url);

private:
    std::shared_ptr<Scheduler> scheduler_;
    std::shared_ptr<ProcessRunner> runner_;
    std::vector<std::filesystem::path> folders_;
    Tools tools_;
};

}  // namespace tavelo::platform
