#pragma once

// The host notices sent to the deck: each notice code is sent once per text
// and withdrawn once, and a deck's answer to a notice's button opens the
// settings it names. Uses no other part: the controller tells it which channel,
// if any, may carry notices right now.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/channel/MessageChannel.h"
#include "core/wire/HostNoticeMessages.h"
#include "host/session/HostDiagnosticLog.h"

namespace tavelo {

class HostNotices {
public:
    // The channel of an encrypted session whose deck takes notices, or null.
    using DeliverableChannel = std::function<std::shared_ptr<MessageChannel>()>;

    HostNotices(std::shared_ptr<HostDiagnosticLog> diagnosticLog, DeliverableChannel deliverableChannel);
    HostNotices(const HostNotices&) = delete;
    HostNotices& operator=(const HostNotices&) = delete;

    // Sent once per code and text, to an encrypted deck that takes notices.
    void send(HostNoticeCode code, HostNoticeSeverity severity, const std::string& text, HostNoticeAction action);
    // Withdraws the notice of `code` when one was sent.
    void clear(HostNoticeCode code);
    // A new or ended session: nothing counts as sent any more.
    void forgetAll() { active_.clear(); }
    const std::map<HostNoticeCode, std::string>& active() const { return active_; }
    bool hasActive() const { return !active_.empty(); }

    void handleDeckAction(const DeckAction& action);
    // Installed by the status item: opens the settings a notice's button names.
    void setOpenHostSettingsHandler(std::function<void(std::optional<HostNoticeCode>)> handler);

private:
    std::shared_ptr<HostDiagnosticLog> diagnosticLog_;
    DeliverableChannel deliverableChannel_;
    std::map<HostNoticeCode, std::string> active_;
    std::function<void(std::optional<HostNoticeCode>)> openHostSettingsHandler_;
};

}  // namespace tavelo
