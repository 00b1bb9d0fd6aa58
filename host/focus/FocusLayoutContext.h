#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/runtime/Scheduler.h"
#include "core/focus/FocusGeometry.h"
#include "host/focus/AccessibilityReaders.h"
#include "host/focus/FocusDisplays.h"
#include "host/focus/FocusLayoutRecords.h"
#include "host/focus/FocusLayoutVideo.h"
#include "host/focus/WindowFocusState.h"
#include "platform/Accessibility.h"
#include "platform/DiagnosticSink.h"
#include "platform/Displays.h"

namespace tavelo {

// What the window layout, its verifiers and fallbacks share: the mode's state
// and tables, accessibility, the focus display, the video pause and capture,
// the log and the clock. Every wait is measured on the clock's uptime; only
// `acceptedAt` takes the wall date. Main thread.
class FocusLayoutContext {
public:
    static constexpr const char* logCategory = "focus";

    FocusLayoutContext(WindowFocusState& state, std::shared_ptr<platform::Accessibility> accessibility,
                       std::shared_ptr<platform::Displays> displays, std::function<uint32_t()> selectedDisplayID,
                       std::shared_ptr<FocusLayoutVideo> video, std::shared_ptr<platform::DiagnosticSink> log,
                       std::shared_ptr<const Clock> clock);

    WindowFocusState& state() { return state_; }
    platform::Accessibility& ax() { return *accessibility_; }
    AccessibilityReaders& readers() { return readers_; }
    FocusDisplays& displays() { return displays_; }
    FocusLayoutVideo& video() { return *video_; }
    uint32_t selectedDisplayID() const { return selectedDisplayID_(); }

    double uptime() const { return clock_->uptime(); }
    WallTime now() const { return clock_->now(); }

    FocusRect focusDisplayBounds();
    // The focus display's usable rectangle, and its size with each side at least 1 pt.
    FocusRect usableRect();
    static FocusSize inside(FocusRect usable);
    // The mode's target fitted into max(usable, 1) on each side.
    FocusSize windowFocusSize();

    // Pauses video for the current generation unless its pause runs already.
    void beginTransitionUnlessRunning();
    void beginTransition();

    // "AXPosition" and "AXSize" writes; false when the value cannot be made or
    // the write failed.
    bool writePosition(const platform::AXElement& window, FocusPoint position);
    bool writeSize(const platform::AXElement& window, FocusSize size);

    // A constraint, an expansion target or a zoom is pending for the window.
    bool verificationPending(const std::string& key) const;

    void record(const std::string& message);

    // Whole points truncated toward zero: "<width>x<height>".
    static std::string size(FocusSize size);
    static std::string number(double value);
    static const char* flag(bool value) { return value ? "true" : "false"; }
    static bool within(FocusSize a, FocusSize b, double tolerance);
    static bool within(FocusPoint a, FocusPoint b, double tolerance);

private:
    WindowFocusState& state_;
    std::shared_ptr<platform::Accessibility> accessibility_;
    std::shared_ptr<platform::Displays> displaysPort_;
    AccessibilityReaders readers_;
    FocusDisplays displays_;
    std::function<uint32_t()> selectedDisplayID_;
    std::shared_ptr<FocusLayoutVideo> video_;
    std::shared_ptr<platform::DiagnosticSink> log_;
    std::shared_ptr<const Clock> clock_;
};

// The outcomes the verifiers return.
namespace FocusOutcome {
inline FocusedWindowLayoutOutcome waiting(std::optional<FocusRect> frame = std::nullopt) {
    return {true, false, frame, true};
}
inline FocusedWindowLayoutOutcome settled(FocusRect frame) { return {true, true, frame, false}; }
inline FocusedWindowLayoutOutcome dropped() { return {true, false, std::nullopt, false}; }
}  // namespace FocusOutcome

}  // namespace tavelo
