#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "host/shell/MenuAlerts.h"
#include "platform/BuildInfo.h"
#include "platform/Settings.h"
#include "platform/Updater.h"

namespace tavelo::host {

// The user's side of the updater's results: "no update found", an updater
// error and an installation without relaunch become the host's own alerts,
// at most one on screen; everything else is the updater's standard interface.
// Each result's acknowledgement runs exactly once, when its alert is answered
// or closed, also after the driver is gone. Main thread.
class HostUpdateUserDriver final : public platform::UpdaterUserDriver,
                                   public std::enable_shared_from_this<HostUpdateUserDriver> {
public:
    HostUpdateUserDriver(std::shared_ptr<platform::StandardUpdateInterface> standard,
                         std::shared_ptr<MenuAlertPresenter> presenter, bool usesChinese);

    void showUpdateNotFound(const platform::UpdaterFailure& failure, std::function<void()> acknowledgement) override;
    void showUpdaterError(const platform::UpdaterFailure& failure, std::function<void()> acknowledgement) override;
    void showUpdateInstalled(bool relaunched, std::function<void()> acknowledgement) override;
    void dismissUpdateInstallation() override;
    void showUpdateInFocus() override;

    bool showsResult() const { return resultAlert_ != nullptr; }

private:
    MenuAlert failureAlert(const platform::UpdaterFailure& failure) const;
    void showResult(MenuAlert alert, std::function<void()> acknowledgement);
    void closeResultAlert();

    std::shared_ptr<platform::StandardUpdateInterface> standard_;
    std::shared_ptr<MenuAlertPresenter> presenter_;
    bool usesChinese_;
    std::shared_ptr<ShownMenuAlert> resultAlert_;
};

// The host's updates: one updater made on first use and started once, the
// user's channel (stable or beta) kept in the preferences, the channels the
// updater may offer, and the version label of the menu. Main thread.
class HostUpdateController final : public platform::UpdaterDelegate,
                                   public std::enable_shared_from_this<HostUpdateController> {
public:
    enum class UpdateChannel { stable, beta };
    static constexpr const char* channelKey = "TaveloHost.updateChannel";
    static constexpr const char* startFailurePrefix = "[TaveloHost] host-update start failed: ";

    struct Options {
        std::shared_ptr<platform::Settings> defaults;
        platform::BuildInfo build;
        platform::UpdaterFactory makeUpdater;
        std::shared_ptr<platform::StandardUpdateInterface> standardInterface;
        std::shared_ptr<MenuAlertPresenter> presenter;
        bool usesChinese = false;
        // Where the one start-failure line goes (standard output in the program).
        std::function<void(const std::string&)> standardOutput;
    };

    static std::shared_ptr<HostUpdateController> create(Options options);

    // Made on first use.
    platform::Updater& updater();
    // Starts the updater once and clears a stored feed address, also when the
    // start failed (one line on standard output then).
    void start();
    bool started() const { return started_; }

    // The stored channel: beta only for the exact text "beta".
    UpdateChannel updateChannel() const;
    // Ignored during an update session once started; stores only a change and
    // then resets the update cycle (once started).
    void setUpdateChannel(UpdateChannel channel);
    // The channel this build was made for.
    UpdateChannel releaseChannel() const;
    std::optional<std::string> sourceRevision() const { return options_.build.sourceRevision; }
    // "1.4 (212) · Public Beta": version, build, and the label of the build's own channel.
    std::string versionLabel() const;
    std::set<std::string> allowedChannels() override;

    platform::Settings& defaults() { return *options_.defaults; }
    bool usesChinese() const { return options_.usesChinese; }

    static const char* rawValue(UpdateChannel channel);
    static std::optional<UpdateChannel> channelFromRawValue(const std::string& raw);
    static std::string label(UpdateChannel channel, bool chinese);
    // The reading of a stored or built-in channel text.
    static UpdateChannel channelOf(const std::optional<std::string>& text);

private:
    explicit HostUpdateController(Options options);

    Options options_;
    std::shared_ptr<HostUpdateUserDriver> userDriver_;
    std::shared_ptr<platform::Updater> updater_;
    bool started_ = false;
};

}  // namespace tavelo::host
