/*
 * Checks the text form of the status menu, where keys take the place of the mouse.
 * StatusMenuScreen asks a builder for the menu at each opening, lines() gives the level now shown,
 * and press() opens a submenu, goes back, or passes the chosen row to a callback. A live submenu
 * has an owner that is told of its opening and closing and supplies its current rows. The tests
 * follow both kinds of submenu from opening to every way of leaving them.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "host/shell/StatusMenuScreen.h"

namespace tavelo::host {
namespace {

// Grants both permissions so that no warning rows appear, which puts Sleep & Lock on the fifth
// line and makes it the first row with a key.
StatusMenu sampleMenu(SleepPreventionMode mode) {
    StatusMenuInputs inputs;
    auto state = std::make_shared<HostPublishedState>();
    state->pin = "135790";
    state->statusText = "Ready";
    state->screenRecordingGranted = true;
    state->accessibilityGranted = true;
    state->sleepPreventionMode = mode;
    inputs.state = state;
    inputs.display = {1, std::nullopt, 1920, 1080};
    inputs.update.versionLabel = "1.4 (212) \u00B7 Stable";
    return buildStatusMenu(inputs);
}

TEST(StatusMenuScreen, KeysOpenSubmenusRunRowsAndEscapeBacksOut) {
    int builds = 0;
    std::vector<std::string> chosen;
    // Both callbacks refer to locals of this test, which is why those are declared before the
    // screen. The second records the represented object, or the title for rows without one.
    StatusMenuScreen screen(
        [&] {
            ++builds;
            return sampleMenu(SleepPreventionMode::systemDefault);
        },
        [&](const StatusMenuItem& item) { chosen.push_back(item.representedObject.value_or(item.title)); });
    screen.open();
    const auto top = screen.lines();
    ASSERT_GE(top.size(), 5u);
    EXPECT_EQ(top[0], "    Waiting for iPad");
    EXPECT_EQ(top[2], "    Ready");
    // Keys count only rows that can be used, so the fifth line gets "1"; the disabled lines and
    // the separator above it take no number.
    EXPECT_EQ(top[4], "1   Sleep & Lock \u25B8");

    EXPECT_TRUE(screen.press('1'));
    EXPECT_EQ(screen.lines(), (std::vector<std::string>{"1   Prevent Computer Sleep", "2   Prevent Automatic Lock",
                                                        "3 \u2713 Follow System Settings"}));
    EXPECT_TRUE(screen.press(StatusMenuScreen::escapeKey));
    EXPECT_EQ(screen.lines(), top);
    EXPECT_TRUE(screen.press('1'));
    EXPECT_TRUE(screen.press('2'));
    // Choosing a row closes the whole menu, not just the submenu it stood in.
    EXPECT_FALSE(screen.isOpen());
    EXPECT_EQ(chosen, (std::vector<std::string>{"preventLock"}));

    // Each opening rebuilds; a key without a row does nothing.
    screen.open();
    EXPECT_EQ(builds, 2);
    // False means the key was not used. The menu stays open, as the next Escape still has
    // something to close.
    EXPECT_FALSE(screen.press('z'));
    EXPECT_TRUE(screen.press(StatusMenuScreen::escapeKey));
    EXPECT_FALSE(screen.isOpen());
}

// The owner of a live submenu, whose rows change while it is open.
class FollowedSubmenu final : public LiveSubmenu {
public:
    void submenuWillOpen() override { events.push_back("open"); }
    void submenuDidClose() override { events.push_back("close"); }
    // Builds new rows from the current level on every call, so a caller that keeps an old result
    // keeps old titles.
    std::shared_ptr<const StatusMenu> shownSubmenu() const override {
        StatusMenu menu;
        StatusMenuItem row;
        row.title = "Level " + std::to_string(level);
        // Reads the level when the row is chosen, not when it was built. It captures this, so the
        // owner must outlive the menus it hands out.
        row.handler = [this] { events.push_back("chosen at level " + std::to_string(level)); };
        menu.items.push_back(row);
        return std::make_shared<const StatusMenu>(std::move(menu));
    }
    int level = 0;
    // Mutable because shownSubmenu() is const and the handler made there still has to add to the
    // log.
    mutable std::vector<std::string> events;
};

TEST(StatusMenuScreen, ALiveSubmenuIsFollowedFromItsOpeningToItsClosing) {
    struct Case {
        const char* name;
        // Takes the unique_ptr itself and not the screen, so that one case can destroy the screen.
        std::function<void(std::unique_ptr<StatusMenuScreen>&)> leave;
        std::vector<std::string> events;
    };
    // Every way out must report exactly one close. When a row is chosen the close comes first, so
    // the handler runs with the submenu already gone.
    const Case cases[] = {
        {"escape", [](auto& s) { s->press(StatusMenuScreen::escapeKey); }, {"open", "close"}},
        {"a row of it chosen", [](auto& s) { s->press('1'); }, {"open", "close", "chosen at level 2"}},
        {"the menu reopened", [](auto& s) { s->open(); }, {"open", "close"}},
        {"the screen gone", [](auto& s) { s.reset(); }, {"open", "close"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto owner = std::make_shared<FollowedSubmenu>();
        auto screen = std::make_unique<StatusMenuScreen>(
            [&] {
                StatusMenu top;
                StatusMenuItem plain;
                plain.title = "Plain";
                plain.submenu = std::make_shared<const StatusMenu>();
                top.items.push_back(plain);
                StatusMenuItem live;
                live.title = "Live";
                // The rows as they are at building time; the next line names the owner that is
                // asked for them once the submenu is open.
                live.submenu = owner->shownSubmenu();
                live.liveSubmenu = owner;
                top.items.push_back(live);
                return top;
            },
            [](const StatusMenuItem& item) {
                if (item.handler) item.handler();
            });
        screen->open();
        ASSERT_TRUE(screen->press('1'));
        ASSERT_TRUE(screen->press(StatusMenuScreen::escapeKey));
        EXPECT_TRUE(owner->events.empty()) << "a plain submenu tells nobody";
        ASSERT_TRUE(screen->press('2'));
        EXPECT_EQ(screen->lines(), (std::vector<std::string>{"1   Level 0"}));
        // The screen is not told of the change; lines() has to ask the owner again to show it.
        owner->level = 2;
        EXPECT_EQ(screen->lines(), (std::vector<std::string>{"1   Level 2"})) << "the owner's rows as they are now";
        c.leave(screen);
        EXPECT_EQ(owner->events, c.events);
    }
}

}  // namespace
}  // namespace tavelo::host
