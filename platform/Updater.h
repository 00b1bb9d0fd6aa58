#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace tavelo::platform {

// The software updater as the host drives it: started once, asked to check at
// the user's request, with an automatic-check setting, an "update session in
// progress" test and a reset of its check cycle. It asks its delegate which
// channels it may offer and hands the three final results of a check to the
// host's user driver; every other request goes to its standard interface.
//
// Safety: a host on Linux is updated by the system's package manager, and the
// only implementation here is the simulated one, which downloads and installs
// nothing. An implementation that ever downloads an update must verify a
// signature over the downloaded archive with a public key built into the
// program, and refuse the archive, before anything of it is unpacked or
// installed, when the signature does not verify.

// A failed check or "no update found", as the updater describes it; the host
// shows these texts unchanged.
struct UpdaterFailure {
    std::string message;
    std::string informativeText;
    bool operator==(const UpdaterFailure&) const = default;
};

// The three results the host shows itself, and the two requests about the
// installation interface that touch those results.
class UpdaterUserDriver {
public:
    virtual ~UpdaterUserDriver() = default;
    virtual void showUpdateNotFound(const UpdaterFailure& failure, std::function<void()> acknowledgement) = 0;
    virtual void showUpdaterError(const UpdaterFailure& failure, std::function<void()> acknowledgement) = 0;
    virtual void showUpdateInstalled(bool relaunched, std::function<void()> acknowledgement) = 0;
    virtual void dismissUpdateInstallation() = 0;
    virtual void showUpdateInFocus() = 0;
};

// The updater's own interface for every other step (found, download,
// extraction, ready to install).
class StandardUpdateInterface {
public:
    virtual ~StandardUpdateInterface() = default;
    virtual void dismissUpdateInstallation() = 0;
    virtual void showUpdateInFocus() = 0;
};

class UpdaterDelegate {
public:
    virtual ~UpdaterDelegate() = default;
    // Channels offered besides the default one.
    virtual std::set<std::string> allowedChannels() = 0;
};

class Updater {
public:
    virtual ~Updater() = default;
    // Nothing when started, otherwise the reason.
    virtual std::optional<std::string> start() = 0;
    // Drops a feed address kept in the user's preferences (the built-in one holds).
    virtual void clearFeedURLFromUserDefaults() = 0;
    virtual void checkForUpdates() = 0;
    virtual bool canCheckForUpdates() const = 0;
    virtual bool automaticallyChecksForUpdates() const = 0;
    virtual void setAutomaticallyChecksForUpdates(bool value) = 0;
    virtual bool sessionInProgress() const = 0;
    virtual void resetUpdateCycle() = 0;
};

// Makes the updater over the host's driver and delegate (held weakly).
using UpdaterFactory = std::function<std::shared_ptr<Updater>(std::shared_ptr<UpdaterUserDriver> driver,
                                                              std::weak_ptr<UpdaterDelegate> delegate)>;

}  // namespace tavelo::platform
