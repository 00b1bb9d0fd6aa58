#pragma once

#include <cstdint>
#include <deque>
#include <optional>

#include "core/wire/CursorMessages.h"

namespace tavelo {

// Deck side: moves the locally drawn pointer at once when the user moves it and
// reconciles with the host's CursorPosition reports, replaying the local moves
// the host has not applied yet. Positions are fractions 0...1 of the host's
// streamed display area.
class CursorPredictor {
public:
    struct Point {
        double x = 0;
        double y = 0;
        bool operator==(const Point&) const = default;
    };

    struct Size {
        double width = 0;
        double height = 0;
        bool operator==(const Size&) const = default;
    };

    // A local relative move the host has not reported as applied, in fractions
    // of the display area.
    struct PendingMove {
        uint32_t seq = 0;
        double dx = 0;
        double dy = 0;
        bool operator==(const PendingMove&) const = default;
    };

    static constexpr size_t maximumPending = 512;

    CursorPredictor() = default;
    void reset() { *this = CursorPredictor{}; }

    // The deck has sent a relative move of (dxPoints, dyPoints) host points with
    // input sequence number seq. Needs a position and a usable display size.
    void applyLocalRelative(uint32_t seq, double dxPoints, double dyPoints);
    // The deck has sent an absolute position (fractions) with input sequence number seq.
    void applyLocalAbsolute(uint32_t seq, double x, double y);
    // False when the report is not newer than the last accepted one and was ignored.
    bool applyReport(const CursorPosition& report);

    const std::optional<Point>& position() const { return position_; }
    bool visible() const { return visible_; }
    const std::optional<Size>& displaySize() const { return displaySize_; }
    void setDisplaySize(std::optional<Size> size) { displaySize_ = size; }
    const std::deque<PendingMove>& pending() const { return pending_; }

    // Into 0...1; NaN becomes 0 so that a position never carries it to a pixel conversion.
    static double clamp(double value);

    bool operator==(const CursorPredictor&) const = default;

private:
    std::optional<Point> position_;
    bool visible_ = true;
    std::optional<Size> displaySize_;
    std::deque<PendingMove> pending_;
    std::optional<uint32_t> lastAbsoluteSeq_;
    std::optional<uint32_t> lastReportSeq_;
};

}  // namespace tavelo
