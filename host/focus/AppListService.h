#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/runtime/Scheduler.h"
#include "host/focus/RunningAppList.h"
#include "host/session/FocusServices.h"
#include "platform/DiagnosticSink.h"

namespace tavelo {

// Sends the deck its app list and the icons it asks for, inside an encrypted
// session only. A deck that fetches icons on demand gets the list with hashes
// and no PNGs, and asks for PNGs by identifier; other decks get the PNGs
// inside the list and no hashes. Main thread (sendRunningApps hops there when
// called elsewhere).
class AppListService : public std::enable_shared_from_this<AppListService> {
public:
    static constexpr const char* logCategory = "apps";
    static constexpr double refreshDelay = 0.15;

    static std::shared_ptr<AppListService> create(RunningAppPorts ports, std::shared_ptr<SerialQueue> mainQueue,
                                                  std::shared_ptr<platform::DiagnosticSink> log,
                                                  AppIconRenderer renderer = AppIconRenderer());

    void attachSession(std::shared_ptr<FocusSessionContext> session) { session_ = std::move(session); }

    // One RunningApps message.
    void sendRunningApps();
    // 0.15 s from now, while a channel is current: the list, then the display
    // geometry. Every call schedules its own send.
    void refreshRunningAppsSoon();
    // AppIcons messages for the identifiers of one request, in request order;
    // only for a deck that fetches icons on demand. Logs the counts.
    // Both drop their answer while the channel's send backlog is full.
    void sendAppIcons(const std::vector<std::string>& appIDs);

    RunningAppList& list() { return list_; }

private:
    AppListService(RunningAppPorts ports, std::shared_ptr<SerialQueue> mainQueue,
                   std::shared_ptr<platform::DiagnosticSink> log, AppIconRenderer renderer);
    // Cipher on the controller, a channel that has not ended, and the cipher installed on it.
    std::shared_ptr<MessageChannel> encryptedChannel() const;
    bool iconsOnDemand() const;
    // The deck can ask again: while the channel's send backlog is full the
    // answer is not made, and one line says so.
    bool dropWhenBacklogged(const MessageChannel& channel, const std::string& what) const;

    RunningAppList list_;
    std::shared_ptr<SerialQueue> mainQueue_;
    std::shared_ptr<platform::DiagnosticSink> log_;
    std::shared_ptr<FocusSessionContext> session_;
};

}  // namespace tavelo
