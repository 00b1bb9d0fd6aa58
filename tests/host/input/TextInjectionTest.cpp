// Typing and pasting of deck texts through the keyboard injector on the
// simulated Mac, on the virtual clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "base/runtime/VirtualScheduler.h"
#include "host/input/KeyboardInjector.h"
#include "platform/sim/SimClipboard.h"
#include "platform/sim/SimEventPoster.h"
#include "platform/sim/SimInputSources.h"

namespace tavelo {
namespace {

using platform::EventType;
using platform::KeyboardEvent;
using platform::PasteboardItem;
using platform::UnicodeKeyEvent;

constexpr uint16_t kReturn = 0x24, kShiftLeft = 0x38, kCommandLeft = 0x37, kV = 0x09;
constexpr uint64_t fShiftL = 0x20000 | 0x2, fCmdL = 0x100000 | 0x8;

std::vector<uint8_t> bytes(const std::string& text) { return {text.begin(), text.end()}; }

PasteboardItem textItem(const std::string& text) { return {{platform::PasteboardType::string, bytes(text)}}; }

KeyEvent key(KeyID id, bool down, KeyModifiers modifiers = {}) { return KeyEvent{id, down, modifiers, 0}; }

const std::vector<KeyboardEvent> commandV = {
    {EventType::flagsChanged, kCommandLeft, true, fCmdL, 0},
    {EventType::keyDown, kV, true, fCmdL, 0},
    {EventType::keyUp, kV, false, fCmdL, 0},
    {EventType::flagsChanged, kCommandLeft, false, 0, 0},
};

class TextInjectionTest : public ::testing::Test {
protected:
    std::shared_ptr<KeyboardInjector> make() {
        return KeyboardInjector::create(tap, scheduler->mainQueue(), scheduler->clock(),
                                        {pasteboard, sources, frontmost, pasteFallbackApps});
    }
    std::string pasteboardText() {
        const auto items = pasteboard->items();
        if (items.empty()) return "<empty>";
        auto it = items.front().find(platform::PasteboardType::string);
        return it == items.front().end() ? "<no text>" : std::string(it->second.begin(), it->second.end());
    }

    std::shared_ptr<VirtualScheduler> scheduler = VirtualScheduler::create();
    std::shared_ptr<platform::SimEventPoster> tap = std::make_shared<platform::SimEventPoster>();
    std::shared_ptr<platform::SimClipboard> pasteboard = std::make_shared<platform::SimClipboard>();
    std::shared_ptr<platform::SimInputSources> sources = std::make_shared<platform::SimInputSources>();
    std::shared_ptr<platform::SimFrontmostApplication> frontmost = std::make_shared<platform::SimFrontmostApplication>();
    std::set<std::string> pasteFallbackApps;
};

TEST_F(TextInjectionTest, TypingPostsOneUnicodeKeyPairPerRun) {
    auto injector = make();
    injector->typeText("abc");
    EXPECT_EQ(tap->events(), (std::vector<platform::SimEventPoster::Event>{UnicodeKeyEvent{u"abc", true},
                                                                         UnicodeKeyEvent{u"abc", false}}));
    tap->clear();
    injector->typeText(std::string(45, 'q'));
    const auto runs = tap->unicodeKeyEvents();
    ASSERT_EQ(runs.size(), 6u);
    EXPECT_EQ(runs[0].units.size(), 20u);
    EXPECT_EQ(runs[2].units.size(), 20u);
    EXPECT_EQ(runs[4].units.size(), 5u);
}

TEST_F(TextInjectionTest, ReturnWhileShiftIsHeldGoesWithoutFlagsAndShiftStaysHeld) {
    auto injector = make();
    injector->handle(key(KeyID::shiftLeft, true));
    tap->clear();
    injector->typeText("a\nb");
    EXPECT_EQ(tap->events(), (std::vector<platform::SimEventPoster::Event>{
                                 UnicodeKeyEvent{u"a", true}, UnicodeKeyEvent{u"a", false},
                                 KeyboardEvent{EventType::keyDown, kReturn, true, 0, 0},
                                 KeyboardEvent{EventType::keyUp, kReturn, false, 0, 0},
                                 UnicodeKeyEvent{u"b", true}, UnicodeKeyEvent{u"b", false}}));
    tap->clear();
    injector->handle(key(KeyID::a, true));
    EXPECT_EQ(tap->keyboardEvents().front(), (KeyboardEvent{EventType::keyDown, 0x00, true, fShiftL, 0}))
        << "Shift is still held";
    (void)kShiftLeft;
}

TEST_F(TextInjectionTest, RouteFollowsTheInputMethodAndTheFallbackList) {
    pasteFallbackApps = {"com.example.terminal"};
    sources->enabled = std::vector<platform::InputSource>{
        {"com.apple.keylayout.ABC", "ABC", platform::InputSource::keyboardCategory,
         platform::InputSource::keyboardLayoutType, true, true, {"en"}},
        {"com.apple.inputmethod.SCIM.ITABC", "Pinyin - Simplified", platform::InputSource::keyboardCategory,
         platform::InputSource::inputModeType, true, true, {"zh-Hans"}}};
    sources->selectedID = "com.apple.keylayout.ABC";
    auto injector = make();
    EXPECT_EQ(injector->textRoute("a"), TextInjectionRoute::type);
    sources->userSelects("com.apple.inputmethod.SCIM.ITABC");
    EXPECT_EQ(injector->textRoute("a"), TextInjectionRoute::type) << "the change arrives through the main queue";
    scheduler->runUntilIdle();
    EXPECT_EQ(injector->textRoute("a"), TextInjectionRoute::paste) << "an input method pastes even \"a\"";
    sources->userSelects("com.apple.keylayout.ABC");
    scheduler->runUntilIdle();

    frontmost->set("com.example.terminal");
    EXPECT_EQ(injector->textRoute("a"), TextInjectionRoute::paste);
    frontmost->set("com.example.editor");
    EXPECT_EQ(injector->textRoute("a"), TextInjectionRoute::type);
    EXPECT_EQ(injector->textRoute("a\nb"), TextInjectionRoute::paste);
}

TEST_F(TextInjectionTest, TwoPastesApartBringBackTheUsersItemsOfSeveralTypes) {
    const std::vector<PasteboardItem> users = {
        {{platform::PasteboardType::string, bytes("mine")}, {platform::PasteboardType::png, {1, 2, 3}}},
        {{"com.example.custom", {9}}}};
    pasteboard->setByUser(users);
    auto injector = make();
    injector->pasteText("first\n");
    EXPECT_EQ(pasteboardText(), "first\n");
    EXPECT_EQ(tap->keyboardEvents(), commandV);
    scheduler->advance(0.2);
    injector->pasteText("second\n");
    EXPECT_EQ(pasteboardText(), "second\n");
    scheduler->advance(0.35);  // the first paste's timer: a newer paste owns the restore
    EXPECT_EQ(pasteboardText(), "second\n");
    scheduler->advance(0.2);
    EXPECT_EQ(pasteboard->items(), users);
}

TEST_F(TextInjectionTest, TheHostsWriteIsMarkedTransient) {
    auto injector = make();
    int checked = 0;
    pasteboard->onWrite = [&] {
        if (checked++ > 0) return;
        const auto items = pasteboard->items();
        ASSERT_EQ(items.size(), 1u);
        for (const char* type : KeyboardInjector::transientPasteboardTypes) EXPECT_TRUE(items[0].contains(type)) << type;
    };
    injector->pasteText("x\n");
    EXPECT_EQ(checked, 1);
}

TEST_F(TextInjectionTest, AnEmptyPasteboardIsEmptyAgainAfterHalfASecond) {
    auto injector = make();
    injector->pasteText("line\n");
    scheduler->advance(0.49);
    EXPECT_EQ(pasteboardText(), "line\n");
    scheduler->advance(0.02);
    EXPECT_TRUE(pasteboard->items().empty());
}

TEST_F(TextInjectionTest, AUserWriteWithinHalfASecondIsKept) {
    pasteboard->setByUser({textItem("before")});
    auto injector = make();
    injector->pasteText("pasted\n");
    scheduler->advance(0.3);
    pasteboard->setByUser({textItem("copied meanwhile")});
    scheduler->advance(0.5);
    EXPECT_EQ(pasteboardText(), "copied meanwhile");
}

TEST_F(TextInjectionTest, ARefusedWriteOrAHeldVTypesTheTextAndRestoresAtOnce) {
    const struct Case {
        const char* name;
        bool refuse;
        bool holdV;
        bool unreadable;
    } cases[] = {{"refused write", true, false, false},
                 {"v held by the deck", false, true, false},
                 {"no snapshot of the user's content", false, false, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tap->clear();
        pasteboard = std::make_shared<platform::SimClipboard>();
        pasteboard->unreadable = c.unreadable;
        pasteboard->setByUser({textItem("user's")});
        auto injector = make();
        if (c.holdV) injector->handle(key(KeyID::v, true));
        tap->clear();
        // Asked to paste and nothing else, it types nothing and says the text must be typed.
        pasteboard->refuseNext = c.refuse ? 1 : 0;
        std::optional<KeyboardInjector::PasteOutcome> outcome;
        injector->tryPasteText("typed\n", [&](KeyboardInjector::PasteOutcome o) { outcome = o; });
        EXPECT_EQ(outcome, KeyboardInjector::PasteOutcome::typeInstead);
        EXPECT_TRUE(tap->unicodeKeyEvents().empty());
        EXPECT_EQ(pasteboardText(), "user's");
        tap->clear();
        pasteboard->refuseNext = c.refuse ? 1 : 0;
        injector->pasteText("typed\n");
        const auto typed = tap->unicodeKeyEvents();
        ASSERT_EQ(typed.size(), 2u);
        EXPECT_EQ(typed[0], (UnicodeKeyEvent{u"typed", true}));
        for (const auto& event : tap->keyboardEvents()) EXPECT_NE(event.keyCode, kV) << "no Command+V";
        EXPECT_EQ(pasteboardText(), "user's") << "the user's content is back at once";
        pasteboard->setByUser({textItem("later")});
        scheduler->advance(1.0);
        EXPECT_EQ(pasteboardText(), "later") << "no restore is left pending";
    }
}

// A pasteboard that tells when applications read it gets the user's content
// back once the paste has been read, however long the application takes,
// and at the latest at the limit; reads from before the paste do not count.
// A later paste waits behind one not yet read (or its limit), so every text
// is pasted, in order, each with its own wait.
TEST_F(TextInjectionTest, WhereReadsAreToldEachPasteWaitsForItsReadAndTheNextWaitsBehindIt) {
    const struct Case {
        const char* name;
        std::vector<double> pastesAt;  // seconds after the start
        std::vector<double> readsAt;
        double restoredBy;  // the user's content is back for good by then, not a check earlier
    } cases[] = {
        {"read after 3 s", {0}, {3.0}, 3.0},
        {"never read", {0}, {}, KeyboardInjector::pasteReadLimitSeconds},
        {"two pastes, the second read late", {0, 0.2}, {1.0, 6.0}, 6.0},
        {"two pastes, one read", {0, 0.2}, {1.0}, 1.0 + KeyboardInjector::pasteReadLimitSeconds},
        {"two pastes, the first never read", {0, 0.2}, {}, 2 * KeyboardInjector::pasteReadLimitSeconds},
    };
    const double step = KeyboardInjector::pasteReadCheckSeconds;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        scheduler = VirtualScheduler::create();
        pasteboard = std::make_shared<platform::SimClipboard>();
        pasteboard->setByUser({textItem("user's")});
        pasteboard->reads = 5;  // reads of earlier pastes
        auto injector = make();
        std::vector<std::pair<double, bool>> events;  // (time, is a paste)
        for (double t : c.pastesAt) events.push_back({t, true});
        for (double t : c.readsAt) events.push_back({t, false});
        std::sort(events.begin(), events.end());
        double now = 0;
        int pasted = 0;
        for (const auto& [at, paste] : events) {
            scheduler->advance(at - now);
            now = at;
            if (paste) {
                injector->pasteText("pasted " + std::to_string(++pasted) + "\n");
            } else {
                *pasteboard->reads += 1;
            }
        }
        scheduler->advance(c.restoredBy - now - step * 1.5);
        const int count = static_cast<int>(c.pastesAt.size());
        EXPECT_EQ(pasteboardText(), "pasted " + std::to_string(count) + "\n") << "not before it was read";
        EXPECT_EQ(pasteboard->endedPastes, count - 1) << "each earlier paste ended before the next was written";
        scheduler->advance(step * 3);
        EXPECT_EQ(pasteboardText(), "user's");
        EXPECT_EQ(pasteboard->endedPastes, count);
    }
}

// The text of a later paste is not written while an earlier one is unread:
// the application reads the first text, then the second.
TEST_F(TextInjectionTest, ALaterPasteNeverReplacesAnUnreadOne) {
    pasteboard->setByUser({textItem("user's")});
    pasteboard->reads = 0;
    auto injector = make();
    injector->pasteText("A\n");
    injector->pasteText("B\n");
    scheduler->advance(1.0);
    EXPECT_EQ(pasteboardText(), "A\n") << "the first text is still there to read";
    *pasteboard->reads += 1;
    scheduler->advance(KeyboardInjector::pasteReadCheckSeconds * 2);
    EXPECT_EQ(pasteboardText(), "B\n");
    EXPECT_EQ(injector->workAfterPasteMayGo(), false) << "the second waits for its own read";
    *pasteboard->reads += 1;
    scheduler->advance(KeyboardInjector::pasteReadCheckSeconds * 2);
    EXPECT_EQ(pasteboardText(), "user's");
    EXPECT_EQ(tap->unicodeKeyEvents().size(), 0u) << "nothing typed";
}

// An application that shows it handled the paste keys without reading the
// text (as a client answering a ping sent after them) lets the work held
// behind the paste go on, but a paste among that work still waits for the
// unread text: it never replaces it, and the read settles the first paste
// alone.
TEST_F(TextInjectionTest, KeysHandledLetTheWorkGoOnButTheNextPasteWaitsForTheRead) {
    pasteboard->setByUser({textItem("user's")});
    pasteboard->reads = 0;
    auto injector = make();
    injector->pasteText("A\n");
    EXPECT_EQ(injector->workAfterPasteMayGo(), false);
    pasteboard->keysHandledUnread = 1;
    EXPECT_EQ(injector->workAfterPasteMayGo(), true) << "the keys after the paste go on";
    injector->pasteText("B\n");
    scheduler->advance(5.0);
    EXPECT_EQ(pasteboardText(), "A\n") << "the unread text is still there";
    *pasteboard->reads += 1;
    scheduler->advance(KeyboardInjector::pasteReadCheckSeconds * 2);
    EXPECT_EQ(pasteboardText(), "B\n") << "the second text, once the first was read";
    EXPECT_EQ(injector->workAfterPasteMayGo(), false) << "waiting for its own read";
    *pasteboard->reads += 1;
    scheduler->advance(KeyboardInjector::pasteReadCheckSeconds * 2);
    EXPECT_EQ(pasteboardText(), "user's");
}

// Keyboard work after a paste waits on this: whether every text pasted since
// the user's content was last put back has been read. Where the pasteboard
// cannot tell, nothing can be said.
TEST_F(TextInjectionTest, APasteIsTakenOnceItsTextWasReadOrTheLimitPassed) {
    EXPECT_EQ(make()->workAfterPasteMayGo(), std::nullopt);
    pasteboard->reads = 5;  // reads of earlier pastes
    auto injector = make();
    EXPECT_EQ(injector->workAfterPasteMayGo(), true) << "no paste waits";
    injector->pasteText("a\n");
    EXPECT_EQ(injector->workAfterPasteMayGo(), false);
    *pasteboard->reads += 1;
    EXPECT_EQ(injector->workAfterPasteMayGo(), true);
    injector->pasteText("b\n");
    scheduler->advance(KeyboardInjector::pasteReadCheckSeconds * 2);
    EXPECT_EQ(injector->workAfterPasteMayGo(), false) << "the next paste waits for its own read";
    *pasteboard->reads += 1;
    EXPECT_EQ(injector->workAfterPasteMayGo(), true);
    scheduler->advance(KeyboardInjector::pasteReadCheckSeconds * 2);
    ASSERT_EQ(pasteboardText(), "<empty>") << "the user's content is back";
    injector->pasteText("c\n");
    scheduler->advance(KeyboardInjector::pasteReadLimitSeconds - 0.1);
    EXPECT_EQ(injector->workAfterPasteMayGo(), false);
    scheduler->advance(0.2);
    EXPECT_EQ(injector->workAfterPasteMayGo(), true) << "the limit has passed";
    // A text typed instead of pasted leaves nothing to wait for.
    pasteboard->refuseNext = 1;
    injector->pasteText("d\n");
    EXPECT_EQ(injector->workAfterPasteMayGo(), true);
}

// A paste asked for once the wait for an unread one has run out, and before
// the main thread got round to putting the user's content back (its clock is
// ahead of its queue here), starts once that content is back and waits for
// its own read alone.
TEST_F(TextInjectionTest, APasteAfterAnUnreadOnesWaitRanOutWaitsForItsOwnReadAlone) {
    pasteboard->reads = 0;
    auto clockAhead = VirtualScheduler::create();
    auto injector = KeyboardInjector::create(tap, scheduler->mainQueue(), clockAhead->clock(),
                                             {pasteboard, sources, frontmost, pasteFallbackApps});
    injector->pasteText("never read\n");
    clockAhead->advance(KeyboardInjector::pasteReadLimitSeconds + 0.1);
    EXPECT_EQ(injector->workAfterPasteMayGo(), true) << "the first paste's wait has run out";
    injector->pasteText("read at once\n");
    scheduler->advance(KeyboardInjector::pasteReadCheckSeconds * 2);
    EXPECT_EQ(pasteboardText(), "read at once\n");
    EXPECT_EQ(injector->workAfterPasteMayGo(), false);
    *pasteboard->reads += 1;  // the second text is read
    EXPECT_EQ(injector->workAfterPasteMayGo(), true) << "not held for the first paste's read as well";
    scheduler->advance(KeyboardInjector::pasteReadCheckSeconds * 2);
    EXPECT_EQ(pasteboardText(), "<empty>") << "the user's content is back by the same rule";
}

// Where the pasteboard's paste keys are Shift+Insert (X11), the paste presses
// them, with the deck's modifiers handled as for the system's shortcut.
TEST_F(TextInjectionTest, APasteboardPastedWithShiftInsertGetsShiftInsert) {
    constexpr uint16_t kInsert = KeyboardInjector::insertKeyCode;
    pasteboard->keys = platform::PasteKeys::shiftInsert;
    auto injector = make();
    injector->pasteText("x\n");
    const std::vector<KeyboardEvent> shiftInsert = {
        {EventType::flagsChanged, kShiftLeft, true, fShiftL, 0},
        {EventType::keyDown, kInsert, true, fShiftL, 0},
        {EventType::keyUp, kInsert, false, fShiftL, 0},
        {EventType::flagsChanged, kShiftLeft, false, 0, 0},
    };
    EXPECT_EQ(tap->keyboardEvents(), shiftInsert);
}

}  // namespace
}  // namespace tavelo
