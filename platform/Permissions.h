#pragma once

namespace tavelo::platform {

// The two user-granted permissions the host needs: Accessibility (to inject
// input and move windows) and Screen Recording (to capture the screen).
class Permissions {
public:
    virtual ~Permissions() = default;
    // Whether input may be injected. Never prompts.
    virtual bool accessibilityTrusted() const = 0;
    // Whether the screen may be captured. Never prompts.
    virtual bool screenCaptureAccess() const = 0;
    // Ask for the permission (the system may show its prompt); the result says
    // whether it is granted now.
    virtual bool requestAccessibility() = 0;
    virtual bool requestScreenCaptureAccess() = 0;
};

}  // namespace tavelo::platform
