#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/runtime/Scheduler.h"
#include "host/focus/FocusLayoutContext.h"
#include "host/focus/FocusPlatform.h"
#include "host/focus/FocusedWindowLayout.h"

namespace tavelo {

// What the layout runs ask of the app list and the session.
struct FocusLayoutRunServices {
    // The application is frontmost, or says "AXFrontmost".
    std::function<bool(const platform::RunningApplication&)> isEffectivelyFrontmost;
    // Sends the app list and the display geometry shortly.
    std::function<void()> refreshRunningAppsSoon;
    // A deck session's channel exists.
    std::function<bool()> hasSessionChannel;
};

// Layout runs of window focus mode: each request queues steps on the main
// queue, each step makes one attempt and decides from its outcome whether the
// run ends, retries 0.12 s later or waits for a pending verification. A newer
// run, or a new generation, makes every older step do nothing. Main thread.
class FocusLayoutScheduler : public std::enable_shared_from_this<FocusLayoutScheduler> {
public:
    static constexpr double retryDelay = 0.12;
    static constexpr double frontmostWait = 0.16;
    static constexpr double followFrontmostDelay = 0.02;
    static constexpr double fullscreenFollowUpDelay = 0.55;
    static constexpr int expansionVerificationAttempts = 16;

    static std::shared_ptr<FocusLayoutScheduler> create(FocusLayoutContext& context, FocusedWindowLayout& layout,
                                                        FocusPlatform platform, std::shared_ptr<SerialQueue> mainQueue,
                                                        FocusLayoutRunServices services);

    // Starts a run (no request ID) or queues its next step.
    void scheduleFocusedWindowLayout(std::optional<platform::RunningApplication> app, double delay, int attempts,
                                     uint64_t generation, std::optional<uint64_t> requestID, bool allowFinalFallback,
                                     int expansionVerificationAttempts);
    // 0.55 s from now, with a session: a run of the frontmost application
    // (mode on) or the whole display again (mode off); then the app list.
    void refreshAfterFullscreenChange();

private:
    struct Step {
        uint64_t generation = 0;
        uint64_t requestID = 0;
        platform::RunningApplication app;
        int attempts = 0;
        bool allowFinalFallback = false;
        int expansionVerificationAttempts = 0;
    };

    FocusLayoutScheduler(FocusLayoutContext& context, FocusedWindowLayout& layout, FocusPlatform platform,
                         std::shared_ptr<SerialQueue> mainQueue, FocusLayoutRunServices services);
    bool isStale(const Step& step) const;
    void clearActive(uint64_t requestID);
    void endRun(const Step& step);
    void returnCapture(bool preserveFocusedViewport);
    std::optional<platform::RunningApplication> stepTarget(const std::optional<platform::RunningApplication>& app);
    void queue(std::optional<platform::RunningApplication> app, double delay, Step step);
    void run(Step step);
    std::optional<platform::RunningApplication> findApplication(const Step& step);

    FocusLayoutContext& context_;
    FocusedWindowLayout& layout_;
    FocusPlatform platform_;
    std::shared_ptr<SerialQueue> mainQueue_;
    FocusLayoutRunServices services_;
};

}  // namespace tavelo
