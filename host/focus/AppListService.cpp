/*
 * Sends the app list and app icons over the attached session's current channel. Both senders first
 * ask encryptedChannel and dropWhenBacklogged, so no snapshot is taken and no icon resolved for an
 * answer that could not go out. Session, channel and capabilities are looked up afresh on each
 * call, so a replaced channel is picked up by the next send.
 */
#include "host/focus/AppListService.h"

#include <set>

#include "core/wire/AppIconMessages.h"

namespace tavelo {

std::shared_ptr<AppListService> AppListService::create(RunningAppPorts ports, std::shared_ptr<SerialQueue> mainQueue,
                                                       std::shared_ptr<platform::DiagnosticSink> log,
                                                       AppIconRenderer renderer) {
    // Ownership by shared_ptr is required: refreshRunningAppsSoon takes a weak pointer to this
    // object, and without a shared owner that pointer would be empty and the delayed refresh would
    // do nothing.
    return std::shared_ptr<AppListService>(
        new AppListService(std::move(ports), std::move(mainQueue), std::move(log), std::move(renderer)));
}

AppListService::AppListService(RunningAppPorts ports, std::shared_ptr<SerialQueue> mainQueue,
                               std::shared_ptr<platform::DiagnosticSink> log, AppIconRenderer renderer)
    : list_(std::move(ports), std::move(renderer)), mainQueue_(std::move(mainQueue)), log_(std::move(log)) {}

std::shared_ptr<MessageChannel> AppListService::encryptedChannel() const {
    if (!session_ || !session_->hasSessionCipher()) return nullptr;
    auto channel = session_->currentChannel();
    // A connection that has ended gets nothing: the list and its icons are not built.
    if (!channel || !channel->cipher() || channel->hasEnded()) return nullptr;
    return channel;
}

// Both ends must declare the capability. If either does not, icons travel inside the list and
// sendAppIcons returns at once.
bool AppListService::iconsOnDemand() const {
    return session_ && session_->clientCapabilities().contains(ClientCapabilities::appIconsOnDemand) &&
           HostCapabilities::advertised.contains(HostCapabilities::appIconsOnDemand);
}

bool AppListService::dropWhenBacklogged(const MessageChannel& channel, const std::string& what) const {
    if (!channel.sendBacklogFull()) return false;
    if (log_) {
        log_->recordRepeatable(logCategory, what + " dropped: " + std::to_string(channel.reliableBacklogBytes()) +
                                                " bytes wait to be sent");
    }
    return true;
}

void AppListService::sendRunningApps() {
    const auto channel = encryptedChannel();
    if (!channel || dropWhenBacklogged(*channel, "app list")) return;
    RunningApps message;
    // Waiting synchronously on the serial queue that is running this call would never finish, so
    // the snapshot is taken directly there. Elsewhere sync blocks until the lambda is done, which
    // keeps the captured `message` reference valid.
    if (mainQueue_->isCurrent()) {
        message.apps = list_.runningAppsSnapshot();
    } else {
        mainQueue_->sync([&] { message.apps = list_.runningAppsSnapshot(); });
    }
    const bool onDemand = iconsOnDemand();
    for (auto& app : message.apps) {
        if (onDemand) {
            app.iconPNG.reset();
        } else {
            app.iconHash = 0;
        }
    }
    channel->send(message, false);
}

void AppListService::refreshRunningAppsSoon() {
    std::weak_ptr<AppListService> weak = weak_from_this();
    // The weak pointer keeps a pending refresh from prolonging the service's life, and the session
    // is tested again because it may have changed during the delay. Only a current channel is
    // tested here, so the geometry call is made even when sendRunningApps drops the list.
    mainQueue_->asyncAfter(refreshDelay, [weak] {
        auto self = weak.lock();
        if (!self || !self->session_ || !self->session_->currentChannel()) return;
        self->sendRunningApps();
        self->session_->sendDisplayGeometry();
    });
}

void AppListService::sendAppIcons(const std::vector<std::string>& appIDs) {
    if (!iconsOnDemand()) return;
    const auto channel = encryptedChannel();
    if (!channel || dropWhenBacklogged(*channel, "app icons requested=" + std::to_string(appIDs.size()))) return;
    std::vector<AppIconEntry> entries;
    std::set<std::string> met;
    for (const auto& id : appIDs) {
        // Empty and repeated identifiers are skipped: a request for a, b, a yields entries for a
        // and b, placed by first appearance.
        if (id.empty() || !met.insert(id).second) continue;
        auto icon = list_.iconCache().cached(id);
        if (!icon) icon = list_.resolveAppIcon(id);
        // An identifier with no icon is left out without an error, so the logged sent count can be
        // lower than the requested one, which also counts duplicates.
        if (!icon) continue;
        entries.push_back(AppIconEntry{id, icon->hash, std::move(icon->png)});
    }
    if (log_) {
        log_->recordRepeatable(logCategory, "app icons requested=" + std::to_string(appIDs.size()) +
                                                " sent=" + std::to_string(entries.size()));
    }
    // The entries are moved out here, so the log line above has to read their count first.
    for (const auto& batch : AppIcons::batches(std::move(entries))) channel->send(batch, false);
}

}  // namespace tavelo
