// The deck's app list: pinned Dock apps first, then running apps in Dock,
// launch, name and process order, at most 24, with their icons; and the
// running-application queries.
#include "host/focus/RunningAppList.h"

#include <gtest/gtest.h>

#include "AppListFixture.h"
#include "core/wire/IconHash.h"
#include "support/PngDecoding.h"

namespace tavelo {
namespace {

using platform::ActivationPolicy;
using platform::SimAppCatalog;
using test::dockTile;
using test::runningApp;

// Joins name and process identifier, so that two instances of one app stay distinguishable. A
// pinned app that is not running shows as 0.
std::vector<std::string> names(const std::vector<RunningAppInfo>& list) {
    std::vector<std::string> out;
    for (const auto& app : list) out.push_back(app.name + "/" + std::to_string(app.pid));
    return out;
}

TEST(RunningAppList, WithoutDockRunningAppsGoByLaunchDateThenNameThenPid) {
    struct Case {
        std::vector<platform::RunningApplication> apps;
        std::vector<std::string> expected;
    };
    // The apps are added out of order, so the expected lists cannot come from insertion order. In
    // the second case no app has a date: case is ignored between "Alpha" and "alpha", and their
    // tie goes to the lower process identifier, 41.
    const Case cases[] = {
        {{runningApp(30, "Late", "x.late", std::nullopt, 300), runningApp(31, "Early", "x.early", std::nullopt, 100),
          runningApp(32, "Middle", "x.middle", std::nullopt, 200)},
         {"Early/31", "Middle/32", "Late/30"}},
        // Names without regard to case; equal names by process identifier.
        {{runningApp(40, "zeta", "x.z", std::nullopt), runningApp(42, "Alpha", "x.a1", std::nullopt),
          runningApp(41, "alpha", "x.a2", std::nullopt), runningApp(43, "beta", "x.b", std::nullopt)},
         {"alpha/41", "Alpha/42", "beta/43", "zeta/40"}},
    };
    for (const auto& c : cases) {
        // A new simulated machine per case, as apps added to a shared one would appear in the next
        // list.
        test::AppListMac mac;
        for (const auto& app : c.apps) mac.desktop->addApplication(app);
        RunningAppList list(mac.ports());
        EXPECT_EQ(names(list.runningAppsSnapshot()), c.expected);
    }
}

// Dates compared only when both apps have one: a(2) < b(none) < c(1) < a by
// name, name and date. Each of many such apps is still listed once.
TEST(RunningAppList, AppsWithAndWithoutLaunchDatesAreEachListedOnce) {
    test::AppListMac mac;
    std::vector<std::string> expected;
    // 23 apps stay below the limit of 24 entries, so a missing name cannot be put down to the cut.
    for (int i = 0; i < 23; ++i) {
        // The letters repeat a, b, c with the index behind them: a0, b1, c2, a3 and so on.
        const std::string name = std::string(1, static_cast<char>('a' + i % 3)) + std::to_string(i);
        std::optional<double> date;
        // The a apps get dates from 2000 down to 1979 and the c apps from 998 down to 980, so c
        // comes before a by date although a comes before b and b before c by name. Such a circle
        // is no valid ordering for std::sort, whose behaviour would then be undefined.
        if (i % 3 == 0) date = 2000 - i;
        if (i % 3 == 2) date = 1000 - i;
        mac.desktop->addApplication(runningApp(500 + i, name, "x." + name, std::nullopt, date));
        expected.push_back(name + "/" + std::to_string(500 + i));
    }
    RunningAppList list(mac.ports());
    auto listed = names(list.runningAppsSnapshot());
    // In a circle no one order is right, so both lists are sorted here and compared by content. An
    // app that was lost or listed twice still shows up.
    std::sort(listed.begin(), listed.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(listed, expected);
}

TEST(RunningAppList, OnlyRegularRunningNamedAppsOtherThanTheHostAreListed) {
    test::AppListMac mac;
    // This app and the two after it each break one condition: not a regular app, already
    // terminated, and no name.
    auto accessory = runningApp(11, "Helper", "x.helper", std::nullopt, 1);
    accessory.activationPolicy = ActivationPolicy::accessory;
    auto gone = runningApp(12, "Gone", "x.gone", std::nullopt, 2);
    gone.isTerminated = true;
    auto unnamed = runningApp(13, "", "x.unnamed", std::nullopt, 3);
    unnamed.localizedName.reset();
    mac.desktop->addApplication(accessory);
    mac.desktop->addApplication(gone);
    mac.desktop->addApplication(unnamed);
    mac.desktop->addApplication(runningApp(14, "Editor", "x.editor", std::nullopt, 4));
    // Another copy of the host by identifier; the host itself is listed by the desktop too.
    mac.desktop->addApplication(runningApp(15, "Tavelo Host", "com.tavelo.host", std::nullopt, 5));
    // The entry's active flag follows the frontmost application.
    mac.desktop->setFrontmost(14);
    RunningAppList list(mac.ports());
    const auto apps = list.runningAppsSnapshot();
    ASSERT_EQ(names(apps), std::vector<std::string>{"Editor/14"});
    EXPECT_TRUE(apps[0].active);
    EXPECT_EQ(apps[0].bundleIdentifier, "x.editor");
}

TEST(RunningAppList, PinnedTilesComeFirstWithPlaceholdersForAppsThatDoNotRun) {
    test::AppListMac mac;
    mac.catalog->addBundle("/Applications/Notes.app", "com.apple.Notes", std::nullopt);
    // The one bundle in this test that has an icon, so that an entry with an icon and entries
    // without can both be checked.
    mac.catalog->addBundle("/Applications/Mail.app", "com.apple.mail", SimAppCatalog::filled(64, 64, 0, 0, 255, 255));
    mac.catalog->addBundle("/Applications/Terminal.app", "com.apple.Terminal", std::nullopt);
    mac.catalog->addBundle("/Applications/Tavelo Host.app", "com.tavelo.host", std::nullopt);
    mac.catalog->addBundle("/Applications/Plain Name.app", "x.plain", std::nullopt);
    // The first array holds the pinned tiles and the second the recent ones. A tile without an
    // identifier takes it from the bundle on disk, as Notes does, and a blank label falls back to
    // the bundle's name, as for Mail. Tiles are passed over when their bundle is not on disk, when
    // they have no URL, when they repeat an app in another letter case, when they point to the
    // host, or when they are no tile at all.
    mac.setDock(nlohmann::json::array({
                    dockTile("Notes", "file:///Applications/Notes.app/"),
                    dockTile(" \n", "file:///Applications/Mail.app/", "com.apple.mail"),
                    dockTile("Gone", "file:///Applications/Gone.app/", "x.gone"),  // not on disk
                    dockTile("No URL", std::nullopt, "com.apple.Terminal"),
                    dockTile("Notes again", "/Applications/Notes.app", "com.apple.NOTES"),  // same app, other case
                    dockTile("Host", "file:///Applications/Tavelo%20Host.app/"),
                    dockTile("Plain", "file:///Applications/Plain%20Name.app/"),
                    nlohmann::json("not a tile"),
                }),
                nlohmann::json::array({dockTile("Terminal", "file:///Applications/Terminal.app/")}));
    mac.desktop->addApplication(runningApp(50, "Other", "x.other", std::nullopt, 1));
    mac.desktop->addApplication(runningApp(51, "Terminal", "com.apple.Terminal", "/Applications/Terminal.app", 2));
    mac.desktop->addApplication(runningApp(52, "Notes", "com.apple.Notes", "/Applications/Notes.app", 3));
    RunningAppList list(mac.ports());
    const auto apps = list.runningAppsSnapshot();
    // Terminal was launched after Other, yet stands before it, because its recent tile gives it a
    // place in the Dock order. Its pinned tile has no URL and so did not put it among the pinned
    // apps.
    EXPECT_EQ(names(apps), (std::vector<std::string>{"Notes/52", "Mail/0", "Plain/0", "Terminal/51", "Other/50"}));
    // The placeholder: the tile's identifier, inactive, its bundle's icon.
    ASSERT_EQ(apps.size(), 5u);
    EXPECT_EQ(apps[1].bundleIdentifier, "com.apple.mail");
    EXPECT_FALSE(apps[1].active);
    ASSERT_TRUE(apps[1].iconPNG);
    // The hash is taken over the encoded PNG bytes, so it has to match the icon that is sent along
    // with it.
    EXPECT_EQ(apps[1].iconHash, AppIconHash::of(*apps[1].iconPNG));
    const auto decoded = test::decodePng(*apps[1].iconPNG);
    ASSERT_TRUE(decoded);
    // The 64 pixel source is scaled, and the PNG comes out 192 pixels wide.
    EXPECT_EQ(decoded->width, 192);
    // Apps without an icon carry none and hash 0.
    EXPECT_FALSE(apps[0].iconPNG);
    EXPECT_EQ(apps[0].iconHash, 0u);
}

TEST(RunningAppList, PinnedAppsMatchByIdentifierOrPathAndASecondInstanceFollowsAmongRunningApps) {
    test::AppListMac mac;
    mac.catalog->addBundle("/Applications/Notes.app", "com.apple.Notes", std::nullopt);
    mac.catalog->addBundle("/Applications/Tool.app", "x.tool", std::nullopt);
    mac.setDock(nlohmann::json::array(
        {dockTile("Notes", "file:///Applications/Notes.app/"), dockTile("Tool", "file:///Applications/Tool.app")}));
    mac.desktop->addApplication(runningApp(60, "Early", "x.early", std::nullopt, 1));
    mac.desktop->addApplication(runningApp(61, "Notes", "com.apple.Notes", std::nullopt, 5));
    // A tile stands for one entry, so one instance fills the pinned place and this one has to be
    // listed among the running apps.
    mac.desktop->addApplication(runningApp(62, "Notes", "com.apple.Notes", std::nullopt, 6));
    // No identifier, but the tile's bundle path (written differently).
    mac.desktop->addApplication(runningApp(63, "Tool", std::nullopt, "/Applications/./Tool.app/", 7));
    // After the pinned pair, Notes/62 still has the Dock position of its tile and so goes before
    // Early/60, which was launched first but is not in the Dock.
    RunningAppList list(mac.ports());
    EXPECT_EQ(names(list.runningAppsSnapshot()),
              (std::vector<std::string>{"Notes/61", "Tool/63", "Notes/62", "Early/60"}));
}

TEST(RunningAppList, AtMost24EntriesPinnedOnesFirst) {
    test::AppListMac mac;
    auto tiles = nlohmann::json::array();
    // Thirty tiles exceed the limit by six, so the pinned apps alone fill the list.
    for (int i = 0; i < 30; ++i) {
        const std::string path = "/Applications/App" + std::to_string(i) + ".app";
        mac.catalog->addBundle(path, "x.app" + std::to_string(i), std::nullopt);
        // The path starts with a slash, so the result is a file URL with three slashes and an
        // empty host.
        tiles.push_back(dockTile("App" + std::to_string(i), "file://" + path));
    }
    mac.setDock(tiles);
    mac.desktop->addApplication(runningApp(70, "Running", "x.running", std::nullopt, 1));
    RunningAppList list(mac.ports());
    const auto apps = list.runningAppsSnapshot();
    ASSERT_EQ(apps.size(), 24u);
    // The cut keeps the first 24 tiles in Dock order, App0 to App23. The running app gets no
    // entry.
    EXPECT_EQ(apps.front().name, "App0");
    EXPECT_EQ(apps.back().name, "App23");
}

TEST(RunningAppList, AppWithoutIdentifierIsListedEmptyAndOrderedByItsBundlePath) {
    test::AppListMac mac;
    // With no identifier in the bundle or in the tile, the path is all that connects the running
    // app with its place in the Dock.
    mac.catalog->addBundle("/Applications/Tool.app", std::nullopt, std::nullopt);
    // A pinned tile without identifier is no pinned app, but gives the order.
    mac.setDock(nlohmann::json::array({dockTile("Tool", "file:///Applications/Tool.app/")}),
                nlohmann::json::array({dockTile("Recent", "file:///Applications/Recent.app/", "x.recent")}));
    mac.desktop->addApplication(runningApp(80, "Early", "x.early", std::nullopt, 1));
    mac.desktop->addApplication(runningApp(81, "Recent", "x.recent", std::nullopt, 2));
    mac.desktop->addApplication(runningApp(82, "Tool", std::nullopt, "/Applications/Tool.app", 3));
    RunningAppList list(mac.ports());
    const auto apps = list.runningAppsSnapshot();
    // The order is the reverse of the launch dates: Tool has the pinned tile at index 0, Recent
    // the tile after it, and Early none.
    ASSERT_EQ(names(apps), (std::vector<std::string>{"Tool/82", "Recent/81", "Early/80"}));
    // A missing identifier reaches the entry as an empty string.
    EXPECT_EQ(apps[0].bundleIdentifier, "");
}

TEST(RunningAppList, DockOrderGivesRecentTilesLaterIndicesAndPinnedAppsKeepTheirOwn) {
    test::AppListMac mac;
    mac.catalog->addBundle("/Applications/A.app", "x.a", std::nullopt);
    mac.catalog->addBundle("/Applications/B.app", "x.b", std::nullopt);
    // Neither pinned tile carries an identifier, so the ones expected below come from the bundles
    // on disk. C has no bundle there and still gets its keys, from what its tile states.
    mac.setDock(nlohmann::json::array({dockTile("A", "file:///Applications/A.app/"),
                                       dockTile("B", "file:///Applications/B.app/")}),
                nlohmann::json::array({dockTile("C", "/Applications/C.app", "x.c"),
                                       dockTile("B again", "file:///Applications/B.app/", "x.b"), nlohmann::json(7)}));
    // The catalog is passed twice because it fills two roles.
    DockPreferences dock(mac.catalog, mac.catalog);
    // An app is entered under its identifier and under its path, so a running app can be found by
    // either. Recent tiles count on from the two pinned ones, which gives C index 2, while the
    // second B tile does not replace the index 1 that B already has.
    const DockOrder expected = {{"bundle:x.a", 0}, {"path:/Applications/A.app", 0}, {"bundle:x.b", 1},
                                {"path:/Applications/B.app", 1}, {"bundle:x.c", 2}, {"path:/Applications/C.app", 2}};
    EXPECT_EQ(dock.dockAppOrder(), expected);
}

TEST(RunningAppList, PinnedLabelsLoseUnicodeWhiteSpaceAndLineBreaksAtBothEnds) {
    struct Case {
        const char* label;
        const char* name;
    };
    // Trimming covers characters beyond ASCII, such as the no-break space, the ideographic space
    // and the line and paragraph separators. It works on the ends alone: the no-break space inside
    // the third label stays.
    const Case cases[] = {
        {" \tNotes\n", "Notes"},
        {"\u00a0Notes\u3000", "Notes"},
        {"\u2028My\u00a0Notes\u2029\u0085", "My\u00a0Notes"},
        {"\u00a0\u3000\u2003", "Notes App"},  // nothing left: the bundle's name
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::AppListMac mac;
        // The bundle's name differs from the labels, so the last case shows that the name came
        // from the bundle.
        mac.catalog->addBundle("/Applications/Notes App.app", "com.apple.Notes", std::nullopt);
        mac.setDock(nlohmann::json::array({dockTile(c.label, "file:///Applications/Notes%20App.app/")}));
        DockPreferences dock(mac.catalog, mac.catalog);
        // The argument is the host's own identifier, whose tile would be left out.
        const auto pinned = dock.pinnedDockApps(std::string("com.tavelo.host"));
        // The assertion guards the index below, since an empty result has no first element.
        ASSERT_EQ(pinned.size(), 1u);
        EXPECT_EQ(pinned[0].name, c.name);
    }
}

TEST(RunningAppList, TileURLs) {
    // A file URL may name localhost or no host. Percent escapes are decoded, dot segments resolved
    // and trailing slashes dropped, so different spellings of one path compare equal. Refused are
    // an escape that is cut short or not hexadecimal, another host, another scheme, a relative
    // path and an empty string.
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"file:///Applications/Safari.app/", "/Applications/Safari.app"},
        {"file://localhost/Applications/My%20App.app/", "/Applications/My App.app"},
        {"file:///Applications/../System/./Notes.app//", "/System/Notes.app"},
        {"/Applications/Plain.app/", "/Applications/Plain.app"},
        {"file:///bad%2", std::nullopt},
        {"file:///bad%zz", std::nullopt},
        {"file://otherhost/x.app", std::nullopt},
        {"https://example.com/x.app", std::nullopt},
        {"Applications/x.app", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [url, path] : cases) EXPECT_EQ(DockPreferences::dockFilePath(url), path) << url;
}

TEST(RunningAppList, RunningApplicationQueries) {
    test::AppListMac mac;
    mac.desktop->addApplication(runningApp(90, "First", "x.shared", std::nullopt, 1));
    mac.desktop->addApplication(runningApp(91, "Second", "x.second", std::nullopt, 2));
    mac.desktop->setFrontmost(91);
    RunningAppList list(mac.ports());
    // An earlier app matching by identifier wins over a later one matching by pid.
    EXPECT_EQ(list.runningApplication(91, "x.shared")->pid, 90);
    // An empty identifier counts as none given, so the process identifier decides here, and the
    // same query without one finds nothing further down.
    EXPECT_EQ(list.runningApplication(91, "")->pid, 91);
    EXPECT_EQ(list.runningApplication(std::nullopt, "x.second")->pid, 91);
    // A process identifier that no app has gives an empty result, with no fallback to another app.
    EXPECT_FALSE(list.runningApplication(99, std::nullopt));
    EXPECT_FALSE(list.runningApplication(std::nullopt, ""));

    // Both apps were found above, so the results can be dereferenced, and the copies are used for
    // the frontmost checks.
    const auto first = *list.runningApplication(90, std::nullopt);
    const auto second = *list.runningApplication(91, std::nullopt);
    EXPECT_TRUE(list.isFrontmost(second));
    EXPECT_FALSE(list.isFrontmost(first));
    // With the second app plainly in front, the effective answer agrees with the direct one for
    // both apps.
    EXPECT_TRUE(list.isEffectivelyFrontmost(second));
    EXPECT_FALSE(list.isEffectivelyFrontmost(first));
}

}  // namespace
}  // namespace tavelo
