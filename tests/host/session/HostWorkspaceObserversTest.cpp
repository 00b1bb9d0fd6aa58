// The workspace observers on their own, over the simulated workspace on the
// virtual scheduler: what is passed on and when, and the two flags kept.
#include <gtest/gtest.h>

#include "base/runtime/VirtualScheduler.h"
#include "host/session/HostWorkspaceObservers.h"
#include "platform/sim/SimWorkspaceEvents.h"

namespace tavelo {
namespace {

using Event = platform::WorkspaceEvent;

// observers is declared last, so it is destroyed first, while the workspace, the scheduler and the
// heard list its hook writes to still exist.
struct WorkspaceAlone : ::testing::Test {
    std::shared_ptr<VirtualScheduler> scheduler = VirtualScheduler::create();
    std::shared_ptr<platform::SimWorkspaceEvents> workspace = platform::SimWorkspaceEvents::create();
    // Each event heard, with both flags as the hook sees them.
    std::vector<std::string> heard;
    std::unique_ptr<HostWorkspaceObservers> observers;

    void SetUp() override {
        // The hook reads both flags through observers, which is assigned only once construction
        // returns, so it relies on no event being passed on before start().
        observers = std::make_unique<HostWorkspaceObservers>(workspace, scheduler->mainQueue(), [this](Event event) {
            heard.push_back(std::string(platform::workspaceEventName(event)) +
                            (observers->systemIsSuspending() ? " suspending" : "") +
                            (observers->workspaceSessionIsActive() ? "" : " inactive"));
        });
    }
    // Runs the main queue dry after posting, so an event handed on through that queue is in heard
    // when this returns.
    void post(Event event) {
        workspace->post(event);
        scheduler->runUntilIdle();
    }
};

TEST_F(WorkspaceAlone, EventsPassOnFromStartToStopWithTheFlagsAlreadySet) {
    post(Event::willSleep);
    EXPECT_TRUE(heard.empty());
    EXPECT_FALSE(observers->systemIsSuspending()) << "not observed before start";

    observers->start();
    // The second start() must add no second set of observations; the history count of 16 below, 8
    // added and 8 removed, would expose one.
    observers->start();
    for (Event event : {Event::willSleep, Event::sessionDidResignActive, Event::screensDidWake, Event::didWake,
                        Event::sessionDidBecomeActive, Event::applicationActivated}) {
        // willSleep raises the suspending flag and screensDidWake leaves it up; only didWake
        // lowers it. The inactive mark spans sessionDidResignActive to sessionDidBecomeActive
        // independently, so the two overlap for two events.
        post(event);
    }
    EXPECT_EQ(heard, (std::vector<std::string>{"willSleep suspending", "sessionDidResignActive suspending inactive",
                                               "screensDidWake suspending inactive", "didWake inactive",
                                               "sessionDidBecomeActive", "applicationActivated"}));

    // A host window becomes key where it is posted, not later on the main queue.
    heard.clear();
    // Posts directly rather than through post(), so the scheduler does not run before the check.
    workspace->post(Event::hostWindowBecameKey);
    EXPECT_EQ(heard, (std::vector<std::string>{"hostWindowBecameKey"}));

    observers->stop();
    post(Event::willSleep);
    post(Event::screenParametersChanged);
    // The one entry is hostWindowBecameKey from before stop(); neither later event was added.
    EXPECT_EQ(heard.size(), 1u);
    const auto history = workspace->history();
    ASSERT_EQ(history.size(), 16u) << "each event observed once, then removed";
    // Skips the first eight entries, leaving the removals in the order stop() made them.
    EXPECT_EQ(std::vector<std::string>(history.begin() + 8, history.end()),
              (std::vector<std::string>{"remove screenParametersChanged", "remove applicationActivated",
                                        "remove hostWindowBecameKey", "remove willSleep", "remove didWake",
                                        "remove screensDidWake", "remove sessionDidBecomeActive",
                                        "remove sessionDidResignActive"}));
}

}  // namespace
}  // namespace tavelo
