// The icon cache: one render per key, keys by identifier, path or process,
// and what a process identifier's entry is worth once its process is gone.
#include "host/focus/AppIconCache.h"

#include <gtest/gtest.h>

#include "AppListFixture.h"
#include "support/PngDecoding.h"

namespace tavelo {
namespace {

using platform::SimAppCatalog;
using test::runningApp;

// The colour at the centre of the icon's PNG.
std::array<uint8_t, 3> centreColour(const CachedAppIcon& icon) {
    const auto decoded = test::decodePng(icon.png);
    if (!decoded) return {0, 0, 0};
    const uint8_t* p = decoded->rgba.data() + ((decoded->height / 2) * decoded->width + decoded->width / 2) * 4;
    return {p[0], p[1], p[2]};
}

TEST(AppIconCache, KeysAndOneRenderPerKey) {
    const std::tuple<std::optional<std::string>, std::optional<std::string>, std::string> cases[] = {
        {"x.app", "/Applications/X.app", "x.app"},
        {"", "/Applications/X.app", "/Applications/X.app"},
        {std::nullopt, "/Applications/X.app", "/Applications/X.app"},
        {"", std::nullopt, "77"},
    };
    for (const auto& [identifier, path, key] : cases) {
        EXPECT_EQ(AppIconCache::key(runningApp(77, "X", identifier, path)), key);
    }
    EXPECT_EQ(AppIconCache::key("x.pinned", "/Applications/P.app"), "x.pinned");
    EXPECT_EQ(AppIconCache::key("", "/Applications/P.app"), "/Applications/P.app");

    auto catalog = std::make_shared<SimAppCatalog>();
    catalog->setApplicationIcon(5, SimAppCatalog::filled(32, 32, 255, 0, 0, 255));
    AppIconCache cache(catalog);
    const auto app = runningApp(5, "Red", "x.red", std::nullopt);
    const auto first = cache.appIconPNG(app);
    ASSERT_TRUE(first);
    EXPECT_NE(first->hash, 0u);
    // The icon changes; the cached one stays.
    catalog->setApplicationIcon(5, SimAppCatalog::filled(32, 32, 0, 255, 0, 255));
    EXPECT_EQ(cache.appIconPNG(app), first);
    EXPECT_EQ(catalog->iconReads(), 1);
    EXPECT_EQ(cache.cached("x.red"), first);
}

TEST(AppIconCache, AnAppWithoutIconShowsItsBundleFilesAndNothingIsCachedWithoutOne) {
    auto catalog = std::make_shared<SimAppCatalog>();
    catalog->addBundle("/Applications/B.app", "x.b", SimAppCatalog::filled(16, 16, 0, 0, 255, 255));
    AppIconCache cache(catalog);
    const auto fromFile = cache.appIconPNG(runningApp(6, "B", "x.b", "/Applications/B.app"));
    ASSERT_TRUE(fromFile);
    EXPECT_EQ(centreColour(*fromFile), (std::array<uint8_t, 3>{0, 0, 255}));
    const auto none = runningApp(7, "None", "x.none", std::nullopt);
    EXPECT_FALSE(cache.appIconPNG(none));
    catalog->setApplicationIcon(7, SimAppCatalog::filled(16, 16, 9, 9, 9, 255));
    EXPECT_TRUE(cache.appIconPNG(none));
}

// Apps with an empty identifier are told apart by their bundle paths.
TEST(AppIconCache, EmptyIdentifiersKeepTheirOwnIcons) {
    auto catalog = std::make_shared<SimAppCatalog>();
    catalog->addBundle("/opt/red.app", "", SimAppCatalog::filled(16, 16, 255, 0, 0, 255));
    catalog->addBundle("/opt/green.app", "", SimAppCatalog::filled(16, 16, 0, 255, 0, 255));
    AppIconCache cache(catalog);
    const auto red = cache.appIconPNG(runningApp(1, "Red", "", "/opt/red.app"));
    const auto green = cache.appIconPNG(runningApp(2, "Green", "", "/opt/green.app"));
    ASSERT_TRUE(red && green);
    EXPECT_EQ(centreColour(*red), (std::array<uint8_t, 3>{255, 0, 0}));
    EXPECT_EQ(centreColour(*green), (std::array<uint8_t, 3>{0, 255, 0}));
}

// Without identifier or path an app is known by its process identifier, which
// another app may get later.
TEST(AppIconCache, AReusedProcessIdentifierShowsTheNewAppsIcon) {
    auto catalog = std::make_shared<SimAppCatalog>();
    AppIconCache cache(catalog);
    catalog->setApplicationIcon(40, SimAppCatalog::filled(16, 16, 255, 0, 0, 255));
    const auto old = runningApp(40, "Old", std::nullopt, std::nullopt, 100);
    ASSERT_TRUE(cache.appIconPNG(old));

    // Straight after: the other app under the same number.
    catalog->setApplicationIcon(40, SimAppCatalog::filled(16, 16, 0, 0, 255, 255));
    const auto next = runningApp(40, "Next", std::nullopt, std::nullopt, 200);
    const auto icon = cache.appIconPNG(next);
    ASSERT_TRUE(icon);
    EXPECT_EQ(centreColour(*icon), (std::array<uint8_t, 3>{0, 0, 255}));

    // A list built once the process has gone drops its entry; others stay.
    catalog->setApplicationIcon(41, SimAppCatalog::filled(16, 16, 1, 1, 1, 255));
    catalog->addBundle("/opt/kept.app", std::nullopt, SimAppCatalog::filled(16, 16, 2, 2, 2, 255));
    ASSERT_TRUE(cache.appIconPNG(runningApp(41, "Other", std::nullopt, std::nullopt, 300)));
    ASSERT_TRUE(cache.appIconPNG(runningApp(42, "Kept", std::nullopt, "/opt/kept.app")));
    cache.forgetGoneProcesses({runningApp(41, "Other", std::nullopt, std::nullopt, 300)});
    EXPECT_FALSE(cache.cached("40"));
    EXPECT_TRUE(cache.cached("41"));
    EXPECT_TRUE(cache.cached("/opt/kept.app"));
}

// The same through the list, which the deck sees.
TEST(AppIconCache, TheListShowsTheIconOfTheAppThatHoldsAProcessIdentifierNow) {
    test::AppListMac mac;
    mac.desktop->addApplication(runningApp(40, "Old", std::nullopt, std::nullopt, 100));
    mac.catalog->setApplicationIcon(40, SimAppCatalog::filled(16, 16, 255, 0, 0, 255));
    RunningAppList list(mac.ports());
    const auto before = list.runningAppsSnapshot();
    mac.desktop->removeApplication(40);
    mac.desktop->addApplication(runningApp(40, "Next", std::nullopt, std::nullopt, 200));
    mac.catalog->setApplicationIcon(40, SimAppCatalog::filled(16, 16, 0, 0, 255, 255));
    const auto after = list.runningAppsSnapshot();
    ASSERT_EQ(before.size(), 1u);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_NE(before[0].iconHash, after[0].iconHash);
    EXPECT_EQ(centreColour({*after[0].iconPNG, after[0].iconHash}), (std::array<uint8_t, 3>{0, 0, 255}));
}

}  // namespace
}  // namespace tavelo
