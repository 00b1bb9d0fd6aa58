#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/Permissions.h"

namespace tavelo::platform {

// Both permissions granted unless a test says otherwise. A request grants the
// permission when `grantOnRequest` is set (the user accepts the prompt).
// Every query and request is noted in order.
class SimPermissions final : public Permissions {
public:
    bool accessibilityTrusted() const override;
    bool screenCaptureAccess() const override;
    bool requestAccessibility() override;
    bool requestScreenCaptureAccess() override;

    void setAccessibilityTrusted(bool granted);
    void setScreenCaptureAccess(bool granted);
    void setGrantOnRequest(bool grant);
    std::vector<std::string> calls() const;

private:
    mutable std::mutex lock_;
    bool accessibility_ = true;
    bool screenCapture_ = true;
    bool grantOnRequest_ = false;
    mutable std::vector<std::string> calls_;
};

}  // namespace tavelo::platform
