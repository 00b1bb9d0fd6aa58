#pragma once

#include <vector>

#include "FocusLayoutFixture.h"
#include "host/focus/FocusLayoutScheduler.h"
#include "host/focus/FocusedWindowLayout.h"

namespace tavelo::test {

// The verifiers' fixture with the layout attempt and its scheduler; pointer
// moves are recorded, the session channel exists, and an application is
// effectively frontmost when the workspace or its "AXFrontmost" says so.
class FocusLayoutRunFixture : public FocusLayoutFixture {
protected:
    FocusPlatform platform() { return FocusPlatform{desktop, desktop, desktop, desktop, desktop}; }

    // A run as window focus mode starts one for the frontmost application.
    void startRun(double delay = 0.05, int attempts = 10, bool finalFallback = true) {
        runs->scheduleFocusedWindowLayout(app, delay, attempts, state.windowFocusGeneration, std::nullopt,
                                          finalFallback, FocusLayoutScheduler::expansionVerificationAttempts);
    }

    std::vector<FocusPoint> pointerMoves;
    int appListRefreshes = 0;
    bool sessionOpen = true;
    FocusedWindowLayout layout{context, platform(), fallback, zoom, initial,
                               [this](FocusPoint p) { pointerMoves.push_back(p); }};
    std::shared_ptr<FocusLayoutScheduler> runs = FocusLayoutScheduler::create(
        context, layout, platform(), scheduler->mainQueue(),
        FocusLayoutRunServices{
            [this](const platform::RunningApplication& a) {
                const auto front = desktop->frontmostApplication();
                return (front && front->pid == a.pid) ||
                       desktop->boolAttribute(desktop->applicationElement(a.pid), "AXFrontmost").value_or(false);
            },
            [this] { ++appListRefreshes; }, [this] { return sessionOpen; }});
};

}  // namespace tavelo::test
