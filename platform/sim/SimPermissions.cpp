/*
 * Holds two permission flags that tests set and the permission queries read. Queries and requests
 * append their own name to a log, while the setters and calls() do not, so the log shows only what
 * the code under test asked. One mutex guards the flags and the log, and the log is mutable so
 * that const queries can write to it.
 */
#include "platform/sim/SimPermissions.h"

namespace tavelo::platform {

bool SimPermissions::accessibilityTrusted() const {
    std::lock_guard guard(lock_);
    calls_.emplace_back("accessibilityTrusted");
    return accessibility_;
}

bool SimPermissions::screenCaptureAccess() const {
    std::lock_guard guard(lock_);
    calls_.emplace_back("screenCaptureAccess");
    return screenCapture_;
}

bool SimPermissions::requestAccessibility() {
    std::lock_guard guard(lock_);
    calls_.emplace_back("requestAccessibility");
    // A request can only turn the flag on. Without the grant setting it returns the flag as it
    // stands, so a permission already granted still yields true.
    if (grantOnRequest_) accessibility_ = true;
    return accessibility_;
}

bool SimPermissions::requestScreenCaptureAccess() {
    std::lock_guard guard(lock_);
    calls_.emplace_back("requestScreenCaptureAccess");
    if (grantOnRequest_) screenCapture_ = true;
    return screenCapture_;
}

void SimPermissions::setAccessibilityTrusted(bool granted) {
    std::lock_guard guard(lock_);
    accessibility_ = granted;
}

void SimPermissions::setScreenCaptureAccess(bool granted) {
    std::lock_guard guard(lock_);
    screenCapture_ = granted;
}

void SimPermissions::setGrantOnRequest(bool grant) {
    std::lock_guard guard(lock_);
    grantOnRequest_ = grant;
}

std::vector<std::string> SimPermissions::calls() const {
    std::lock_guard guard(lock_);
    return calls_;
}

}  // namespace tavelo::platform
