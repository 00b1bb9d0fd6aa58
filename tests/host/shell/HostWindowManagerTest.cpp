// The main window's life: hidden on close, the same window back on show, one
// main window at most, and the first window of a login launch hidden once.
#include <gtest/gtest.h>

#include "base/runtime/VirtualScheduler.h"
#include "host/shell/HostWindowManager.h"
#include "ShellFakes.h"

namespace tavelo::host {
namespace {

struct Fixture {
    std::shared_ptr<VirtualScheduler> scheduler = VirtualScheduler::create();
    std::shared_ptr<test::FakeWindowSystem> windows = std::make_shared<test::FakeWindowSystem>();
    std::shared_ptr<HostWindowManager> manager = HostWindowManager::create(scheduler->mainQueue(), windows);
};

TEST(HostWindowManager, CloseHidesAndShowBringsTheSameWindowBack) {
    Fixture f;
    auto w = f.windows->add("Tavelo Host");
    f.manager->registerWindow(w);
    EXPECT_EQ(w->identifier(), "");  // queued, not at once
    f.scheduler->runUntilIdle();
    EXPECT_EQ(w->identifier(), HostWindowManager::hostWindowIdentifier);

    w->clickClose();
    f.scheduler->runUntilIdle();
    EXPECT_FALSE(w->closed);
    EXPECT_FALSE(w->visible);
    EXPECT_EQ(f.windows->policy, ActivationPolicy::accessory);

    f.manager->showWindow();
    f.scheduler->runUntilIdle();
    EXPECT_TRUE(w->visible);
    EXPECT_EQ(f.windows->policy, ActivationPolicy::regular);
    EXPECT_EQ(f.windows->built, 0);
    EXPECT_EQ(f.manager->hostWindow(), w);
}

TEST(HostWindowManager, DuplicatesAreClosed) {
    Fixture f;
    auto a = f.windows->add("Tavelo Host");
    auto b = f.windows->add("Tavelo Host");
    auto other = f.windows->add("Settings");
    f.manager->registerWindow(a);
    f.manager->registerWindow(b);  // a second main window registering is closed at once
    f.scheduler->runUntilIdle();
    EXPECT_FALSE(a->closed);
    EXPECT_TRUE(b->closed);

    // Another window carrying the identifier goes at the next show.
    auto c = f.windows->add("Tavelo Host");
    c->setIdentifier(HostWindowManager::hostWindowIdentifier);
    f.manager->showWindow();
    f.scheduler->runUntilIdle();
    EXPECT_TRUE(c->closed);
    EXPECT_FALSE(a->closed);
    EXPECT_FALSE(other->closed);
}

TEST(HostWindowManager, LoginLaunchHidesTheFirstWindowOnce) {
    Fixture f;
    f.manager->setHidesFirstWindow(true);
    auto w = f.windows->add("Tavelo Host");
    f.manager->registerWindow(w);
    f.scheduler->runUntilIdle();
    EXPECT_FALSE(w->visible);
    EXPECT_FALSE(f.manager->hidesFirstWindow());
    f.manager->showWindow();
    f.manager->registerWindow(w);  // every fit registers again
    f.scheduler->runUntilIdle();
    EXPECT_TRUE(w->visible);
}

TEST(HostWindowManager, ShowFindsTheSceneWindowByTitleOrBuildsOne) {
    Fixture f;
    auto scene = f.windows->add("Tavelo Host");
    f.manager->showWindow();
    f.scheduler->runUntilIdle();
    EXPECT_EQ(f.manager->primaryWindow(), scene);
    EXPECT_EQ(f.windows->built, 0);

    scene->close();  // gone by other means
    f.manager->showWindow();
    f.scheduler->runUntilIdle();
    EXPECT_EQ(f.windows->built, 1);
    ASSERT_TRUE(f.manager->ownedWindow());
    EXPECT_EQ(f.manager->primaryWindow(), f.manager->ownedWindow());
    EXPECT_TRUE(f.windows->all.back()->visible);
}

TEST(HostWindowManager, HideWithoutAWindowOnlyChangesThePolicy) {
    Fixture f;
    f.manager->hideToMenuBar();
    f.scheduler->runUntilIdle();
    EXPECT_EQ(*f.windows->log, (std::vector<std::string>{"policy.accessory"}));
}

}  // namespace
}  // namespace tavelo::host
