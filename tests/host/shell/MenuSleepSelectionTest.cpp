// The Sleep & Lock rows over the real session controller and the recording power port.
#include <gtest/gtest.h>

#include "host/session/ControllerHarness.h"
#include "host/shell/HostControllerMenuSession.h"
#include "platform/sim/SimLoginItemService.h"
#include "platform/sim/SimSystemSettings.h"
#include "platform/sim/SimUpdater.h"
#include "MenuFakes.h"
#include "support/RecordingDiagnosticSink.h"

namespace tavelo::host {
namespace {

// The menu's controller, the update controller and the login item all share one recording store,
// so its list can hold writes that have nothing to do with sleep. The base class is constructed
// before the members, which lets recordedSettings wrap the harness's own settings.
struct MenuSleepSelection : test::ControllerHarness {
    std::shared_ptr<test::WriteRecordingSettings> recordedSettings =
        std::make_shared<test::WriteRecordingSettings>(settings);
    std::shared_ptr<HostControllerMenuSession> session;
    std::shared_ptr<HostStatusItemController> item;

    void SetUp() override {
        HostEnvironment env = environment();
        // Must be replaced before create, or the controller would write to the harness's settings
        // directly and no mode write would be noted.
        env.settings = recordedSettings;
        controller = HostController::create(env);
        controller->start();
        // Lets the work queued by start finish before the menu session is attached.
        scheduler->runUntilIdle();
        session = std::make_shared<HostControllerMenuSession>(controller);

        HostUpdateController::Options update;
        update.defaults = recordedSettings;
        update.makeUpdater = [](auto driver, auto delegate) {
            return std::make_shared<platform::SimUpdater>(std::move(driver), std::move(delegate));
        };
        update.standardInterface = std::make_shared<platform::SimStandardUpdateInterface>();
        update.presenter = std::make_shared<test::FakeAlertPresenter>();
        HostStatusItemController::Options options;
        // The menu posts to the same scheduler the test drains, so runUntilIdle also completes the
        // menu's queued work.
        options.mainQueue = scheduler->mainQueue();
        // Menu and updates share one presenter. It has to be copied here, before update is moved
        // away further down.
        options.presenter = update.presenter;
        options.shell = std::make_shared<test::FakeShell>();
        options.systemSettings = std::make_shared<platform::SimSystemSettings>();
        options.loginItem = std::make_shared<LoginItemController>(std::make_shared<platform::SimLoginItemService>(),
                                                                  recordedSettings,
                                                                  std::make_shared<test::RecordingDiagnosticSink>());
        options.update = HostUpdateController::create(std::move(update));
        item = HostStatusItemController::create(std::move(options));
        item->install(session);
        scheduler->runUntilIdle();
    }

    // Goes through a freshly built menu as a user would, so the mode must really be offered under
    // that title. A title that matches nothing chooses nothing and reports no failure; the
    // caller's expectations have to catch it. The menu is held by value, so its rows stay valid
    // while choose runs.
    void chooseMode(const std::string& title) {
        const auto menu = item->menuNeedsUpdate();
        for (const auto& row : menu.items) {
            if (row.title != "Sleep & Lock") continue;
            for (const auto& mode : row.submenu->items) {
                if (mode.title == title) item->choose(mode);
            }
        }
        scheduler->runUntilIdle();
    }
    // Keeps only the set entries for the mode key, in the order they were written. Removals of the
    // key are left out.
    std::vector<std::string> modeWrites() const {
        std::vector<std::string> writes;
        for (const auto& w : recordedSettings->writes) {
            if (w.starts_with(std::string("set ") + sleep_prevention_keys::mode)) writes.push_back(w);
        }
        return writes;
    }
};

TEST_F(MenuSleepSelection, WritesOnlyChangesAndReevaluatesTheClaimsEveryTime) {
    chooseMode("Prevent Computer Sleep");
    EXPECT_EQ(modeWrites(), (std::vector<std::string>{"set tavelo.host.sleepPreventionMode=preventSleep"}));
    EXPECT_EQ(power->heldActivities(), (std::multiset<std::string>{"Tavelo user enabled Prevent Computer Sleep"}));
    EXPECT_EQ(controller->snapshot()->sleepPreventionMode, SleepPreventionMode::preventSleep);

    // The same mode again: nothing stored, but the claims are evaluated
    // again at once (the power source, sampled there, is seen before the 30 s timer).
    power->setPowerSource(std::string(platform::batteryPowerSourceType));
    // Counted after the power source changes and before the choice, so the difference is what the
    // repeated choice alone logged.
    const auto powerLinesBefore = logLines("power");
    chooseMode("Prevent Computer Sleep");
    EXPECT_EQ(modeWrites().size(), 1u);
    const auto powerLines = logLines("power");
    // Stops the test on a mismatch. Once it holds, the list has at least one line and back() may
    // be read.
    ASSERT_EQ(powerLines.size(), powerLinesBefore.size() + 1);
    EXPECT_EQ(powerLines.back(), "power source=battery");
    // A multiset keeps duplicates, so a repeated choice that took a second claim without releasing
    // the first would show two equal entries and fail.
    EXPECT_EQ(power->heldActivities(), (std::multiset<std::string>{"Tavelo user enabled Prevent Computer Sleep"}));

    const auto rowsAfter = item->menuNeedsUpdate();
    // Together with the check on the first row, a total of 1 proves that no other mode is ticked.
    // It also guards the loop: if the Sleep & Lock row were missing, the total would stay 0 and
    // the test would fail.
    size_t checked = 0;
    for (const auto& row : rowsAfter.items) {
        if (row.title != "Sleep & Lock") continue;
        for (const auto& mode : row.submenu->items) checked += mode.checked ? 1 : 0;
        EXPECT_TRUE(row.submenu->items[0].checked);
    }
    EXPECT_EQ(checked, 1u);

    // Going back to the default is stored as a value of its own; the key is not removed. The claim
    // held until now must be released.
    chooseMode("Follow System Settings");
    EXPECT_EQ(modeWrites().back(), "set tavelo.host.sleepPreventionMode=systemDefault");
    EXPECT_TRUE(power->heldActivities().empty());

    // An unknown value changes nothing.
    const auto before = recordedSettings->writes;
    // Differs from the stored preventSleep only in the case of one letter, so matching has to be
    // exact. It is passed directly because no menu row carries it. The full write list is
    // compared, so a write to another key would fail too.
    item->selectSleepPreventionMode(std::string("preventsleep"));
    scheduler->runUntilIdle();
    EXPECT_EQ(recordedSettings->writes, before);
    EXPECT_EQ(controller->snapshot()->sleepPreventionMode, SleepPreventionMode::systemDefault);
}

}  // namespace
}  // namespace tavelo::host
