#pragma once

#include <string>

#include "platform/Permissions.h"

namespace tavelo::platform {

// The host's two permissions on an X11 desktop. Accessibility (input
// injection) means the display answers and offers the XTEST extension; Screen
// Recording means the display answers and can be captured (shared-memory image
// transfer at depth 24). Each query asks the display afresh, so a server that
// goes away or comes back is noticed by the controller's poll. Without a
// display neither is granted. X11 has no prompt: a request answers as a query.
class X11Permissions final : public Permissions {
public:
    // `displayName` empty: the display named by $DISPLAY now; no display when
    // that is unset or empty too.
    explicit X11Permissions(std::string displayName = "");

    bool accessibilityTrusted() const override;
    bool screenCaptureAccess() const override;
    bool requestAccessibility() override { return accessibilityTrusted(); }
    bool requestScreenCaptureAccess() override { return screenCaptureAccess(); }

    // Empty when there is no display.
    const std::string& displayName() const { return displayName_; }

private:
    std::string displayName_;
};

}  // namespace tavelo::platform
