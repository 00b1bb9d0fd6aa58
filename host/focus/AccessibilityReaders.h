#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/focus/FocusGeometry.h"
#include "platform/Accessibility.h"

namespace tavelo {

// Typed reads of accessibility attributes. Any failure, or a value of another
// kind, gives an absent value; nothing is retried or logged, and no messaging
// time-out is set here (callers give the application element one first).
class AccessibilityReaders {
public:
    // Every application element gets this messaging time-out before its first use.
    static constexpr double messagingTimeout = 0.5;

    explicit AccessibilityReaders(platform::Accessibility& accessibility) : ax_(accessibility) {}

    std::optional<platform::AXElement> axElementAttribute(std::string_view attribute, const platform::AXElement& of);
    std::optional<int64_t> axIntAttribute(std::string_view attribute, const platform::AXElement& of);
    std::optional<std::string> axStringAttribute(std::string_view attribute, const platform::AXElement& of);
    std::optional<bool> axBoolAttribute(std::string_view attribute, const platform::AXElement& of);
    // "AXSize" and "AXPosition".
    std::optional<FocusSize> axSize(const platform::AXElement& of);
    std::optional<FocusPoint> axPosition(const platform::AXElement& of);
    // Both of the above, when both are readable.
    std::optional<FocusRect> axFrame(const platform::AXElement& of);
    // "AXWindows"; anything else gives an empty list.
    std::vector<platform::AXElement> axWindows(const platform::AXElement& in);
    // The settable query succeeded and answered yes.
    bool isSettable(std::string_view attribute, const platform::AXElement& of);

    platform::Accessibility& port() { return ax_; }

private:
    platform::Accessibility& ax_;
};

}  // namespace tavelo
