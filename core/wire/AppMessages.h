#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/coding/ByteCoding.h"
#include "core/wire/WireProtocol.h"

namespace tavelo {

enum class WindowFocusClientOrientation : uint8_t { unspecified = 0, portrait = 1, landscape = 2 };

enum class WindowControlAction : uint8_t { close = 0, minimize = 1, maximize = 2 };

constexpr std::optional<WindowControlAction> windowControlActionFromRaw(uint8_t raw) {
    if (raw > 2) return std::nullopt;
    return static_cast<WindowControlAction>(raw);
}

// One entry of RunningApps.
struct RunningAppInfo {
    // 0 for an app pinned in the Dock that is not running.
    uint32_t pid = 0;
    std::string name;
    // May be empty.
    std::string bundleIdentifier;
    // The app is frontmost.
    bool active = false;
    // Absent when icons are fetched on demand or unknown. An empty icon travels
    // as an absent one, and an icon must fit in 65,535 bytes.
    std::optional<Bytes> iconPNG;
    // AppIconHash of the icon's PNG for on-demand loading; 0 when icons travel inline.
    uint32_t iconHash = 0;

    bool operator==(const RunningAppInfo&) const = default;
};

// The Mac's apps as the deck lists them. The hashes follow the entries as a
// tail that is written only when one of them is non-zero.
struct RunningApps {
    TAVELO_WIRE_RECORD(runningApps);
    // The count is a u16: entries after the 65,535th are not sent.
    static constexpr size_t maximumCount = 0xFFFF;
    static constexpr size_t maximumIconBytes = 0xFFFF;

    std::vector<RunningAppInfo> apps;

    void encodePayload(ByteWriter& w) const;
    static RunningApps decode(ByteReader& r);
    bool operator==(const RunningApps&) const = default;
};

// Brings the app with pid to the front, or opens it by bundle identifier.
struct ActivateApp {
    TAVELO_WIRE_RECORD(activateApp);
    uint32_t pid = 0;
    std::string bundleIdentifier;

    void encodePayload(ByteWriter& w) const;
    static ActivateApp decode(ByteReader& r);
    bool operator==(const ActivateApp&) const = default;
};

struct WindowFocusMode {
    TAVELO_WIRE_RECORD(windowFocusMode);
    bool enabled = false;
    // The deck's target size in pixels.
    uint16_t targetWidth = 0;
    uint16_t targetHeight = 0;
    // Read leniently: a missing or unknown value is unspecified.
    WindowFocusClientOrientation clientOrientation = WindowFocusClientOrientation::unspecified;

    void encodePayload(ByteWriter& w) const;
    static WindowFocusMode decode(ByteReader& r);
    bool operator==(const WindowFocusMode&) const = default;
};

// Closes, minimises or maximises the Mac's focused window.
struct WindowControl {
    TAVELO_WIRE_RECORD(windowControl);
    WindowControlAction action = WindowControlAction::close;

    void encodePayload(ByteWriter& w) const { w.putU8(static_cast<uint8_t>(action)); }
    static WindowControl decode(ByteReader& r);
    bool operator==(const WindowControl&) const = default;
};

}  // namespace tavelo
