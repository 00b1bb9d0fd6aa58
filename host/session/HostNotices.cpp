/*
 * Remembers the last text sent for each notice code, to hold back repeats and to know whether a
 * withdrawal is due. The channel is asked for anew at each send or withdrawal, so the class keeps
 * no connection of its own. Deck answers take a separate path to the settings handler and leave
 * that memory alone. There is no lock, so calls must not overlap.
 */
#include "host/session/HostNotices.h"

#include "host/session/HostNoticeTexts.h"

namespace tavelo {

HostNotices::HostNotices(std::shared_ptr<HostDiagnosticLog> diagnosticLog, DeliverableChannel deliverableChannel)
    : diagnosticLog_(std::move(diagnosticLog)), deliverableChannel_(std::move(deliverableChannel)) {}

void HostNotices::setOpenHostSettingsHandler(std::function<void(std::optional<HostNoticeCode>)> handler) {
    openHostSettingsHandler_ = std::move(handler);
}

void HostNotices::send(HostNoticeCode code, HostNoticeSeverity severity, const std::string& text,
                       HostNoticeAction action) {
    const auto channel = deliverableChannel_();
    // Nothing is recorded without a channel, so the same notice can still go out later.
    if (!channel) return;
    auto it = active_.find(code);
    // Only the text is compared; a new severity or action alone sends nothing.
    if (it != active_.end() && it->second == text) return;
    active_[code] = text;
    HostNotice notice;
    notice.severity = severity;
    notice.code = code;
    notice.text = text;
    notice.action = action;
    // The code doubles as the ID, so a reworded notice and its withdrawal carry the same one.
    notice.noticeID = static_cast<uint16_t>(code);
    channel->send(notice);
    diagnosticLog_->recordRepeatable("notice", "sent code=" + std::string(caseName(code)) +
                                         " severity=" + std::string(caseName(severity)));
}

void HostNotices::clear(HostNoticeCode code) {
    auto it = active_.find(code);
    if (it == active_.end()) return;
    // Erased before the channel check: even when no withdrawal can be sent, the next send counts
    // as new.
    active_.erase(it);
    const auto channel = deliverableChannel_();
    if (!channel) return;
    HostNotice withdrawal;
    withdrawal.severity = HostNoticeSeverity::info;
    withdrawal.code = code;
    withdrawal.action = HostNoticeAction::none;
    withdrawal.noticeID = static_cast<uint16_t>(code);
    channel->send(withdrawal);
    diagnosticLog_->recordRepeatable("notice", "cleared code=" + std::string(caseName(code)));
}

void HostNotices::handleDeckAction(const DeckAction& action) {
    diagnosticLog_->recordRepeatable("notice", "deck action=" + std::string(caseName(action.action)) +
                                                   " noticeID=" + std::to_string(action.noticeID));
    if (action.action != HostNoticeAction::openHostSettings) return;
    if (openHostSettingsHandler_) openHostSettingsHandler_(action.noticeCode());
}

}  // namespace tavelo
