/*
 * Connects the updater to the menu-bar item's alerts and keeps the user's choice of update
 * channel. HostUpdateUserDriver shows results such as errors or a finished installation in its own
 * alert, one at a time, and leaves the rest to the standard interface. HostUpdateController builds
 * that driver and the updater on first use, starts the updater once and stores the channel in the
 * defaults. The updater gets only a weak reference to the controller.
 */
#include "host/shell/SoftwareUpdate.h"

#include <utility>

namespace tavelo::host {

HostUpdateUserDriver::HostUpdateUserDriver(std::shared_ptr<platform::StandardUpdateInterface> standard,
                                           std::shared_ptr<MenuAlertPresenter> presenter, bool usesChinese)
    : standard_(std::move(standard)), presenter_(std::move(presenter)), usesChinese_(usesChinese) {}

MenuAlert HostUpdateUserDriver::failureAlert(const platform::UpdaterFailure& failure) const {
    // The updater's own texts, as its error carries them.
    return MenuAlert{MenuAlertStyle::warning, failure.message, failure.informativeText,
                     {{usesChinese_ ? "好" : "OK", true}}};
}

void HostUpdateUserDriver::showUpdateNotFound(const platform::UpdaterFailure& failure,
                                              std::function<void()> acknowledgement) {
    showResult(failureAlert(failure), std::move(acknowledgement));
}

void HostUpdateUserDriver::showUpdaterError(const platform::UpdaterFailure& failure,
                                            std::function<void()> acknowledgement) {
    showResult(failureAlert(failure), std::move(acknowledgement));
}

// After a relaunch there is nothing left to tell the user, so open windows are closed and the
// result is acknowledged at once. Otherwise the acknowledgement waits until the alert is closed.
void HostUpdateUserDriver::showUpdateInstalled(bool relaunched, std::function<void()> acknowledgement) {
    if (relaunched) {
        standard_->dismissUpdateInstallation();
        closeResultAlert();
        if (acknowledgement) acknowledgement();
        return;
    }
    MenuAlert alert{MenuAlertStyle::standard, usesChinese_ ? "更新已安装" : "Update Installed", "",
                    {{usesChinese_ ? "好" : "OK", true}}};
    showResult(std::move(alert), std::move(acknowledgement));
}

void HostUpdateUserDriver::dismissUpdateInstallation() {
    standard_->dismissUpdateInstallation();
    closeResultAlert();
}

void HostUpdateUserDriver::showUpdateInFocus() {
    // An open result alert goes before the standard interface, whose windows were dismissed when
    // the result was shown.
    if (resultAlert_) {
        resultAlert_->bringToFront();
    } else {
        standard_->showUpdateInFocus();
    }
}

void HostUpdateUserDriver::closeResultAlert() {
    // Forgotten first: closing runs the old result's completion, which
    // acknowledges that result.
    auto previous = std::exchange(resultAlert_, nullptr);
    if (previous) previous->close();
}

// Replaces whatever is on screen with one result alert. The standard interface is dismissed and
// the previous result closed first, so the earlier acknowledgement is given before the new alert
// appears.
void HostUpdateUserDriver::showResult(MenuAlert alert, std::function<void()> acknowledgement) {
    standard_->dismissUpdateInstallation();
    closeResultAlert();
    // The completion must recognise its own alert, which exists only once present() has returned.
    // The shared slot is filled afterwards, and it is weak so that the completion does not keep
    // its alert alive.
    auto shownSlot = std::make_shared<std::weak_ptr<ShownMenuAlert>>();
    std::weak_ptr<HostUpdateUserDriver> weak = weak_from_this();
    auto shown = presenter_->present(std::move(alert), [weak, shownSlot, acknowledgement](int) {
        if (auto self = weak.lock()) {
            // Only this result's own alert is forgotten; a newer one stays.
            if (self->resultAlert_ && self->resultAlert_ == shownSlot->lock()) self->resultAlert_.reset();
        }
        // Runs even when the driver is gone, and only after the alert is forgotten, so the
        // acknowledgement may lead straight to another result.
        if (acknowledgement) acknowledgement();
    });
    *shownSlot = shown;
    resultAlert_ = std::move(shown);
}

// ---------------------------------------------------------------------------

std::shared_ptr<HostUpdateController> HostUpdateController::create(Options options) {
    return std::shared_ptr<HostUpdateController>(new HostUpdateController(std::move(options)));
}

HostUpdateController::HostUpdateController(Options options) : options_(std::move(options)) {}

const char* HostUpdateController::rawValue(UpdateChannel channel) {
    return channel == UpdateChannel::beta ? "beta" : "stable";
}

std::optional<HostUpdateController::UpdateChannel> HostUpdateController::channelFromRawValue(const std::string& raw) {
    if (raw == "stable") return UpdateChannel::stable;
    if (raw == "beta") return UpdateChannel::beta;
    return std::nullopt;
}

std::string HostUpdateController::label(UpdateChannel channel, bool chinese) {
    if (channel == UpdateChannel::beta) return chinese ? "公测版" : "Public Beta";
    return chinese ? "稳定版" : "Stable";
}

// Lenient, unlike channelFromRawValue: missing or unknown text counts as stable, so only an exact
// "beta" leads to beta builds.
HostUpdateController::UpdateChannel HostUpdateController::channelOf(const std::optional<std::string>& text) {
    return text && *text == "beta" ? UpdateChannel::beta : UpdateChannel::stable;
}

// Built on first use and not in the constructor, because weak_from_this() works only once a
// shared_ptr owns the controller.
platform::Updater& HostUpdateController::updater() {
    if (!updater_) {
        userDriver_ = std::make_shared<HostUpdateUserDriver>(options_.standardInterface, options_.presenter,
                                                             options_.usesChinese);
        updater_ = options_.makeUpdater(userDriver_, weak_from_this());
    }
    return *updater_;
}

void HostUpdateController::start() {
    if (started_) return;
    // Set before the attempt and not taken back, so a failed start is not tried again and
    // started() stays true.
    started_ = true;
    auto& theUpdater = updater();
    if (auto failure = theUpdater.start()) {
        if (options_.standardOutput) options_.standardOutput(std::string(startFailurePrefix) + *failure);
    }
    // Runs whether or not the start succeeded.
    theUpdater.clearFeedURLFromUserDefaults();
}

HostUpdateController::UpdateChannel HostUpdateController::updateChannel() const {
    return channelOf(options_.defaults->string(channelKey));
}

void HostUpdateController::setUpdateChannel(UpdateChannel channel) {
    // The channel stays fixed while an update session runs. Before start() the updater is neither
    // asked nor built, and the choice is just stored.
    if (started_ && updater().sessionInProgress()) return;
    if (updateChannel() == channel) return;
    options_.defaults->setString(channelKey, rawValue(channel));
    // Comes after the store so that the new cycle sees the new channel through allowedChannels().
    if (started_) updater().resetUpdateCycle();
}

// The channel this build was released on. It comes from the build data and does not move when the
// user picks another update channel.
HostUpdateController::UpdateChannel HostUpdateController::releaseChannel() const {
    return channelOf(options_.build.releaseChannel);
}

// Version "1.2" with build "34" on stable gives "1.2 (34) · Stable" in English. A missing part
// shows as "?".
std::string HostUpdateController::versionLabel() const {
    const auto& build = options_.build;
    return build.shortVersion.value_or("?") + " (" + build.buildNumber.value_or("?") + ") \u00B7 " +
           label(releaseChannel(), options_.usesChinese);
}

// Stable is expressed as an empty set, not as a channel name. The stored choice is read on each
// call, so a switch needs no further step here.
std::set<std::string> HostUpdateController::allowedChannels() {
    if (updateChannel() == UpdateChannel::beta) return {"beta"};
    return {};
}

}  // namespace tavelo::host
