// The permission requests of the status line and the permission notices sent to the deck.
#include "host/session/HostController.h"
#include "host/session/HostNoticeTexts.h"

namespace tavelo {

bool HostController::usesChinese() {
    // The test asks whether an answer is stored, not whether it is false: a stored false is
    // returned without reading the languages again.
    if (!usesChinese_) usesChinese_ = prefersChinese(env_.systemInfo->preferredLanguages());
    return *usesChinese_;
}

// Does nothing without a connected deck, so sessionBegins must publish connectedDevice before
// calling it. One snapshot decides both permissions, and each is either cleared or sent: with
// screen recording granted and accessibility missing, the first notice is cleared and the second
// goes out as a warning.
void HostController::refreshPermissionNotices() {
    const auto state = snapshot();
    if (!state->connectedDevice) return;
    if (state->screenRecordingGranted) {
        notices_->clear(HostNoticeCode::screenRecordingPermissionMissing);
    } else {
        notices_->send(HostNoticeCode::screenRecordingPermissionMissing, HostNoticeSeverity::error,
                       screenRecordingNoticeText(hostName_, usesChinese()), HostNoticeAction::openHostSettings);
    }
    if (state->accessibilityGranted) {
        notices_->clear(HostNoticeCode::accessibilityPermissionMissing);
    } else {
        notices_->send(HostNoticeCode::accessibilityPermissionMissing, HostNoticeSeverity::warning,
                       accessibilityNoticeText(hostName_, usesChinese()), HostNoticeAction::openHostSettings);
    }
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
    // Needed here because the flag is already published above: the next poll would find no
    // difference and leave the notices as they were. It must follow that update, since it reads
    // the snapshot.
    refreshPermissionNotices();
}

}  // namespace tavelo
