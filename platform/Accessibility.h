#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/DesktopGeometry.h"

namespace tavelo::platform {

// An element of an application's accessibility tree (the application itself
// or one of its windows), as the port hands it out. Two handles name the same
// element when they are equal; the port gives its hash.
struct AXElement {
    int32_t pid = 0;
    uint64_t token = 0;
    bool operator==(const AXElement&) const = default;
};

// Reads of other applications' windows through the accessibility interface.
// Every read answers absent when the call fails (untrusted process, a dead or
// busy application, a timed-out message) or the value is of another kind;
// nothing is retried. Positions and sizes are in global display points, y
// growing downwards.
class Accessibility {
public:
    virtual ~Accessibility() = default;

    // Whether this process may use the accessibility interface. Never prompts.
    virtual bool isProcessTrusted() const = 0;
    virtual AXElement applicationElement(int32_t pid) = 0;
    // How long a message to the element's application may take; false when
    // the setting failed.
    virtual bool setMessagingTimeout(const AXElement& element, double seconds) = 0;

    virtual std::optional<AXElement> elementAttribute(const AXElement& element, std::string_view attribute) = 0;
    virtual std::optional<std::vector<AXElement>> elementListAttribute(const AXElement& element,
                                                                       std::string_view attribute) = 0;
    // A number read as an integer, or as a truth value (not zero).
    virtual std::optional<int64_t> intAttribute(const AXElement& element, std::string_view attribute) = 0;
    virtual std::optional<bool> boolAttribute(const AXElement& element, std::string_view attribute) = 0;
    virtual std::optional<std::string> stringAttribute(const AXElement& element, std::string_view attribute) = 0;
    virtual std::optional<DesktopPoint> pointAttribute(const AXElement& element, std::string_view attribute) = 0;
    virtual std::optional<DesktopSize> sizeAttribute(const AXElement& element, std::string_view attribute) = 0;
    // Whether the attribute can be written; absent when the query failed.
    virtual std::optional<bool> isAttributeSettable(const AXElement& element, std::string_view attribute) = 0;

    virtual uint64_t elementHash(const AXElement& element) = 0;

    // Writes and actions. Each answers whether the call itself succeeded; an
    // application may still ignore or adjust what was written, and one may
    // apply a write yet report a failure. A value that is not finite cannot be
    // made and fails without a call. Nothing is retried.
    virtual bool setPointAttribute(const AXElement& element, std::string_view attribute, DesktopPoint value) = 0;
    virtual bool setSizeAttribute(const AXElement& element, std::string_view attribute, DesktopSize value) = 0;
    virtual bool setBoolAttribute(const AXElement& element, std::string_view attribute, bool value) = 0;
    virtual bool setElementAttribute(const AXElement& element, std::string_view attribute,
                                     const AXElement& value) = 0;
    // "AXRaise" brings a window to the front of its application's windows.
    virtual bool performAction(const AXElement& element, std::string_view action) = 0;
};

}  // namespace tavelo::platform
