/*
 * Reads attributes of accessibility elements through one port and hands geometry back in the focus
 * code's own types. Nothing is cached, so each call asks the port again. A single value that can't
 * be read comes back empty, while the window list and the settable check fall back to a plain
 * default.
 */
#include "host/focus/AccessibilityReaders.h"

namespace tavelo {

std::optional<platform::AXElement> AccessibilityReaders::axElementAttribute(std::string_view attribute,
                                                                             const platform::AXElement& of) {
    return ax_.elementAttribute(of, attribute);
}

std::optional<int64_t> AccessibilityReaders::axIntAttribute(std::string_view attribute, const platform::AXElement& of) {
    return ax_.intAttribute(of, attribute);
}

std::optional<std::string> AccessibilityReaders::axStringAttribute(std::string_view attribute,
                                                                   const platform::AXElement& of) {
    return ax_.stringAttribute(of, attribute);
}

std::optional<bool> AccessibilityReaders::axBoolAttribute(std::string_view attribute, const platform::AXElement& of) {
    return ax_.boolAttribute(of, attribute);
}

std::optional<FocusSize> AccessibilityReaders::axSize(const platform::AXElement& of) {
    const auto size = ax_.sizeAttribute(of, "AXSize");
    if (!size) return std::nullopt;
    return FocusSize{size->width, size->height};
}

std::optional<FocusPoint> AccessibilityReaders::axPosition(const platform::AXElement& of) {
    const auto position = ax_.pointAttribute(of, "AXPosition");
    if (!position) return std::nullopt;
    return FocusPoint{position->x, position->y};
}

// Made of two separate reads. Both must succeed: a position without a size gives no frame rather
// than one of zero size.
std::optional<FocusRect> AccessibilityReaders::axFrame(const platform::AXElement& of) {
    const auto position = axPosition(of);
    const auto size = axSize(of);
    if (!position || !size) return std::nullopt;
    return FocusRect{position->x, position->y, size->width, size->height};
}

// No answer and an empty window list look the same to the caller.
std::vector<platform::AXElement> AccessibilityReaders::axWindows(const platform::AXElement& in) {
    return ax_.elementListAttribute(in, "AXWindows").value_or(std::vector<platform::AXElement>{});
}

// No answer counts as not settable, so true means the port said so.
bool AccessibilityReaders::isSettable(std::string_view attribute, const platform::AXElement& of) {
    return ax_.isAttributeSettable(of, attribute).value_or(false);
}

}  // namespace tavelo
