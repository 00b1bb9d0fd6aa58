#pragma once

#include <optional>
#include <string>
#include <vector>

#include "host/session/PairedDeviceRegistry.h"
#include "host/session/SleepPreventionMode.h"

namespace tavelo {

// The state of the deck-sized virtual display.
struct VirtualDisplayState {
    enum class Kind { active, idle, unsupported, failed };
    Kind kind = Kind::idle;
    // Meaningful for `active` only.
    int pointWidth = 0;
    int pointHeight = 0;
    std::string name;

    static VirtualDisplayState idle() { return {}; }
    static VirtualDisplayState active(int width, int height, std::string name) {
        return {Kind::active, width, height, std::move(name)};
    }
    bool operator==(const VirtualDisplayState& other) const {
        if (kind != other.kind) return false;
        return kind != Kind::active ||
               (pointWidth == other.pointWidth && pointHeight == other.pointHeight && name == other.name);
    }
};

// Whether decks outside the local network can reach this host: its relay
// registration has reached the relay (`registered`), or it has not since the
// host started or since it last failed (`notRegistered`). Before start-up
// nothing has been tried.
enum class RelayRegistration { notStarted, registered, notRegistered };

// What the session controller publishes for its views (main window, paired
// devices, menu), as one immutable value. Values after construction are the
// member initialisers.
struct HostPublishedState {
    static constexpr const char* pinPlaceholder = "------";
    static constexpr const char* startingStatus = "Starting\u2026";

    std::string pin = pinPlaceholder;           // the LAN pairing PIN
    std::string statusText = startingStatus;    // the one-line status
    std::optional<std::string> connectedDevice;  // the authenticated deck's name
    bool accessibilityGranted = false;
    bool screenRecordingGranted = false;
    std::string relayCode;  // the internet connection code, "XXXXX-XXXXX"
    bool relayOnline = false;
    RelayRegistration relayRegistration = RelayRegistration::notStarted;
    SleepPreventionMode sleepPreventionMode = SleepPreventionMode::systemDefault;
    bool virtualDisplayEnabled = false;
    VirtualDisplayState virtualDisplayState;
    std::vector<PairedDeviceRecord> pairedDevices;

    bool operator==(const HostPublishedState&) const = default;
};

}  // namespace tavelo
