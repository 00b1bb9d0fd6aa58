// The Display Scale submenu over the simulated Mac's display-panel manager and
// display modes: which options show, their labels, and choosing one.
#include "host/shell/DisplayScaleMenuController.h"

#include <gtest/gtest.h>

#include "platform/sim/SimDisplayPanel.h"
#include "platform/sim/SimDisplaySystem.h"

namespace tavelo::host {
namespace {

using platform::DisplayMode;
using platform::PanelMode;
using Option = DisplayScaleSwitcher::Option;

// The fallback finds a display's default by this flag, so a mode list without it yields no
// fallback options.
constexpr uint32_t flag = DisplayMode::defaultFlag;

// A HiDPI mode of w x h points (backed by twice the pixels).
DisplayMode hidpi(int w, int h, int32_t id, uint32_t flags = 0, double hz = 60) { return {w, h, 2 * w, 2 * h, id, hz, flags}; }

PanelMode panelMode(int64_t w, int64_t h, int64_t number, bool hiDPI, bool isDefault = false) {
    PanelMode m;
    m.width = w;
    m.height = h;
    m.modeNumber = number;
    m.isHiDPI = hiDPI;
    m.isDefaultMode = isDefault;
    return m;
}

// One simulated display whose parts are shared: the switcher reads the same panel and display
// system that a test sets up and inspects. Until a test calls setDisplay on the panel, the options
// come from the fallback over the display's own modes.
struct Rig {
    std::shared_ptr<platform::SimDisplaySystem> displays = platform::SimDisplaySystem::create();
    std::shared_ptr<platform::SimDisplayPanel> panel = std::make_shared<platform::SimDisplayPanel>();
    std::shared_ptr<platform::SimBeeper> beeper = std::make_shared<platform::SimBeeper>();
    std::shared_ptr<DisplayScaleSwitcher> switcher = std::make_shared<DisplayScaleSwitcher>(panel, displays);

    // Display 1 with these modes, the first current.
    explicit Rig(std::vector<DisplayMode> modes) {
        platform::SimDisplaySystem::Display d;
        d.id = 1;
        // The first mode is copied here before the next line moves the list away; the other order
        // would read a moved-from vector.
        d.current = modes.empty() ? DisplayMode{} : modes.front();
        d.modes = std::move(modes);
        displays->addDisplay(d);
    }
    // Each call builds a new controller, but over the same switcher and beeper, so beeps and mode
    // changes add up across menus.
    std::shared_ptr<DisplayScaleMenuController> menu(bool chinese = false) {
        return std::make_shared<DisplayScaleMenuController>(switcher, beeper, chinese);
    }
    std::vector<std::string> titles(bool chinese = false) {
        std::vector<std::string> list;
        for (const auto& item : menu(chinese)->populate(1).items) list.push_back(item.title);
        return list;
    }
};

// A 1440 x 900 HiDPI default with narrower modes of the same ratio.
std::vector<DisplayMode> laptopModes() {
    // Mode 10 is both the default and, being first, the current one. The last entry has the
    // default's size but is not HiDPI. The fallback over this list gives two options, 1440 and
    // 1024.
    return {hidpi(1440, 900, 10, flag), hidpi(1680, 1050, 11), hidpi(1280, 800, 12), hidpi(1024, 640, 13),
            {1440, 900, 1440, 900, 14, 60, 0}};
}

TEST(DisplayScaleSwitcher, TheSystemListIsUsedOnlyWhenItIsUsable) {
    struct Case {
        const char* name;
        std::vector<PanelMode> panel;
        std::optional<int64_t> defaultNumber;
        size_t expectedCount;
        int firstWidth;
    };
    std::vector<PanelMode> twelve;
    // Widths run from 1000 to 1440 in steps of 40, all 1.6 to 1, with the default at i = 3 (1120 x
    // 700). The first eight therefore still hold the default and end at 1280.
    for (int i = 0; i < 12; ++i) twelve.push_back(panelMode(1000 + 40 * i, 625 + 25 * i, 100 + i, true, i == 3));
    // The width is optional in a panel mode. Clearing it on one entry must discard the whole list,
    // even though the 1280 entry beside it is complete.
    PanelMode noWidth = panelMode(1440, 900, 10, true, true);
    noWidth.width.reset();
    std::vector<PanelMode> eight(twelve.begin(), twelve.begin() + 8);
    // The rows that expect the fallback are told by its result for laptopModes: two options, the
    // widest 1440. In the row told by number, no entry is marked as the default; the 10 given
    // beside the list names it instead.
    const Case cases[] = {
        {"a usable list, widest first", {panelMode(1280, 800, 12, true), panelMode(1440, 900, 10, true, true),
                                         panelMode(1680, 1050, 11, true)}, std::nullopt, 3, 1680},
        {"a mode without a width: the fallback", {noWidth, panelMode(1280, 800, 12, true)}, std::nullopt, 2, 1440},
        {"twelve with a HiDPI default: the fallback", twelve, std::nullopt, 2, 1440},
        {"eight with a HiDPI default", eight, std::nullopt, 8, 1280},
        {"the default told by number", {panelMode(1280, 800, 12, true), panelMode(1440, 900, 10, true)}, 10, 2, 1440},
        {"no default at all: the fallback", {panelMode(1280, 800, 12, true), panelMode(1680, 1050, 11, true)},
         std::nullopt, 2, 1440},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(laptopModes());
        rig.panel->setDisplay(1, {c.panel, c.defaultNumber});
        const auto options = rig.switcher->options(1);
        // Stops the test on a wrong count, so front() below is not reached with an empty list.
        ASSERT_EQ(options.size(), c.expectedCount);
        EXPECT_EQ(options.front().width, c.firstWidth);
    }
    // Duplicates merge into one option, the default's mode number kept.
    Rig rig(laptopModes());
    rig.panel->setDisplay(1, {{panelMode(1440, 900, 20, true), panelMode(1440, 900, 10, true, true),
                               panelMode(1440, 900, 30, false)},
                              std::nullopt});
    // The two HiDPI entries become one with number 10, although 20 came first, because 10 is the
    // default's. Number 30 has the same size but is not HiDPI, so it stays an option of its own.
    EXPECT_EQ(rig.switcher->systemOptions(1),
              (std::vector<Option>{{1440, 900, true, 10, true, false}, {1440, 900, false, 30, false, false}}));
}

TEST(DisplayScaleSwitcher, TheFallbackAddsTheWidthClosestToThreeQuartersOfTheDefault) {
    struct Case {
        const char* name;
        std::vector<DisplayMode> modes;
        std::vector<Option> expected;
    };
    // The target is 0.78 of the default's width. For 2560 that is 1996.8, so 2048 (51.2 away)
    // beats 1920 (76.8 away), where an exact 0.75 would pick 1920. Of the two 2048 modes the 60 Hz
    // one is taken, as the default runs at 60 Hz. In the second row 1600 x 1200 is 4:3 against
    // 16:9, and 700 x 394, though nearly 16:9, is not offered either. In the last row the current
    // mode does not stand in for a missing default.
    const Case cases[] = {
        {"2560 default with 1600, 1920 and 2048",
         {hidpi(2560, 1600, 1, flag), hidpi(1600, 1000, 2), hidpi(1920, 1200, 3), hidpi(2048, 1280, 4),
          hidpi(2048, 1280, 5, 0, 30)},
         {{2560, 1600, true, 1, true, false}, {2048, 1280, true, 4, false, false}}},
        {"no narrower mode of the same shape",
         {hidpi(1920, 1080, 1, flag), hidpi(1600, 1200, 2), hidpi(700, 394, 3)},
         {{1920, 1080, true, 1, true, false}}},
        {"a HiDPI default is preferred, closest refresh",
         {{1920, 1200, 1920, 1200, 1, 60, flag}, hidpi(1920, 1200, 2, flag, 30), hidpi(1920, 1200, 3, flag, 60)},
         {{1920, 1200, true, 3, true, false}}},
        {"no default-flagged mode", {hidpi(1920, 1200, 1)}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(c.modes);
        EXPECT_EQ(rig.switcher->fallbackOptions(1), c.expected);
    }
}

TEST(DisplayScaleMenu, LabelsTheOptionsNarrowestFirstAndChecksTheCurrentOne) {
    Rig rig(laptopModes());
    rig.panel->setDisplay(1, {{panelMode(1024, 640, 13, true), panelMode(1280, 800, 12, true),
                               panelMode(1440, 900, 10, true, true), panelMode(1680, 1050, 11, true)},
                              std::nullopt});
    // The switcher lists options widest first, so the menu has to turn the order round.
    const auto menu = rig.menu()->populate(1);
    std::vector<std::string> titles;
    std::vector<bool> checked;
    for (const auto& item : menu.items) {
        titles.push_back(item.title);
        checked.push_back(item.checked);
        EXPECT_TRUE(item.handler);
    }
    // The larger-text option is the narrowest qualifying one (at least 1024 x 640).
    EXPECT_EQ(titles, (std::vector<std::string>{"Larger Text \u00B7 1024 \u00D7 640", "1280 \u00D7 800",
                                                "Default \u00B7 1440 \u00D7 900", "More Space \u00B7 1680 \u00D7 1050"}));
    // The check follows the display's current mode, 1440 x 900, which is third when counted from
    // the narrowest.
    EXPECT_EQ(checked, (std::vector<bool>{false, false, true, false}));
    // Only the words change with the language; the sizes, separators and order stay, and 1280 has
    // no word in either.
    EXPECT_EQ(rig.titles(true), (std::vector<std::string>{"更大文字 \u00B7 1024 \u00D7 640", "1280 \u00D7 800",
                                                          "默认 \u00B7 1440 \u00D7 900", "更多空间 \u00B7 1680 \u00D7 1050"}));

    // The fallback of a display without narrower modes: one "Default" item.
    Rig single({hidpi(1920, 1080, 1, flag)});
    EXPECT_EQ(single.titles(), (std::vector<std::string>{"Default \u00B7 1920 \u00D7 1080"}));
}

TEST(DisplayScaleMenu, WithoutOptionsOneDimmedLine) {
    for (const bool chinese : {false, true}) {
        // No panel list is set and the only mode lacks the default flag, so both sources of
        // options come up empty.
        Rig rig({hidpi(1920, 1080, 1)});
        const auto menu = rig.menu(chinese)->populate(1);
        ASSERT_EQ(menu.items.size(), 1u);
        EXPECT_EQ(menu.items[0].title,
                  chinese ? "此显示器没有可选的缩放分辨率" : "No scaled resolutions for this display");
        EXPECT_FALSE(menu.items[0].enabled);
        EXPECT_FALSE(menu.items[0].handler);
    }
}

TEST(DisplayScaleMenu, ChoosingSetsTheModeForGoodOrBeeps) {
    // With no panel list the menu shows the fallback. The target is 0.78 x 1440 = 1123.2; 1024 is
    // 99.2 away and 1280 is 156.8 away, so 1024 joins the default.
    Rig rig(laptopModes());
    auto menu = rig.menu();
    const auto items = menu->populate(1).items;
    ASSERT_EQ(items.size(), 2u);  // Larger Text 1024 (closest to 0.78 x 1440), Default 1440

    // Choosing what is already active succeeds silently: no configuration is made and nothing
    // beeps.
    items[1].handler();  // the active option
    EXPECT_TRUE(rig.displays->configurations().empty());
    EXPECT_EQ(rig.beeper->beeps(), 0);

    items[0].handler();
    ASSERT_EQ(rig.displays->configurations().size(), 1u);
    EXPECT_EQ(rig.displays->configurations()[0].scope, platform::ConfigureScope::permanently);
    // 13 is the id laptopModes gives 1024 x 640.
    EXPECT_EQ(rig.displays->activeMode(1)->ioModeID, 13);

    // The mode has vanished since the menu was built.
    rig.menu()->chooseOption(1, Option{1152, 720, true, 99, false, false});
    EXPECT_EQ(rig.beeper->beeps(), 1);
    // The system refuses the change.
    rig.displays->failNextConfiguration(1001);
    // The 1440 item was active when the menu was built, but mode 13 is now, so this press is a
    // real change. It reaches the system, is refused, beeps a second time and leaves mode 13 in
    // place.
    items[1].handler();
    EXPECT_EQ(rig.beeper->beeps(), 2);
    EXPECT_EQ(rig.displays->activeMode(1)->ioModeID, 13);
}

}  // namespace
}  // namespace tavelo::host
