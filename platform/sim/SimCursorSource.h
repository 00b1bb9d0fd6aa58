/*
 * Holds a pointer location, a visibility and a cursor image that a test sets and readers copy out
 * under one mutex. Each value is locked separately, so a reader making several calls may see a
 * change between them. An empty optional is stored and returned as it is. solidCursor builds an
 * image without touching this state.
 */
#pragma once

#include <mutex>

#include "platform/CursorSource.h"

namespace tavelo::platform {

// The simulated Mac's pointer and cursor, set by the script of a test.
class SimCursorSource final : public CursorSource {
public:
    void setPointer(std::optional<DesktopPoint> location) {
        std::lock_guard guard(lock_);
        location_ = location;
    }
    void setVisible(std::optional<bool> visible) {
        std::lock_guard guard(lock_);
        visible_ = visible;
    }
    void setCursor(std::optional<CursorImage> cursor) {
        std::lock_guard guard(lock_);
        cursor_ = std::move(cursor);
    }

    std::optional<DesktopPoint> pointerLocation() override {
        std::lock_guard guard(lock_);
        return location_;
    }
    std::optional<bool> cursorVisible() override {
        std::lock_guard guard(lock_);
        return visible_;
    }
    std::optional<CursorImage> currentCursor() override {
        std::lock_guard guard(lock_);
        return cursor_;
    }

    // A cursor of `side` x `side` points, one pixel per point, filled with `rgba`.
    static CursorImage solidCursor(int side, uint32_t rgba, double hotspotX = 0, double hotspotY = 0) {
        CursorImage image;
        image.pixels.width = side;
        image.pixels.height = side;
        // Four bytes per pixel, so a side of 16 needs 1024. Widening before the multiplication
        // keeps the product from overflowing int.
        image.pixels.rgba.resize(static_cast<size_t>(side) * static_cast<size_t>(side) * 4);
        for (size_t i = 0; i < image.pixels.rgba.size(); i += 4) {
            // The highest byte comes first and each cast keeps the low eight bits: 0xFF8000FF is
            // stored as 255, 128, 0, 255.
            image.pixels.rgba[i] = static_cast<uint8_t>(rgba >> 24);
            image.pixels.rgba[i + 1] = static_cast<uint8_t>(rgba >> 16);
            image.pixels.rgba[i + 2] = static_cast<uint8_t>(rgba >> 8);
            image.pixels.rgba[i + 3] = static_cast<uint8_t>(rgba);
        }
        image.width = side;
        image.height = side;
        image.hotspotX = hotspotX;
        image.hotspotY = hotspotY;
        return image;
    }

private:
    std::mutex lock_;
    // The pointer starts at the origin, while visibility and cursor read as empty until a test
    // sets them.
    std::optional<DesktopPoint> location_ = DesktopPoint{0, 0};
    std::optional<bool> visible_;
    std::optional<CursorImage> cursor_;
};

}  // namespace tavelo::platform
