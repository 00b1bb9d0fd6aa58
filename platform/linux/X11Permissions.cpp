/*
 * Answers each permission query by opening the display anew and testing what it offers; no result
 * is kept between calls.
 */
#include "platform/linux/X11Permissions.h"

#include <cstdlib>

#include "platform/linux/X11ScreenCapture.h"
#include "platform/linux/XTestEventPoster.h"

namespace tavelo::platform {

X11Permissions::X11Permissions(std::string displayName) : displayName_(std::move(displayName)) {
    if (displayName_.empty()) {
        // Read once, here: a later change of the variable does not reach this object.
        if (const char* fromEnvironment = std::getenv("DISPLAY")) displayName_ = fromEnvironment;
    }
}

bool X11Permissions::accessibilityTrusted() const {
    if (displayName_.empty()) return false;
    const auto poster = XTestEventPoster::open(displayName_);
    return poster && poster->isAvailable();
}

bool X11Permissions::screenCaptureAccess() const {
    if (displayName_.empty()) return false;
    return X11ScreenCapture::create(displayName_)->canCapture();
}

}  // namespace tavelo::platform
