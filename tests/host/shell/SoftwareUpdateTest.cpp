#include <gtest/gtest.h>

#include "host/shell/SoftwareUpdate.h"
#include "platform/sim/SimSettings.h"
#include "platform/sim/SimUpdater.h"
#include "MenuFakes.h"

namespace tavelo::host {
namespace {

using UpdateChannel = HostUpdateController::UpdateChannel;

// The lambdas in the constructor capture this, so a rig has to stay at one address for as long as
// its controller lives; hold it by unique_ptr if it must outlast a scope.
struct UpdateRig {
    // The wrapper logs each write as text such as "set key=value", which lets a test tell "stored
    // the same value again" from "stored nothing".
    std::shared_ptr<test::WriteRecordingSettings> settings =
        std::make_shared<test::WriteRecordingSettings>(std::make_shared<platform::SimSettings>());
    std::shared_ptr<platform::SimStandardUpdateInterface> standard =
        std::make_shared<platform::SimStandardUpdateInterface>();
    std::shared_ptr<test::FakeAlertPresenter> presenter = std::make_shared<test::FakeAlertPresenter>();
    // Null until makeUpdater has run; go through sim() for the first access.
    std::shared_ptr<platform::SimUpdater> updater;
    std::vector<std::string> standardOutput;
    std::shared_ptr<HostUpdateController> controller;

    explicit UpdateRig(platform::BuildInfo build = {"1.4", "212", std::nullopt, std::nullopt}, bool chinese = false) {
        HostUpdateController::Options options;
        options.defaults = settings;
        options.build = std::move(build);
        // The factory keeps a second reference to the updater it returns, so the tests can inspect
        // the very object the controller uses.
        options.makeUpdater = [this](std::shared_ptr<platform::UpdaterUserDriver> driver,
                                     std::weak_ptr<platform::UpdaterDelegate> delegate) {
            updater = std::make_shared<platform::SimUpdater>(std::move(driver), std::move(delegate));
            return updater;
        };
        options.standardInterface = standard;
        options.presenter = presenter;
        options.usesChinese = chinese;
        options.standardOutput = [this](const std::string& line) { standardOutput.push_back(line); };
        controller = HostUpdateController::create(std::move(options));
    }
    // Asks the controller for its updater first, because that request is what makes the factory
    // fill the member dereferenced here. It does not start the updater.
    platform::SimUpdater& sim() {
        controller->updater();
        return *updater;
    }
};

TEST(HostUpdateController, VersionLabelShowsTheBuildsOwnChannel) {
    // The label follows the channel in the build and ignores the stored choice: a "stable" build
    // with "beta" stored still reads Stable. The comparison is exact, so a build marked "Beta"
    // also reads Stable, and a missing version or build number shows as "?".
    struct Case {
        platform::BuildInfo build;
        std::optional<std::string> stored;
        bool chinese;
        std::string label;
    };
    const std::vector<Case> cases = {
        {{"1.4", "212", "beta", {}}, {}, false, "1.4 (212) \u00B7 Public Beta"},
        {{"1.4", "212", {}, {}}, {}, false, "1.4 (212) \u00B7 Stable"},
        {{"1.4", "212", "stable", {}}, "beta", false, "1.4 (212) \u00B7 Stable"},
        {{"1.4", "212", "beta", {}}, {}, true, "1.4 (212) \u00B7 公测版"},
        {{"1.4", "212", {}, {}}, {}, true, "1.4 (212) \u00B7 稳定版"},
        {{"1.4", "212", "Beta", {}}, {}, false, "1.4 (212) \u00B7 Stable"},
        {{{}, {}, {}, {}}, {}, false, "? (?) \u00B7 Stable"},
    };
    for (const auto& c : cases) {
        UpdateRig rig(c.build, c.chinese);
        if (c.stored) rig.settings->setString(HostUpdateController::channelKey, *c.stored);
        EXPECT_EQ(rig.controller->versionLabel(), c.label);
    }
}

TEST(HostUpdateController, StartsOnceAndClearsTheFeedEvenWhenTheStartFails) {
    UpdateRig rig;
    // Has to be set before start(), since the failure is reported during that call.
    rig.sim().startFailure = "The feed could not be read.";
    rig.controller->start();
    rig.controller->start();
    EXPECT_TRUE(rig.controller->started());
    // Two start() calls leave one "start" in the log: a failed start still counts as started and
    // is not tried again.
    EXPECT_EQ(rig.updater->calls(), (std::vector<std::string>{"start", "clearFeedURLFromUserDefaults"}));
    EXPECT_EQ(rig.standardOutput,
              (std::vector<std::string>{"[TaveloHost] host-update start failed: The feed could not be read."}));
}

TEST(HostUpdateController, ChannelSetterStoresOnlyChangesAndResetsTheCycleOnceStarted) {
    UpdateRig rig;
    // Stable on a fresh installation: nothing is written.
    rig.controller->setUpdateChannel(UpdateChannel::stable);
    EXPECT_TRUE(rig.settings->writes.empty());

    // Before start: stored, no cycle reset.
    rig.controller->setUpdateChannel(UpdateChannel::beta);
    EXPECT_EQ(rig.settings->writes, (std::vector<std::string>{"set TaveloHost.updateChannel=beta"}));
    // Asking for the updater creates it but calls nothing on it, so an empty log shows that the
    // earlier change caused no reset.
    EXPECT_TRUE(rig.sim().calls().empty());

    rig.controller->start();
    // Empties the log so that the checks below see only writes made after the start.
    rig.settings->writes.clear();
    // The same channel again: nothing.
    rig.controller->setUpdateChannel(UpdateChannel::beta);
    EXPECT_TRUE(rig.settings->writes.empty());

    // During an update session: ignored.
    rig.updater->inSession = true;
    rig.controller->setUpdateChannel(UpdateChannel::stable);
    EXPECT_TRUE(rig.settings->writes.empty());
    EXPECT_EQ(rig.controller->updateChannel(), UpdateChannel::beta);

    rig.updater->inSession = false;
    rig.controller->setUpdateChannel(UpdateChannel::stable);
    EXPECT_EQ(rig.settings->writes, (std::vector<std::string>{"set TaveloHost.updateChannel=stable"}));
    EXPECT_EQ(rig.updater->calls().back(), "resetUpdateCycle");
    rig.controller->setUpdateChannel(UpdateChannel::beta);
    // Four changes were asked for since the beta choice before the start, and two resets result:
    // the repeated beta and the change during a session add none.
    EXPECT_EQ(rig.updater->calls(), (std::vector<std::string>{"start", "clearFeedURLFromUserDefaults",
                                                              "resetUpdateCycle", "resetUpdateCycle"}));
}

TEST(HostUpdateController, AllowedChannelsCompareTheStoredTextExactly) {
    // Only the exact text "beta" opens the beta channel; other capitals or a trailing blank leave
    // the set empty, which means stable updates alone.
    const std::vector<std::pair<std::optional<std::string>, std::set<std::string>>> cases = {
        {std::nullopt, {}}, {"beta", {"beta"}}, {"Beta", {}}, {"BETA", {}}, {"stable", {}}, {"beta ", {}}, {"", {}},
    };
    for (const auto& [stored, expected] : cases) {
        UpdateRig rig;
        if (stored) rig.settings->setString(HostUpdateController::channelKey, *stored);
        EXPECT_EQ(rig.sim().allowedChannels(), expected) << stored.value_or("(none)");
        // The controller's own channel must agree with the set given to the updater, or the menu
        // would show one channel while another is used.
        EXPECT_EQ(rig.controller->updateChannel(), expected.empty() ? UpdateChannel::stable : UpdateChannel::beta);
    }
}

TEST(HostUpdateUserDriver, ResultsReplaceEachOtherAndAcknowledgeOnce) {
    UpdateRig rig;
    auto& driver = rig.sim().driver();
    int firstAcks = 0;
    int secondAcks = 0;
    driver.showUpdateNotFound({"You're up to date!", "Tavelo Host 1.4 is the newest version."}, [&] { ++firstAcks; });
    ASSERT_EQ(rig.presenter->presented.size(), 1u);
    EXPECT_EQ(rig.presenter->last().alert.message, "You're up to date!");
    EXPECT_EQ(rig.presenter->last().alert.informativeText, "Tavelo Host 1.4 is the newest version.");
    // Showing a result also dismisses the standard interface, so the two are not on screen
    // together.
    EXPECT_EQ(rig.standard->dismissals, 1);

    driver.showUpdaterError({"Update Error!", "The feed is unreachable."}, [&] { ++secondAcks; });
    ASSERT_EQ(rig.presenter->presented.size(), 2u);
    EXPECT_FALSE(rig.presenter->presented[0]->open());  // closed by the newer result
    // Being replaced counts as an answer: the first callback runs although nobody pressed a
    // button, so the updater is not left waiting for it.
    EXPECT_EQ(firstAcks, 1);
    EXPECT_EQ(secondAcks, 0);

    // The newer alert's answer acknowledges it once; a late close changes nothing.
    rig.presenter->presented[1]->finish(1000);
    // These closes come after both alerts have ended, and must not run a callback a second time.
    rig.presenter->presented[1]->close();
    rig.presenter->presented[0]->close();
    EXPECT_EQ(firstAcks, 1);
    EXPECT_EQ(secondAcks, 1);

    // Focus goes to the standard interface when no result is shown.
    driver.showUpdateInFocus();
    EXPECT_EQ(rig.standard->focusRequests, 1);
}

TEST(HostUpdateUserDriver, InstalledReportsAndDismissal) {
    UpdateRig rig(platform::BuildInfo{"1.4", "212", {}, {}}, true);
    auto& driver = rig.sim().driver();
    int acks = 0;
    driver.showUpdateNotFound({"m", "i"}, [&] { ++acks; });
    driver.showUpdateInFocus();
    // While a result is open, focus goes to its alert and the standard interface is left alone.
    EXPECT_EQ(rig.presenter->last().frontRequests, 1);
    EXPECT_EQ(rig.standard->focusRequests, 0);

    // Relaunched: the shown result closes, the report is acknowledged at once, no alert.
    int installedAcks = 0;
    driver.showUpdateInstalled(true, [&] { ++installedAcks; });
    EXPECT_EQ(rig.presenter->presented.size(), 1u);
    EXPECT_FALSE(rig.presenter->presented[0]->open());
    EXPECT_EQ(acks, 1);
    EXPECT_EQ(installedAcks, 1);

    // Not relaunched: the host's own alert.
    driver.showUpdateInstalled(false, [&] { ++installedAcks; });
    ASSERT_EQ(rig.presenter->presented.size(), 2u);
    EXPECT_EQ(rig.presenter->last().alert.message, "更新已安装");
    EXPECT_EQ(rig.presenter->last().alert.buttons, (std::vector<MenuAlertButton>{{"好", true}}));
    driver.dismissUpdateInstallation();
    EXPECT_FALSE(rig.presenter->last().open());
    // One acknowledgement came from the relaunched report, the other from closing the alert
    // through the dismissal.
    EXPECT_EQ(installedAcks, 2);
}

TEST(HostUpdateUserDriver, AcknowledgesEvenAfterTheDriverIsGone) {
    auto rig = std::make_unique<UpdateRig>();
    int acks = 0;
    rig->sim().driver().showUpdaterError({"Update Error!", ""}, [&] { ++acks; });
    // The alert and its presenter are held here so that they outlive the rig.
    auto shown = rig->presenter->presented.back();
    auto presenter = rig->presenter;
    // Drops the rig's extra reference, leaving the updater to the controller, which goes with the
    // rig below.
    rig->updater.reset();
    rig.reset();  // controller, updater and driver released
    shown->finish(0);
    // The callback has to be reachable from the alert itself; if it were looked up through the
    // driver, this answer would be lost.
    EXPECT_EQ(acks, 1);
}

}  // namespace
}  // namespace tavelo::host
