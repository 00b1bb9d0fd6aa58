#pragma once

namespace tavelo::platform {

// Geometry values of the desktop ports, in points. Which way y grows is said
// where each value is used.
struct DesktopPoint {
    double x = 0;
    double y = 0;
    bool operator==(const DesktopPoint&) const = default;
};

struct DesktopSize {
    double width = 0;
    double height = 0;
    bool operator==(const DesktopSize&) const = default;
};

struct DesktopRect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;

    double maxX() const { return x + width; }
    double maxY() const { return y + height; }
    bool isEmpty() const { return !(width > 0) || !(height > 0); }
    bool operator==(const DesktopRect&) const = default;
};

}  // namespace tavelo::platform
