// The status line's permission requests and the host notices sent to the deck.
#include "host/session/HostController.h"
#include "host/session/HostNoticeTexts.h"

namespace tavelo {

bool HostController::usesChinese() {
    if (!usesChinese_) usesChinese_ = prefersChinese(env_.systemInfo->preferredLanguages());
    return *usesChinese_;
}

void HostController::setOpenHostSettingsHandler(std::function<void(std::optional<HostNoticeCode>)> handler) {
    openHostSettingsHandler_ = std::move(handler);
}

void HostController::refreshPermissionNotices() {
    const auto state = snapshot();
    if (!state->connectedDevice) return;
    if (state->screenRecordingGranted) {
        clearHostNotice(HostNoticeCode::screenRecordingPermissionMissing);
    } else {
        sendHostNotice(HostNoticeCode::screenRecordingPermissionMissing, HostNoticeSeverity::error,
                       screenRecordingNoticeText(hostName_, usesChinese()), HostNoticeAction::openHostSettings);
    }
    if (state->accessibilityGranted) {
        clearHostNotice(HostNoticeCode::accessibilityPermissionMissing);
    } else {
        sendHostNotice(HostNoticeCode::accessibilityPermissionMissing, HostNoticeSeverity::warning,
                       accessibilityNoticeText(hostName_, usesChinese()), HostNoticeAction::openHostSettings);
    }
}

// Notices go only to a deck that announced it takes them, over a session that
// is encrypted on both the controller's and the channel's side.
bool HostController::hostNoticesDeliverable() const {
    return clientCapabilities_.contains(ClientCapabilities::hostNotices) && cipher_ && channel_ && channel_->cipher();
}

void HostController::sendHostNotice(HostNoticeCode code, HostNoticeSeverity severity, const std::string& text,
                                    HostNoticeAction action) {
    if (!hostNoticesDeliverable()) return;
    auto it = activeHostNotices_.find(code);
    if (it != activeHostNotices_.end() && it->second == text) return;
    activeHostNotices_[code] = text;
    HostNotice notice;
    notice.severity = severity;
    notice.code = code;
    notice.text = text;
    notice.action = action;
    notice.noticeID = static_cast<uint16_t>(code);
    channel_->send(notice);
    diagnosticLog_->record("notice", "sent code=" + std::string(caseName(code)) +
                                         " severity=" + std::string(caseName(severity)));
}

void HostController::clearHostNotice(HostNoticeCode code) {
    auto it = activeHostNotices_.find(code);
    if (it == activeHostNotices_.end()) return;
    activeHostNotices_.erase(it);
    if (!hostNoticesDeliverable()) return;
    HostNotice withdrawal;
    withdrawal.severity = HostNoticeSeverity::info;
    withdrawal.code = code;
    withdrawal.action = HostNoticeAction::none;
    withdrawal.noticeID = static_cast<uint16_t>(code);
    channel_->send(withdrawal);
    diagnosticLog_->record("notice", "cleared code=" + std::string(caseName(code)));
}

void HostController::handleDeckAction(const DeckAction& action) {
    diagnosticLog_->record("notice", "deck action=" + std::string(caseName(action.action)) +
                                         " noticeID=" + std::to_string(action.noticeID));
    if (action.action != HostNoticeAction::openHostSettings) return;
    if (openHostSettingsHandler_) openHostSettingsHandler_(action.noticeCode());
}

void HostController::requestAccessibilityPermission() {
    const bool trusted = env_.permissions->requestAccessibility();
    updatePublished([&](HostPublishedState& s) { s.accessibilityGranted = trusted; });
    // The poll refreshes the notices once the flag changes.
    if (!trusted) setStatus(accessibilityNeededStatus());
}

void HostController::requestScreenRecordingPermission() {
    const bool granted = env_.permissions->requestScreenCaptureAccess();
    updatePublished([&](HostPublishedState& s) { s.screenRecordingGranted = granted; });
    if (!granted) setStatus(screenRecordingNeededStatus(usesChinese()));
    refreshPermissionNotices();
}

}  // namespace tavelo
