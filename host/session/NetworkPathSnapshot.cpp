/*
 * Reduces a platform network path to a small value that can be compared and logged. from() folds
 * the interface kinds the path uses into one bit mask through the first table, and
 * diagnosticDescription() turns the mask back into text through the second.
 */
#include "host/session/NetworkPathSnapshot.h"

#include <array>
#include <utility>

namespace tavelo {

namespace {

using platform::InterfaceKind;

// A kind needs a row here and its bit a row in bitNames to show up in the text.
constexpr std::array<std::pair<InterfaceKind, uint8_t>, 5> kindBits = {{
    {InterfaceKind::wired, NetworkPathSnapshot::wired},
    {InterfaceKind::wifi, NetworkPathSnapshot::wifi},
    {InterfaceKind::cellular, NetworkPathSnapshot::cellular},
    {InterfaceKind::loopback, NetworkPathSnapshot::loopback},
    {InterfaceKind::other, NetworkPathSnapshot::other},
}};

// The order here is the order of the names in the text: a mask of 0x05 gives "wired+cellular".
constexpr std::array<std::pair<uint8_t, const char*>, 5> bitNames = {{
    {NetworkPathSnapshot::wired, "wired"},
    {NetworkPathSnapshot::wifi, "wifi"},
    {NetworkPathSnapshot::cellular, "cellular"},
    {NetworkPathSnapshot::loopback, "loopback"},
    {NetworkPathSnapshot::other, "other"},
}};

}  // namespace

NetworkPathSnapshot NetworkPathSnapshot::from(const platform::NetworkPath& path) {
    NetworkPathSnapshot snapshot;
    snapshot.satisfied = path.satisfied;
    for (const auto& [kind, bit] : kindBits) {
        if (path.usesInterfaceType(kind)) snapshot.interfaceMask |= bit;
    }
    return snapshot;
}

std::string NetworkPathSnapshot::diagnosticDescription() const {
    std::string interfaces;
    for (const auto& [bit, name] : bitNames) {
        if (!(interfaceMask & bit)) continue;
        if (!interfaces.empty()) interfaces += "+";
        interfaces += name;
    }
    if (interfaces.empty()) interfaces = "none";
    return std::string("status=") + (satisfied ? "satisfied" : "unavailable") + " interfaces=" + interfaces;
}

}  // namespace tavelo
