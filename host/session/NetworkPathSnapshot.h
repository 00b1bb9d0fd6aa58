#pragma once

#include <cstdint>
#include <string>

#include "platform/NetworkPathMonitor.h"

namespace tavelo {

// What the host remembers of a network path: whether it is satisfied and which
// kinds of interface it uses. Two snapshots are the same path when both fields
// are equal.
struct NetworkPathSnapshot {
    static constexpr uint8_t wired = 0x01;
    static constexpr uint8_t wifi = 0x02;
    static constexpr uint8_t cellular = 0x04;
    static constexpr uint8_t loopback = 0x08;
    static constexpr uint8_t other = 0x10;

    bool satisfied = false;
    uint8_t interfaceMask = 0;

    static NetworkPathSnapshot from(const platform::NetworkPath& path);
    // "status=satisfied interfaces=wired+wifi"; "interfaces=none" without a bit.
    std::string diagnosticDescription() const;
    bool operator==(const NetworkPathSnapshot&) const = default;
};

}  // namespace tavelo
