// The app list and icon requests of a live session on the simulated Mac.
#include <gtest/gtest.h>

#include "AppListFixture.h"
#include "AppSessionHarness.h"
#include "core/wire/IconHash.h"
#include "support/PngDecoding.h"

namespace tavelo {
namespace {

using platform::SimAppCatalog;
using test::runningApp;

// The harness over the simulated Mac of the fixture (made first).
struct SimulatedMac {
    test::AppListMac mac;
};
// Bases are built in the order they are listed, and the harness constructor needs ports from a
// finished mac. Swapping the two would read mac before it exists. Destruction runs the other way,
// so the session ends while the Mac is still there.
struct AppSession : SimulatedMac, test::AppSessionHarness {
    explicit AppSession(uint32_t capabilities) : AppSessionHarness(capabilities, mac.ports()) {}
};

// The raw capability bit passed to the deck's Hello. With it, lists carry icon hashes and icons
// are sent on request; with 0, lists carry the PNG itself.
constexpr uint32_t onDemand = 0x40;

// One application with an icon and one without, so a list shows both cases. The tests rely on
// Notes, launched at 1, coming before Plain, launched at 2.
void addNotesAndPlain(test::AppListMac& mac) {
    mac.desktop->addApplication(runningApp(301, "Notes", "x.notes", std::nullopt, 1));
    mac.catalog->setApplicationIcon(301, SimAppCatalog::gradient(64, 64));
    mac.desktop->addApplication(runningApp(302, "Plain", "x.plain", std::nullopt, 2));
}

TEST(AppListSession, TheListIsAnsweredOnlyInsideTheEncryptedSessionBeforeTheDisplayRecords) {
    AppSession s(onDemand);
    addNotesAndPlain(s.mac);
    s.deck->channel->send(RequestRunningApps{});
    s.deck->channel->send(RequestAppIcons{{"x.notes"}});
    // Settling before pairing makes the host handle both requests while the session is still
    // unencrypted; otherwise they could be read after pairing and be answered.
    s.world.settle();
    ASSERT_TRUE(s.pair());
    // A further second gives an answer that was merely put off the time to show up.
    s.world.advance(1.0);
    // Nothing was answered, and nothing was kept to answer later.
    EXPECT_EQ(s.deck->count(MessageType::runningApps), 0u);
    EXPECT_EQ(s.deck->count(MessageType::appIcons), 0u);

    // The mark is a position in the deck's record of received types, so since(mark) leaves out
    // whatever pairing brought. The geometry count is taken relative for the same reason.
    const size_t mark = s.deck->types.size();
    const size_t geometries = s.deck->count(MessageType::displayGeometry);
    s.deck->channel->send(RequestRunningApps{});
    // The geometry is expected last, so once it is in, the records before it can be compared as a
    // complete sequence.
    ASSERT_TRUE(s.waitForCount(MessageType::displayGeometry, geometries + 1));
    EXPECT_EQ(s.deck->since(mark), (std::vector<MessageType>{MessageType::runningApps, MessageType::displayList,
                                                              MessageType::displayGeometry}));
}

TEST(AppListSession, OnDemandDecksGetHashesOthersGetInlinePNGs) {
    // Each capability gets a session of its own, since the deck states it once, in its Hello.
    for (const uint32_t capabilities : {onDemand, 0u}) {
        SCOPED_TRACE(capabilities);
        AppSession s(capabilities);
        addNotesAndPlain(s.mac);
        ASSERT_TRUE(s.pair());
        s.deck->channel->send(RequestRunningApps{});
        ASSERT_TRUE(s.waitForCount(MessageType::runningApps, 1));
        const auto& apps = s.deck->lists.at(0).apps;
        ASSERT_EQ(apps.size(), 2u);
        EXPECT_EQ(apps[0].name, "Notes");
        // A copy of the list with its hashes set to zero is encoded again to learn the payload
        // size without a hash list. With two applications the on-demand payload must then be 4 * 2
        // = 8 bytes longer, and the inline one exactly as long.
        RunningApps withoutHashes = s.deck->lists[0];
        for (auto& app : withoutHashes.apps) app.iconHash = 0;
        ByteWriter plain;
        withoutHashes.encodePayload(plain);
        const size_t plainSize = plain.data().size();
        if (capabilities == onDemand) {
            EXPECT_FALSE(apps[0].iconPNG);
            EXPECT_FALSE(apps[1].iconPNG);
            EXPECT_GE(apps[0].iconHash, 1u);
            // Zero stands for an application without an icon, which is why the hash of a real icon
            // is checked to be at least 1.
            EXPECT_EQ(apps[1].iconHash, 0u);
            // The hash list: one u32 per entry after the entries.
            EXPECT_EQ(s.deck->payloads[0].size(), plainSize + 4 * apps.size());
        } else {
            ASSERT_TRUE(apps[0].iconPNG);
            EXPECT_FALSE(apps[1].iconPNG);
            EXPECT_EQ(apps[0].iconHash, 0u);
            EXPECT_EQ(apps[1].iconHash, 0u);
            EXPECT_EQ(s.deck->payloads[0].size(), plainSize);
            const auto decoded = test::decodePng(*apps[0].iconPNG);
            ASSERT_TRUE(decoded);
            // The source picture is 64 x 64, so this also shows that icons are scaled to 192 x 192
            // before they are encoded.
            EXPECT_EQ(decoded->width, 192);
            EXPECT_EQ(decoded->height, 192);
        }
    }
}

TEST(AppListSession, EveryRefreshSendsItsOwnListFollowedByTheGeometry) {
    AppSession s(onDemand);
    addNotesAndPlain(s.mac);
    ASSERT_TRUE(s.pair());
    // Records still on their way from pairing must arrive before the mark, or they would be
    // counted among the refreshes.
    s.world.settle();
    const size_t mark = s.deck->types.size();
    const size_t geometries = s.deck->count(MessageType::displayGeometry);
    // The refreshes are asked for at 0, 0.05 and 0.10 s. At 0.14 s not even the first has sent its
    // list, and later all three have: a new request neither replaces nor merges with a waiting
    // one.
    s.apps().refreshRunningAppsSoon();
    s.world.advance(0.05);
    s.apps().refreshRunningAppsSoon();
    s.world.advance(0.05);
    s.apps().refreshRunningAppsSoon();
    s.world.advance(0.04);
    EXPECT_EQ(s.deck->count(MessageType::runningApps), 0u);
    s.world.advance(0.2);
    ASSERT_TRUE(s.waitForCount(MessageType::displayGeometry, geometries + 3));
    // A refresh sends no displayList, unlike the answer to a deck's own request.
    EXPECT_EQ(s.deck->since(mark),
              (std::vector<MessageType>{MessageType::runningApps, MessageType::displayGeometry,
                                        MessageType::runningApps, MessageType::displayGeometry,
                                        MessageType::runningApps, MessageType::displayGeometry}));
}

TEST(AppListSession, IconRequestsAreAnsweredFromTheCacheOrTheRunningAndPinnedApps) {
    AppSession s(onDemand);
    addNotesAndPlain(s.mac);
    s.mac.desktop->addApplication(runningApp(303, "Quits", "x.quits", std::nullopt, 3));
    s.mac.catalog->setApplicationIcon(303, SimAppCatalog::filled(40, 40, 10, 200, 10, 255));
    s.mac.catalog->addBundle("/Applications/Mail.app", "com.apple.mail", SimAppCatalog::filled(64, 64, 0, 0, 255, 255));
    // The tile is made without a bundle identifier, so com.apple.mail can only be matched through
    // the bundle that its URL points to.
    s.mac.setDock(nlohmann::json::array({test::dockTile("Mail", "file:///Applications/Mail.app/")}));
    ASSERT_TRUE(s.pair());

    // Before any list: a running app by identifier, asked for three times.
    s.deck->channel->send(RequestAppIcons{{"x.notes", "x.notes", "", "x.notes"}});
    ASSERT_TRUE(s.waitForCount(MessageType::appIcons, 1));
    // Three mentions of one identifier and an empty one give a single entry, although the log line
    // checked at the end counts all four as requested.
    ASSERT_EQ(s.deck->icons[0].icons.size(), 1u);
    // This reference points into the deck's vector of answers, which may reallocate when the next
    // one arrives, so it must not be used after another request.
    const auto& notes = s.deck->icons[0].icons[0];
    EXPECT_EQ(notes.appID, "x.notes");
    EXPECT_EQ(notes.hash, AppIconHash::of(notes.png));
    const auto decoded = test::decodePng(notes.png);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->width, 192);

    // A pinned app that does not run: found through its tile, then cached
    // under its identifier.
    EXPECT_FALSE(s.apps().list().iconCache().cached("com.apple.mail"));
    s.deck->channel->send(RequestAppIcons{{"com.apple.mail"}});
    ASSERT_TRUE(s.waitForCount(MessageType::appIcons, 2));
    ASSERT_EQ(s.deck->icons[1].icons.size(), 1u);
    EXPECT_EQ(s.apps().list().iconCache().cached("com.apple.mail")->png, s.deck->icons[1].icons[0].png);

    // The list caches every icon; an app that quits afterwards is still answered.
    s.deck->channel->send(RequestRunningApps{});
    // The list has to be complete before the application quits, because building it is what puts
    // the icon of x.quits into the cache.
    ASSERT_TRUE(s.waitForCount(MessageType::runningApps, 1));
    s.mac.desktop->removeApplication(303);
    s.deck->channel->send(RequestAppIcons{{"x.quits", "x.unknown", "x.plain"}});
    ASSERT_TRUE(s.waitForCount(MessageType::appIcons, 3));
    // x.unknown matches no application and x.plain has no icon. Both are left out of the answer
    // instead of being sent as empty entries.
    ASSERT_EQ(s.deck->icons[2].icons.size(), 1u);
    EXPECT_EQ(s.deck->icons[2].icons[0].appID, "x.quits");
    const auto& listed = s.deck->lists[0].apps;
    const auto quits = std::find_if(listed.begin(), listed.end(), [](const auto& a) { return a.name == "Quits"; });
    ASSERT_NE(quits, listed.end());
    // The hash in the answer equals the one in the list, which lets a deck tie an icon to its list
    // entry.
    EXPECT_EQ(s.deck->icons[2].icons[0].hash, quits->iconHash);

    s.world.settle();
    EXPECT_EQ(s.world.logCount("[apps] app icons requested=4 sent=1"), 1u);
    EXPECT_EQ(s.world.logCount("[apps] app icons requested=1 sent=1"), 1u);
    EXPECT_EQ(s.world.logCount("[apps] app icons requested=3 sent=1"), 1u);
}

TEST(AppListSession, DecksWithoutOnDemandIconsGetNoIconAnswers) {
    AppSession s(0);
    addNotesAndPlain(s.mac);
    ASSERT_TRUE(s.pair());
    s.deck->channel->send(RequestAppIcons{{"x.notes"}});
    // The list request goes out after the icon request on the same channel, so its answer shows
    // that the icon request had its turn and was passed over.
    s.deck->channel->send(RequestRunningApps{});
    ASSERT_TRUE(s.waitForCount(MessageType::runningApps, 1));
    s.world.settle();
    EXPECT_EQ(s.deck->count(MessageType::appIcons), 0u);
    // The request is dropped before the point where answers are logged, so there is no line with
    // sent=0 either.
    EXPECT_EQ(s.world.logCount("app icons requested"), 0u);
}

}  // namespace
}  // namespace tavelo
