/*
 * Computes the window's geometry as plain values for the caller to apply, and queues fits on the
 * main queue. The window fit and the scroll view's height share one rounding and cap, so given the
 * same available height they agree.
 */
#include "host/shell/HostContentFitting.h"

#include <algorithm>
#include <cmath>

namespace tavelo::host {

std::optional<FitResult> fitWindowToContent(const std::optional<FitWindow>& window, const FitScreens& screens,
                                            double documentHeight) {
    if (!window || documentHeight <= 0 || window->fullScreen) return std::nullopt;
    const auto& screen = screens.windowScreenVisibleFrame ? screens.windowScreenVisibleFrame
                                                          : screens.mainScreenVisibleFrame;
    if (!screen) return std::nullopt;
    const ShellRect& v = *screen;
    // What the frame adds around the content: a frame of 628 with content of 600 gives 28, so a
    // visible height of 900 leaves 872.
    const double chrome = window->frame.height - window->contentHeight;
    FitResult r;
    r.availableHeight = std::max(v.height - chrome, 1.0);
    r.targetHeight = std::min(r.availableHeight, std::ceil(documentHeight));
    // Pinned so that the minimum never passes the maximum on the way.
    ShellSize minSize{window->minContentSize.width, std::min(r.targetHeight, window->minContentSize.height)};
    r.maxContentSize = {window->maxContentSize.width, r.targetHeight};
    minSize.height = r.targetHeight;
    r.minContentSize = minSize;
    const double frameHeight = chrome + r.targetHeight;
    if (std::fabs(window->frame.height - frameHeight) > 0.5) {
        // The top edge stays put: a top of 800 and a new height of 500 give y 300. Where y would
        // fall below the visible area it stops there.
        const double top = std::min(v.top(), window->frame.top());
        const double y = std::max(v.y, top - frameHeight);
        r.newFrame = ShellRect{window->frame.x, y, window->frame.width, frameHeight};
    }
    return r;
}

std::optional<double> scrollViewHeight(double documentHeight, double availableHeight) {
    if (documentHeight <= 0) return std::nullopt;
    return std::min(availableHeight, std::ceil(documentHeight));
}

std::shared_ptr<FitScheduler> FitScheduler::create(std::shared_ptr<SerialQueue> mainQueue, std::function<void()> fit) {
    return std::shared_ptr<FitScheduler>(new FitScheduler(std::move(mainQueue), std::move(fit)));
}

void FitScheduler::scheduleFit() {
    if (fitPending_) return;
    fitPending_ = true;
    mainQueue_->async([weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self) return;
        // Cleared before the call so that a trigger from inside the fit queues another one.
        self->fitPending_ = false;
        self->fit_();
    });
}

}  // namespace tavelo::host
