// Caps lock and the input-source toggle through the keyboard injector, over the
// simulated Mac's input sources.
#include "host/input/InputSourceSwitcher.h"

#include <gtest/gtest.h>

#include "base/runtime/VirtualScheduler.h"
#include "host/input/KeyboardInjector.h"
#include "platform/sim/SimEventPoster.h"
#include "platform/sim/SimInputSources.h"

namespace tavelo {
namespace {

using platform::EventType;
using platform::InputSource;
using platform::KeyboardEvent;

// Builds a keyboard source; the last argument decides between a plain layout and an input mode.
InputSource source(const std::string& id, const std::string& name, std::vector<std::string> languages,
                   bool layout = true) {
    return {id, name, InputSource::keyboardCategory,
            layout ? InputSource::keyboardLayoutType : InputSource::inputModeType, true, true, std::move(languages)};
}

const InputSource abc = source("com.apple.keylayout.ABC", "ABC", {"en"});
const InputSource us = source("com.apple.keylayout.US", "U.S.", {"en"});
const InputSource pinyin = source("com.apple.inputmethod.SCIM.ITABC", "Pinyin - Simplified", {"zh-Hans"}, false);
// Has no languages, so it can be recognised as Chinese only by its identifier or name. Pinyin
// above carries a language tag, and the Japanese source below is an input method that is neither
// English nor Chinese.
const InputSource sogou = source("com.sogou.inputmethod.sogou.pinyin", "Sogou Pinyin", {}, false);
const InputSource kotoeri = source("com.apple.inputmethod.Kotoeri.Japanese", "Hiragana", {"ja"}, false);

constexpr uint16_t kSpace = 0x31, kControlLeft = 0x3B;
// The control flag joined with the bit of the left key, 0x40001.
constexpr uint64_t fCtrlL = 0x40000 | 0x1;

class InputSourceSwitcherTest : public ::testing::Test {
protected:
    // Presses and releases the key on the injector directly, with no router or session involved,
    // then lets queued work finish. Caps lock can be passed instead, as both keys switch the
    // source.
    void toggle(KeyID id = KeyID::inputSourceToggle) {
        injector->handleOnMain(KeyEvent{id, true, {}, 0});
        injector->handleOnMain(KeyEvent{id, false, {}, 0});
        scheduler->runUntilIdle();
    }

    std::shared_ptr<VirtualScheduler> scheduler = VirtualScheduler::create();
    std::shared_ptr<platform::SimEventPoster> tap = std::make_shared<platform::SimEventPoster>();
    std::shared_ptr<platform::SimInputSources> sources = std::make_shared<platform::SimInputSources>();
    // Relies on the members above being initialized first. Of the optional collaborators only the
    // input sources are supplied.
    std::shared_ptr<KeyboardInjector> injector =
        KeyboardInjector::create(tap, scheduler->mainQueue(), scheduler->clock(), {nullptr, sources, nullptr, {}});
};

// Caps lock and the toggle key share one state: each switches from wherever the other left off.
TEST_F(InputSourceSwitcherTest, AbcAndPinyinAlternate) {
    sources->enabled = std::vector<InputSource>{abc, pinyin};
    sources->selectedID = abc.identifier;
    toggle();
    EXPECT_EQ(sources->selectedID, pinyin.identifier);
    EXPECT_TRUE(injector->inputMethodSelected());
    toggle(KeyID::capsLock);
    EXPECT_EQ(sources->selectedID, abc.identifier);
    EXPECT_FALSE(injector->inputMethodSelected());
    toggle();
    EXPECT_EQ(sources->selectedID, pinyin.identifier);
    // The source is selected directly, so the Mac sees no keystroke.
    EXPECT_TRUE(tap->events().empty()) << "nothing is posted";
}

// Pinyin stands before Sogou in the list, so returning to Sogou shows that the user's choice is
// remembered and not the first Chinese match.
TEST_F(InputSourceSwitcherTest, BackToTheChineseSourceTheUserPicked) {
    sources->enabled = std::vector<InputSource>{abc, pinyin, sogou};
    sources->userSelects(*sogou.identifier);
    toggle();
    EXPECT_EQ(sources->selectedID, abc.identifier);
    toggle();
    EXPECT_EQ(sources->selectedID, sogou.identifier);
}

// From a source that is neither English nor Chinese the toggle goes to English. Remembering it
// would make a later toggle return to Japanese as if it were the Chinese source.
TEST_F(InputSourceSwitcherTest, JapaneseGoesToEnglishAndIsNotRemembered) {
    sources->enabled = std::vector<InputSource>{abc, kotoeri, pinyin};
    sources->selectedID = kotoeri.identifier;
    toggle();
    EXPECT_EQ(sources->selectedID, abc.identifier);
    EXPECT_FALSE(injector->inputSourceSwitcher().lastChineseInputSourceID());
}

// When there is nothing to switch to, the shortcut is posted so that the system can act on it.
TEST_F(InputSourceSwitcherTest, WithoutAChineseSourceOrAnySourceControlSpaceIsPosted) {
    // Control wraps the space, and its release carries no flags. Four events in total also means
    // that the toggle's own key-up posts nothing further.
    const std::vector<KeyboardEvent> controlSpace = {
        {EventType::flagsChanged, kControlLeft, true, fCtrlL, 0},
        {EventType::keyDown, kSpace, true, fCtrlL, 0},
        {EventType::keyUp, kSpace, false, fCtrlL, 0},
        {EventType::flagsChanged, kControlLeft, false, 0, 0},
    };
    // An empty list and an absent list are separate cases with the same outcome.
    const struct Case {
        const char* name;
        std::optional<std::vector<InputSource>> enabled;
        std::optional<std::string> selected;
    } cases[] = {
        {"one English layout, no Chinese", std::vector<InputSource>{abc}, abc.identifier},
        {"no source at all (the host on Linux)", std::vector<InputSource>{}, std::nullopt},
        {"no list", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one injector and tap, so events of the previous case must go first.
        tap->clear();
        sources->enabled = c.enabled;
        sources->selectedID = c.selected;
        toggle();
        EXPECT_EQ(tap->keyboardEvents(), controlSpace);
        EXPECT_FALSE(injector->inputMethodSelected());
    }
}

// U.S. is listed first, so the preference and not the list order decides.
TEST_F(InputSourceSwitcherTest, EnglishPrefersAbcOverUS) {
    sources->enabled = std::vector<InputSource>{us, abc, pinyin};
    sources->selectedID = pinyin.identifier;
    toggle();
    EXPECT_EQ(sources->selectedID, abc.identifier);
    // With ABC absent, U.S. is good enough.
    EXPECT_EQ(InputSourceSwitcher::preferredEnglishInputSource({us, pinyin}), us);
}

// Switching happens on the press. Reacting to the release as well would switch twice per keystroke
// and end where it began.
TEST_F(InputSourceSwitcherTest, ACapsLockKeyUpDoesNothing) {
    sources->enabled = std::vector<InputSource>{abc, pinyin};
    sources->selectedID = abc.identifier;
    injector->handleOnMain(KeyEvent{KeyID::capsLock, false, {}, 0});
    scheduler->runUntilIdle();
    EXPECT_EQ(sources->selectedID, abc.identifier);
    // The record of selections rules out a switch away and back, which the selected id alone would
    // not reveal.
    EXPECT_TRUE(sources->selections.empty());
    EXPECT_TRUE(tap->events().empty());
}

// A Chinese source exists but cannot be selected. This differs from having none: the shortcut is
// not posted, and the failed target is not remembered.
TEST_F(InputSourceSwitcherTest, AFailedChineseSelectionChangesNothingAndPostsNothing) {
    sources->enabled = std::vector<InputSource>{abc, pinyin};
    sources->selectedID = abc.identifier;
    sources->selectionsFail = true;
    toggle();
    EXPECT_EQ(sources->selectedID, abc.identifier);
    EXPECT_FALSE(injector->inputSourceSwitcher().lastChineseInputSourceID());
    EXPECT_TRUE(tap->events().empty());
}

// Entries without languages or a name must be recognised by their identifier alone. Korean has to
// fail both tests, so "not English" must never be taken to mean Chinese.
TEST(InputSourceClassification, EnglishAndChineseMarkers) {
    const struct Case {
        InputSource source;
        bool english;
        bool chinese;
    } cases[] = {
        {abc, true, false},
        {source("x.keyboardlayout.abc.extended", "", {}), true, false},
        {pinyin, false, true},
        {source("im.rime.inputmethod.Squirrel", "Squirrel", {}, false), false, true},
        {source("com.tencent.inputmethod.wetype", "", {}, false), false, true},
        {source("com.apple.inputmethod.Korean", "2-Set Korean", {"ko"}, false), false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(InputSourceSwitcher::isEnglish(c.source), c.english) << *c.source.identifier;
        EXPECT_EQ(InputSourceSwitcher::isChinese(c.source), c.chinese) << *c.source.identifier;
    }
}

}  // namespace
}  // namespace tavelo
