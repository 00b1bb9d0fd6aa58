#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tavelo::platform {

// One target of an X selection as its owner answered it: the property's type
// and format (8, 16 or 32) and its bytes, in the server's byte order as the
// client library hands them over.
struct X11SelectionTarget {
    std::string target;
    std::string type;
    uint8_t format = 8;
    std::vector<uint8_t> data;
    bool operator==(const X11SelectionTarget&) const = default;
};

// Every target a selection offers, in the owner's order (TARGETS, MULTIPLE
// and the other protocol targets are not content and are left out).
using X11SelectionContent = std::vector<X11SelectionTarget>;

// Bytes of content kept of one selection; targets past it are left out.
inline constexpr size_t x11SelectionKeptBytes = size_t{64} << 20;

}  // namespace tavelo::platform
