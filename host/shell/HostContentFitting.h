#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "base/runtime/Scheduler.h"

namespace tavelo::host {

struct ShellRect {
    double x = 0, y = 0, width = 0, height = 0;  // y grows upwards; top = y + height
    double top() const { return y + height; }
    bool operator==(const ShellRect&) const = default;
};

struct ShellSize {
    double width = 0, height = 0;
    bool operator==(const ShellSize&) const = default;
};

// What one fit of the window to its content sees.
struct FitWindow {
    ShellRect frame;
    double contentHeight = 0;  // the content rectangle's height for `frame`
    bool fullScreen = false;
    ShellSize minContentSize;
    ShellSize maxContentSize;
};

struct FitScreens {
    std::optional<ShellRect> windowScreenVisibleFrame;  // without menu bar and Dock
    std::optional<ShellRect> mainScreenVisibleFrame;
};

// What the fit does to the window: the content height the screen allows
// (reported to the view), the pinned minimum and maximum content sizes and,
// when the height is off by more than half a point, the new frame.
struct FitResult {
    double availableHeight = 0;
    double targetHeight = 0;
    ShellSize minContentSize;
    ShellSize maxContentSize;
    std::optional<ShellRect> newFrame;
    bool operator==(const FitResult&) const = default;
};

// Fits the window's height to content `documentHeight` high. Nothing (not even
// the window report) without a window, without a screen, for a zero height or
// in full screen.
std::optional<FitResult> fitWindowToContent(const std::optional<FitWindow>& window, const FitScreens& screens,
                                            double documentHeight);

// The height the scroll view takes: the content rounded up to a whole point,
// at most what the screen allows; nothing while the content is unmeasured.
std::optional<double> scrollViewHeight(double documentHeight, double availableHeight);

// Coalesces fit triggers: any number of them before the queued fit runs cause
// one fit. Main queue.
class FitScheduler : public std::enable_shared_from_this<FitScheduler> {
public:
    static std::shared_ptr<FitScheduler> create(std::shared_ptr<SerialQueue> mainQueue, std::function<void()> fit);
    void scheduleFit();
    bool fitPending() const { return fitPending_; }

private:
    FitScheduler(std::shared_ptr<SerialQueue> mainQueue, std::function<void()> fit)
        : mainQueue_(std::move(mainQueue)), fit_(std::move(fit)) {}
    std::shared_ptr<SerialQueue> mainQueue_;
    std::function<void()> fit_;
    bool fitPending_ = false;
};

}  // namespace tavelo::host
