// The input router driven with the deck's encoded records, as the session
// controller hands them over from the channel's delivery thread.

#include "host/input/HostInputRouter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "base/runtime/ThreadScheduler.h"
#include "base/runtime/VirtualScheduler.h"
#include "core/wire/ClipboardMessages.h"
#include "host/input/KeyboardTextInjection.h"
#include "platform/sim/SimClipboard.h"
#include "platform/sim/SimEventPoster.h"
#include "support/CostedScheduler.h"
#include "support/EventPrinters.h"

namespace tavelo {
namespace {

using platform::EventType;
using platform::KeyboardEvent;
using platform::MouseEvent;
using platform::ScreenPoint;

constexpr uint16_t kA = 0x00, kB = 0x0B, kX = 0x07, kEscape = 0x35, kShiftLeft = 0x38;

// What reached the Mac, in order, with the virtual time it arrived.
struct Timeline {
    struct Entry {
        double time;
        std::string what;
    };
    std::vector<Entry> entries;
    std::vector<std::string> whats() const {
        std::vector<std::string> out;
        for (const auto& e : entries) out.push_back(e.what);
        return out;
    }
};

std::string describe(const platform::SimEventPoster::Event& event) {
    char text[96];
    if (const auto* key = std::get_if<KeyboardEvent>(&event)) {
        std::snprintf(text, sizeof text, "%s 0x%X", key->type == EventType::flagsChanged ? (key->keyDown ? "mod-down" : "mod-up")
                                                  : key->keyDown ? "key-down" : "key-up",
                      key->keyCode);
    } else if (const auto* mouse = std::get_if<MouseEvent>(&event)) {
        std::snprintf(text, sizeof text, "mouse %u (%g, %g) clicks %lld", static_cast<unsigned>(mouse->type),
                      mouse->position.x, mouse->position.y, static_cast<long long>(mouse->clickState));
    } else if (const auto* scroll = std::get_if<platform::ScrollWheelEvent>(&event)) {
        std::snprintf(text, sizeof text, "scroll (%d, %d) phase %lld momentum %lld", scroll->wheel1, scroll->wheel2,
                      static_cast<long long>(scroll->phase), static_cast<long long>(scroll->momentumPhase));
    } else if (const auto* gesture = std::get_if<platform::GestureEvent>(&event)) {
        std::snprintf(text, sizeof text, "magnify phase %lld %g", static_cast<long long>(gesture->phase),
                      gesture->magnification);
    } else if (std::get_if<platform::CursorWarp>(&event)) {
        return "warp";
    } else {
        return "system key";
    }
    return text;
}

// Text as the later text path will take it: pasted when it has a line break,
// typed otherwise; both recorded on the timeline.
class RecordingText final : public HostInputRouter::TextInjection {
public:
    RecordingText(std::shared_ptr<VirtualScheduler> scheduler, Timeline& timeline)
        : scheduler_(std::move(scheduler)), timeline_(timeline) {}
    Route textRoute(const std::string& text) override {
        return text.find('\n') != std::string::npos ? Route::paste : Route::type;
    }
    void typeText(const std::string& text) override {
        timeline_.entries.push_back({scheduler_ ? scheduler_->uptime() : 0, "type " + text});
    }
    void pasteText(const std::string& text) override {
        onMainThread = scheduler_ && scheduler_->mainQueue()->isCurrent();
        timeline_.entries.push_back({scheduler_ ? scheduler_->uptime() : 0, "paste " + text});
        if (taken) taken = false;
    }
    // Where the pasteboard tells when the application has read: whether it has.
    std::optional<bool> workAfterPasteMayGo() override { return taken; }
    bool onMainThread = false;
    std::optional<bool> taken;

private:
    std::shared_ptr<VirtualScheduler> scheduler_;
    Timeline& timeline_;
};

template <typename M>
void send(HostInputRouter& router, const M& message, uint64_t session) {
    const Bytes payload = encodedPayload(message);
    router.route(FrameHeader{M::channel, M::messageType, 0}, ByteReader(ByteView(payload)), session);
}

KeyEvent key(KeyID id, bool down, KeyModifiers modifiers = {}) { return KeyEvent{id, down, modifiers, 0}; }

class HostInputRouterTest : public ::testing::Test {
protected:
    void SetUp() override {
        tap->setOnPost([this] {
            timeline.entries.push_back({scheduler->uptime(), describe(tap->events().back())});
        });
        router->setOnActivity([this] { ++activity; });
        router->setOnTextInput([this] { ++textInputs; });
        router->setOnFirstInput([this] {
            EXPECT_TRUE(scheduler->mainQueue()->isCurrent());
            ++firstInputs;
        });
        router->beginSession(session);
        scheduler->runUntilIdle();
    }

    // Key-downs posted with this code less its key-ups.
    int pressesLeftDown(uint16_t code) const {
        int down = 0;
        for (const auto& event : tap->keyboardEvents()) {
            if (event.keyCode == code && event.type == EventType::keyDown) ++down;
            if (event.keyCode == code && event.type == EventType::keyUp) --down;
        }
        return down;
    }

    template <typename M>
    void deliver(const M& message, uint64_t generation = 0) {
        send(*router, message, generation == 0 ? session : generation);
    }

    std::shared_ptr<VirtualScheduler> scheduler = VirtualScheduler::create();
    std::shared_ptr<platform::SimEventPoster> tap = std::make_shared<platform::SimEventPoster>();
    Timeline timeline;
    std::shared_ptr<RecordingText> text = std::make_shared<RecordingText>(scheduler, timeline);
    std::shared_ptr<KeyboardInjector> keyboard =
        KeyboardInjector::create(tap, scheduler->mainQueue(), scheduler->clock());
    std::shared_ptr<PointerInjector> pointer = PointerInjector::create(
        tap, scheduler->mainQueue(), scheduler->clock(), 1, PointerInjector::Rect{0, 0, 1000, 1000});
    std::shared_ptr<HostInputRouter> router = HostInputRouter::create(pointer, keyboard, text, *scheduler);
    const uint64_t session = 7;
    int activity = 0, textInputs = 0, firstInputs = 0;
};

TEST_F(HostInputRouterTest, EachInputRecordPostsExactlyItsEvents) {
    deliver(key(KeyID::a, true, KeyModifiers::shiftLeft));
    deliver(key(KeyID::a, false, KeyModifiers::shiftLeft));
    deliver(MoveDelta{1, 10, -20});
    deliver(PointerPosition{2, 0.25f, 0.5f});
    deliver(MouseButtonEvent{MouseButton::left, true, {}, 3});
    deliver(MouseButtonEvent{MouseButton::left, false, {}, 4});
    deliver(ScrollPhaseEvent{ScrollPhaseKind::began, 5, false});
    deliver(ScrollDelta{6, 0, 3.5f});
    deliver(ScrollPhaseEvent{ScrollPhaseKind::ended, 7, false});
    deliver(GesturePhaseEvent{GestureKind::magnify, GesturePhaseKind::began, 2, 8});
    deliver(MagnifyDelta{9, 0.5f});
    deliver(GesturePhaseEvent{GestureKind::magnify, GesturePhaseKind::changed, 2, 10});  // ignored
    deliver(GesturePhaseEvent{GestureKind::rotate, GesturePhaseKind::began, 2, 11});    // ignored
    deliver(GesturePhaseEvent{GestureKind::magnify, GesturePhaseKind::ended, 2, 12});
    deliver(TextInput{"hi"});
    deliver(TextInput{""});  // nothing, but still activity
    // Types the router does not take are not even queued.
    deliver(ScrollFling{1, 2, 13});
    deliver(RotateDelta{14, 45});
    scheduler->runUntilIdle();

    EXPECT_EQ(timeline.whats(), (std::vector<std::string>{
                                    "mod-down 0x38", "key-down 0x0", "key-up 0x0", "mod-up 0x38",
                                    "mouse 5 (510, 480) clicks 0",
                                    "warp", "mouse 5 (250, 500) clicks 0",
                                    "mouse 1 (250, 500) clicks 1", "mouse 2 (250, 500) clicks 1",
                                    "scroll (0, 0) phase 1 momentum 0", "scroll (3, 0) phase 2 momentum 0",
                                    "scroll (0, 0) phase 4 momentum 0",
                                    "magnify phase 1 0", "magnify phase 2 0.5", "magnify phase 4 0",
                                    "type hi",
                                }));
    EXPECT_EQ(activity, 16);
    EXPECT_EQ(textInputs, 1);
    EXPECT_EQ(firstInputs, 1);
    EXPECT_EQ(router->lastAppliedPointerSeq(), 2u);
}

TEST_F(HostInputRouterTest, InputOfAnotherSessionHasNoEffectAtAll) {
    deliver(key(KeyID::a, true), session - 1);
    deliver(MoveDelta{1, 10, 10}, session + 1);
    deliver(TextInput{"x"}, session + 1);
    scheduler->runUntilIdle();
    EXPECT_TRUE(timeline.entries.empty());
    EXPECT_EQ(activity, 0);
    EXPECT_EQ(firstInputs, 0);

    // A message queued before the next session's begin was taken is of the old session.
    deliver(key(KeyID::b, true), session + 1);
    router->beginSession(session + 1);
    deliver(key(KeyID::x, true), session + 1);
    scheduler->runUntilIdle();
    EXPECT_EQ(timeline.whats(), std::vector<std::string>{"key-down 0x7"});
    EXPECT_EQ(activity, 1);
    EXPECT_EQ(firstInputs, 1);

    // After the end nothing counts, and the held key was released.
    router->endSession(false);
    deliver(key(KeyID::a, true), session + 1);
    scheduler->runUntilIdle();
    EXPECT_EQ(timeline.whats(), (std::vector<std::string>{"key-down 0x7", "key-up 0x7"}));
    EXPECT_EQ(activity, 1);
}

TEST_F(HostInputRouterTest, UndecodableInputCountsAsActivityOnly) {
    const Bytes shortKey{0x00, 0x01};
    router->route(FrameHeader{ChannelID::input, MessageType::key, 0}, ByteReader(ByteView(shortKey)), session);
    const Bytes badButton{0x07, 0x01, 0, 0, 0, 1};
    router->route(FrameHeader{ChannelID::input, MessageType::mouseButton, 0}, ByteReader(ByteView(badButton)),
                  session);
    scheduler->runUntilIdle();
    EXPECT_TRUE(timeline.entries.empty());
    EXPECT_EQ(activity, 2);
    EXPECT_EQ(firstInputs, 1);
}

// A text record whose bytes are not all UTF-8 is dropped whole, wherever the
// fault lies (far past the first chunk typed, at its very end, in a text that
// would be pasted): nothing of it is typed or pasted, and the text after it is.
TEST_F(HostInputRouterTest, ATextThatIsNotAllUtf8IsDroppedWhole) {
    const std::string longText(5 * HostInputRouter::typingChunkBytes, 'a');
    struct Case {
        const char* name;
        std::string text;
    };
    const Case cases[] = {
        {"a stray continuation byte far on", longText + "\x80" + "bcd"},
        {"a cut character at the very end", longText + "\xC3"},
        {"an encoded surrogate in the middle", longText.substr(0, 3000) + "\xED\xA0\x80" + longText},
        {"an overlong slash in the first bytes", "\xC0\xAF" + longText},
        {"a byte never in UTF-8 after a line break", "one\ntwo" + longText + "\xFF"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        timeline.entries.clear();
        const int before = activity;
        ByteWriter payload;
        payload.putVarData32(ByteView(reinterpret_cast<const uint8_t*>(c.text.data()), c.text.size()));
        router->route(FrameHeader{TextInput::channel, TextInput::messageType, 0}, ByteReader(ByteView(payload.data())),
                      session);
        deliver(TextInput{"after"});
        scheduler->runUntilIdle();
        EXPECT_EQ(timeline.whats(), std::vector<std::string>{"type after"});
        EXPECT_EQ(activity, before + 2);
        EXPECT_EQ(router->waitingRecords(), 0u);
    }
}

TEST_F(HostInputRouterTest, SequenceFiltersAcrossTheWrap) {
    constexpr uint32_t B = 0xFFFFFFFAu;  // B + 6 wraps to 0
    struct Step {
        const char* name;
        std::variant<MoveDelta, PointerPosition, PointerMotion> message;
        ScreenPoint expected;
        uint32_t applied;
    };
    const Step steps[] = {
        {"first move", MoveDelta{B, 10, 0}, {510, 500}, B},
        {"duplicate move dropped", MoveDelta{B, 10, 0}, {510, 500}, B},
        {"newer move", MoveDelta{B + 2, 5, 0}, {515, 500}, B + 2},
        {"late but unseen move still applies", MoveDelta{B + 1, 1, 0}, {516, 500}, B + 2},
        {"absolute position", PointerPosition{B + 4, 0.25f, 0.25f}, {250, 250}, B + 4},
        {"move older than the last position dropped", MoveDelta{B + 3, 7, 0}, {250, 250}, B + 4},
        {"position not newer than the last change dropped", PointerPosition{B + 4, 0.9f, 0.9f}, {250, 250}, B + 4},
        {"move past the wrap", MoveDelta{B + 7, 10, 10}, {260, 260}, B + 7},
        {"position older than the last relative move dropped", PointerPosition{B + 6, 0.1f, 0.1f}, {260, 260},
         B + 7},
        {"position past the wrap", PointerPosition{B + 9, 0.5f, 0.5f}, {500, 500}, B + 9},
        {"motion refused by the barrier moves nothing", PointerMotion{B + 8, 2560, 0}, {500, 500}, B + 9},
        {"the next motion moves only by its own difference", PointerMotion{B + 11, 2816, 256}, {501, 501}, B + 11},
        {"older motion ignored", PointerMotion{B + 10, 0, 0}, {501, 501}, B + 11},
        {"a move far behind the newest is dropped by the deduper", MoveDelta{B + 7 - 1024, 3, 3}, {501, 501},
         B + 11},
        {"half the number space ahead counts as behind", MoveDelta{B + 7 + 0x80000000u, 3, 3}, {501, 501}, B + 11},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        std::visit([this](const auto& m) { deliver(m); }, step.message);
        scheduler->runUntilIdle();
        EXPECT_EQ(pointer->position(), step.expected);
        EXPECT_EQ(router->lastAppliedPointerSeq(), step.applied);
    }
}

TEST_F(HostInputRouterTest, ScrollAndMagnifyStepsPassOnlyTheDeduper) {
    deliver(PointerPosition{100, 0.5f, 0.5f});
    deliver(ScrollDelta{5, 0, 2});      // older than the position: still scrolls
    deliver(ScrollDelta{5, 0, 2});      // duplicate
    deliver(MagnifyDelta{5, 0.1f});     // the same deduper: a duplicate too
    deliver(MagnifyDelta{6, 0.1f});
    scheduler->runUntilIdle();
    EXPECT_EQ(tap->scrollWheelEvents().size(), 1u);
    EXPECT_EQ(tap->gestureEvents().size(), 2u);  // began, changed
    EXPECT_EQ(router->lastAppliedPointerSeq(), 100u);
}

TEST_F(HostInputRouterTest, ANewSessionStartsItsSequencesAfresh) {
    deliver(PointerPosition{500, 0.1f, 0.1f});
    deliver(MoveDelta{501, 1, 1});
    scheduler->runUntilIdle();
    EXPECT_EQ(router->lastAppliedPointerSeq(), 501u);
    router->beginSession(session + 1);
    scheduler->runUntilIdle();
    EXPECT_EQ(router->lastAppliedPointerSeq(), 0u);
    send(*router, MoveDelta{3, 1, 1}, session + 1);  // would be stale in the old session
    send(*router, PointerMotion{2, 256, 0}, session + 1);
    scheduler->runUntilIdle();
    EXPECT_NEAR(pointer->position().x, 103, 1e-3);
    EXPECT_NEAR(pointer->position().y, 102, 1e-3);
    EXPECT_EQ(router->lastAppliedPointerSeq(), 3u);
    EXPECT_EQ(firstInputs, 2);
}

TEST_F(HostInputRouterTest, KeysWaitBehindAPasteAndHeldTextsAreMerged) {
    deliver(TextInput{"one\ntwo"});
    deliver(key(KeyID::x, true));
    deliver(TextInput{"ab"});
    deliver(TextInput{"cd"});
    deliver(key(KeyID::x, false));
    deliver(TextInput{"e"});
    scheduler->runUntilIdle();
    ASSERT_EQ(timeline.whats(), std::vector<std::string>{"paste one\ntwo"});
    EXPECT_TRUE(text->onMainThread);
    scheduler->advance(0.079);
    EXPECT_EQ(timeline.entries.size(), 1u);
    scheduler->advance(0.001);
    EXPECT_EQ(timeline.whats(),
              (std::vector<std::string>{"paste one\ntwo", "key-down 0x7", "type abcd", "key-up 0x7", "type e"}));
    EXPECT_DOUBLE_EQ(timeline.entries[1].time - timeline.entries[0].time, 0.08);
    EXPECT_EQ(textInputs, 3);  // the paste, the merged text, the last text
}

// Keys and texts held back behind a paste still count in the input line, so
// a flood behind a paste holds the deck's reading as a flood of typing does.
TEST_F(HostInputRouterTest, KeyboardWorkHeldBehindAPasteStaysInTheInputLine) {
    deliver(TextInput{"one\ntwo"});
    for (size_t i = 0; i < HostInputRouter::waitingRecordLimit; ++i) deliver(TextInput{"ab"});
    scheduler->runUntilIdle();
    ASSERT_EQ(timeline.whats(), std::vector<std::string>{"paste one\ntwo"});
    EXPECT_EQ(router->waitingRecords(), HostInputRouter::waitingRecordLimit);
    EXPECT_TRUE(router->holdsDelivery());
    scheduler->advance(0.08);
    EXPECT_EQ(router->waitingRecords(), 0u);
    EXPECT_FALSE(router->holdsDelivery());
    EXPECT_EQ(timeline.entries.size(), 2u);  // the paste, then the held texts merged into one
}

// A full line holds the deck's reading, whatever the deck sends: a person's
// typing behind a paste the application does not take, and a long text of
// theirs after it, wait for as long as it takes, and nothing of them is
// dropped. Only records that still come at twice the limit (datagrams, which
// cannot be held) are dropped, never the release of a key or button that was
// let in; and what comes after the text plays after the whole text.
TEST_F(HostInputRouterTest, AFullLineHoldsTheReadingWhateverTheDeckSends) {
    text->taken = true;
    deliver(TextInput{"one\ntwo"});  // pasted; the application does not read it
    scheduler->runUntilIdle();
    for (size_t i = 0; i < HostInputRouter::waitingRecordLimit; ++i) {
        deliver(TextInput{"a"});  // 15 characters a second
        scheduler->advance(1.0 / 15);
    }
    EXPECT_TRUE(router->holdsDelivery());
    scheduler->advance(10);
    EXPECT_TRUE(router->holdsDelivery()) << "a person's typing is held, not dropped, however long the line is full";
    deliver(TextInput{"b"});  // a channel that could not hold: within twice the limit
    EXPECT_EQ(router->droppedRecords(), 0u);

    // A long text of the same deck: held as any other.
    constexpr size_t longText = 100'000;
    deliver(TextInput{std::string(longText, 'c')});
    EXPECT_TRUE(router->holdsDelivery()) << "a long text holds the reading as typing does";
    deliver(key(KeyID::x, true));
    deliver(MouseButtonEvent{MouseButton::right, true, {}, 1});
    EXPECT_EQ(router->droppedRecords(), 0u) << "nothing of a deck that can be held is dropped";
    for (size_t i = 0; i < 2 * HostInputRouter::waitingRecordLimit; ++i) deliver(key(KeyID::b, i % 2 == 0));
    deliver(key(KeyID::x, false));
    deliver(MouseButtonEvent{MouseButton::right, false, {}, 2});
    const uint64_t dropped = router->droppedRecords();
    EXPECT_GT(dropped, 1u) << "past twice the limit";

    text->taken = true;
    scheduler->advance(HostInputRouter::afterPasteCheckSeconds);
    scheduler->runUntilIdle();
    const auto whats = timeline.whats();
    const auto typed = std::find_if(whats.begin(), whats.end(), [](const std::string& w) { return w.starts_with("type "); });
    ASSERT_NE(typed, whats.end());
    EXPECT_EQ(*typed, "type " + std::string(256, 'a') + "b" + std::string(HostInputRouter::typingChunkBytes - 257, 'c'));
    size_t cs = 0;
    auto afterText = typed;
    for (auto it = typed; it != whats.end() && it->starts_with("type "); ++it) {
        cs += static_cast<size_t>(std::count(it->begin(), it->end(), 'c'));
        afterText = it + 1;
    }
    EXPECT_EQ(cs, longText) << "the long text arrived whole";
    ASSERT_NE(afterText, whats.end());
    EXPECT_EQ(*afterText, "key-down 0x7") << "the key sent after the text plays after all of it";
    EXPECT_EQ(router->waitingRecords(), 0u);
    EXPECT_EQ(pressesLeftDown(kX), 0) << "x stayed down";
    EXPECT_EQ(pressesLeftDown(kB), 0) << "b stayed down";
    const auto mice = tap->mouseEvents();
    ASSERT_FALSE(mice.empty());
    EXPECT_EQ(mice.back().type, EventType::rightMouseUp) << "the button stayed down";
    deliver(TextInput{"after"});
    scheduler->runUntilIdle();
    EXPECT_EQ(timeline.whats().back(), "type after");
    EXPECT_EQ(router->droppedRecords(), dropped);
}

TEST_F(HostInputRouterTest, APasteHeldBehindAPasteStartsItsOwnHop) {
    deliver(TextInput{"1\n"});
    deliver(TextInput{"2"});
    deliver(TextInput{"\n3"});  // merged with "2" into a text with a line break: pasted
    deliver(key(KeyID::b, true));
    scheduler->runUntilIdle();
    scheduler->advance(0.08);
    EXPECT_EQ(timeline.whats(), (std::vector<std::string>{"paste 1\n", "paste 2\n3"}));
    scheduler->advance(0.08);
    EXPECT_EQ(timeline.whats(), (std::vector<std::string>{"paste 1\n", "paste 2\n3", "key-down 0xB"}));
}

// Where it can be seen, keyboard work behind a paste waits until the
// application has taken the text, each paste in a row for its own read; the
// time limit is the text injection's own (the rule that brings the user's
// pasteboard back), not counted again here.
TEST_F(HostInputRouterTest, KeyboardWorkBehindAPasteWaitsUntilTheTextIsTaken) {
    text->taken = true;
    deliver(TextInput{"one\ntwo"});
    deliver(TextInput{"ab"});
    deliver(key(KeyID::x, true));
    deliver(TextInput{"c\nd"});
    deliver(key(KeyID::x, false));
    deliver(TextInput{"e"});
    scheduler->runUntilIdle();
    scheduler->advance(5);
    ASSERT_EQ(timeline.whats(), std::vector<std::string>{"paste one\ntwo"});
    text->taken = true;  // the application reads the first text
    scheduler->advance(HostInputRouter::afterPasteCheckSeconds);
    ASSERT_EQ(timeline.whats(),
              (std::vector<std::string>{"paste one\ntwo", "type ab", "key-down 0x7", "paste c\nd"}));
    scheduler->advance(5);
    EXPECT_EQ(timeline.entries.size(), 4u) << "the second paste waits for its own read";
    text->taken = true;
    scheduler->advance(HostInputRouter::afterPasteCheckSeconds);
    EXPECT_EQ(timeline.whats(), (std::vector<std::string>{"paste one\ntwo", "type ab", "key-down 0x7",
                                                          "paste c\nd", "key-up 0x7", "type e"}));

    // An application that never reads: the keys wait as long as the text
    // injection says the paste is not settled, past the limit too, and go
    // at its next look once it says so.
    timeline.entries.clear();
    deliver(TextInput{"f\ng"});
    deliver(key(KeyID::b, true));
    scheduler->runUntilIdle();
    scheduler->advance(HostInputRouter::afterPasteLimitSeconds + 5);
    EXPECT_EQ(timeline.whats(), std::vector<std::string>{"paste f\ng"});
    const double settled = scheduler->uptime();
    text->taken = true;
    scheduler->advance(HostInputRouter::afterPasteCheckSeconds);
    ASSERT_EQ(timeline.whats(), (std::vector<std::string>{"paste f\ng", "key-down 0xB"}));
    EXPECT_NEAR(timeline.entries[1].time - settled, HostInputRouter::afterPasteCheckSeconds, 0.01);
}

TEST_F(HostInputRouterTest, EndingTheSessionWhileKeysWaitForAPasteToBeTakenDropsThem) {
    text->taken = true;
    deliver(TextInput{"x\ny"});
    deliver(TextInput{"typed"});
    deliver(key(KeyID::b, true));
    scheduler->runUntilIdle();
    scheduler->advance(1);
    router->endSession(false);
    scheduler->runUntilIdle();
    text->taken = true;
    scheduler->advance(HostInputRouter::afterPasteLimitSeconds + 1);
    EXPECT_EQ(timeline.whats(), std::vector<std::string>{"paste x\ny"});
}

TEST_F(HostInputRouterTest, EndingTheSessionWhileAPasteWaitsDropsItAndReleasesHeldKeys) {
    deliver(key(KeyID::a, true, KeyModifiers::shiftLeft));
    deliver(MouseButtonEvent{MouseButton::left, true, {}, 1});
    scheduler->runUntilIdle();
    // The session ends on the main thread before the paste's main step runs.
    router->setOnTextInput([this] {
        scheduler->mainQueue()->async([this] { router->endSession(false); });
    });
    deliver(TextInput{"x\ny"});
    deliver(key(KeyID::b, true));
    scheduler->runUntilIdle();
    scheduler->advance(1);
    EXPECT_EQ(timeline.whats(), (std::vector<std::string>{
                                    "mod-down 0x38", "key-down 0x0", "mouse 1 (500, 500) clicks 1",
                                    "mouse 2 (500, 500) clicks 1", "key-up 0x0", "mod-up 0x38",
                                }));
}

TEST_F(HostInputRouterTest, CapsLockHopsToMainAndIsNeverPosted) {
    deliver(key(KeyID::capsLock, true));
    deliver(key(KeyID::a, true));
    deliver(key(KeyID::capsLock, false));
    deliver(key(KeyID::a, false));
    scheduler->runUntilIdle();
    // The key-down switches input sources (here, without any, Control+Space)
    // before the later key; caps lock itself is never posted.
    EXPECT_EQ(timeline.whats(), (std::vector<std::string>{"mod-down 0x3B", "key-down 0x31", "key-up 0x31",
                                                          "mod-up 0x3B", "key-down 0x0", "key-up 0x0"}));
}

TEST_F(HostInputRouterTest, EscapeInterceptor) {
    struct Case {
        const char* name;
        bool exitsFullscreen;
        bool consumes;
        KeyModifiers modifiers;
        int expectedCalls;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"consumed: neither down nor up reaches the Mac", true, true, {}, 1, {"key-down 0x0", "key-up 0x0"}},
        {"not consumed: the down after the check, then the up", true, false, {}, 1,
         {"key-down 0x35", "key-down 0x0", "key-up 0x35", "key-up 0x0"}},
        {"off: never offered", false, true, {}, 0, {"key-down 0x35", "key-down 0x0", "key-up 0x35", "key-up 0x0"}},
        {"with a modifier: never offered", true, true, KeyModifiers::shiftLeft, 0,
         {"mod-down 0x38", "key-down 0x35", "key-down 0x0", "key-up 0x35", "mod-up 0x38", "key-up 0x0"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        timeline.entries.clear();
        int calls = 0;
        router->setEscapeExitsFullscreen(c.exitsFullscreen);
        router->setEscapeInterceptor([&, consumes = c.consumes](const KeyEvent& event) {
            EXPECT_TRUE(scheduler->mainQueue()->isCurrent());
            EXPECT_TRUE(event.down);
            ++calls;
            return consumes;
        });
        deliver(key(KeyID::escape, true, c.modifiers));
        deliver(key(KeyID::a, true));  // held behind the check
        deliver(key(KeyID::escape, false, c.modifiers));
        deliver(key(KeyID::a, false));
        scheduler->runUntilIdle();
        EXPECT_EQ(calls, c.expectedCalls);
        EXPECT_EQ(timeline.whats(), c.expected);
    }
}

// A deck's session ends while texts it sent still wait for the router's queue.
// Its last texts are still typed; but once the next deck's session has begun
// (its Hello has been taken), what the ended session left is dropped, and the
// next deck's pointer and keys act at once instead of after all of it.
TEST(HostInputRouterSessionEnd, WhatAnEndedSessionLeftWaitingIsTypedOnlyUntilTheNextSessionBegins) {
    constexpr int texts = 300;
    for (const bool nextDeck : {false, true}) {
        SCOPED_TRACE(nextDeck ? "the next deck's session begins" : "no other deck");
        auto scheduler = VirtualScheduler::create();
        auto tap = std::make_shared<platform::SimEventPoster>();
        Timeline timeline;
        tap->setOnPost([&] { timeline.entries.push_back({scheduler->uptime(), describe(tap->events().back())}); });
        auto keyboard = KeyboardInjector::create(tap, scheduler->mainQueue(), scheduler->clock());
        auto pointer = PointerInjector::create(tap, scheduler->mainQueue(), scheduler->clock(), 1,
                                               PointerInjector::Rect{0, 0, 1000, 1000});
        auto router =
            HostInputRouter::create(pointer, keyboard, std::make_shared<RecordingText>(scheduler, timeline), *scheduler);
        router->beginSession(1);
        scheduler->runUntilIdle();

        // The channel's thread queues the texts; the main thread ends the
        // session (and begins the next) before the router's queue gets to them.
        for (int i = 0; i < texts; ++i) send(*router, TextInput{"text " + std::to_string(i)}, 1);
        router->endSession(false);
        if (nextDeck) {
            router->beginSession(2);
            send(*router, PointerPosition{1, 0.25f, 0.25f}, 2);
            send(*router, key(KeyID::b, true), 2);
        }
        scheduler->runUntilIdle();

        size_t typed = 0;
        for (const auto& what : timeline.whats()) typed += what.starts_with("type ") ? 1 : 0;
        if (!nextDeck) {
            EXPECT_EQ(typed, static_cast<size_t>(texts));
            ASSERT_FALSE(timeline.whats().empty());
            EXPECT_EQ(timeline.whats().back(), "type text " + std::to_string(texts - 1)) << "the last text is typed";
            continue;
        }
        EXPECT_EQ(typed, 0u) << "the ended session's texts were typed before the next deck's input";
        EXPECT_EQ(pointer->position(), (platform::ScreenPoint{250, 250}));
        EXPECT_EQ(timeline.whats().back(), "key-down 0xB");
    }
}

// Types nothing; each character costs its queue typedCharacterSeconds.
class ChargingText final : public HostInputRouter::TextInjection {
public:
    static constexpr double typedCharacterSeconds = 30e-6;
    explicit ChargingText(std::weak_ptr<test::CostedScheduler> scheduler) : scheduler_(std::move(scheduler)) {}
    Route textRoute(const std::string&) override { return Route::type; }
    void typeText(const std::string& text) override {
        auto scheduler = scheduler_.lock();
        typed.push_back({scheduler ? scheduler->uptime() : 0, text.size()});
        if (scheduler) scheduler->charge(static_cast<double>(text.size()) * typedCharacterSeconds);
    }
    void pasteText(const std::string&) override {}
    // Characters typed from `since` on (uptime at which each typing began).
    size_t typedSince(double since) const {
        size_t count = 0;
        for (const auto& [at, characters] : typed) count += at >= since ? characters : 0;
        return count;
    }
    std::vector<std::pair<double, size_t>> typed;

private:
    std::weak_ptr<test::CostedScheduler> scheduler_;
};

// A text of a million characters takes 30 s to type. A drag the deck sends
// while it is typed waits behind it, in the deck's order, and both count in
// the line (the text until its last character). The deck closes: typing goes
// on for the ended session's grace at most, or stops at once when the next
// deck's session begins, whose pointer then acts within a chunk's typing; the
// ended session's drag never plays, and no button is left down.
TEST(HostInputRouterSessionEnd, ALongTextIsTypedInChunksThatASessionEndStops) {
    constexpr size_t characters = 1'000'000;
    for (const bool nextDeck : {false, true}) {
        SCOPED_TRACE(nextDeck ? "the next deck's session begins" : "no other deck");
        auto scheduler = test::CostedScheduler::create([](const std::string&) { return 0.0; });
        auto tap = std::make_shared<platform::SimEventPoster>();
        auto keyboard = KeyboardInjector::create(tap, scheduler->mainQueue(), scheduler->clock());
        auto pointer = PointerInjector::create(tap, scheduler->mainQueue(), scheduler->clock(), 1,
                                               PointerInjector::Rect{0, 0, 1000, 1000});
        auto text = std::make_shared<ChargingText>(scheduler);
        auto router = HostInputRouter::create(pointer, keyboard, text, *scheduler);
        router->beginSession(1);
        scheduler->runUntilIdle();

        send(*router, TextInput{std::string(characters, 'x')}, 1);
        scheduler->advance(0.5);
        send(*router, MouseButtonEvent{MouseButton::left, true, {}, 1}, 1);
        send(*router, PointerPosition{2, 0.5f, 0.5f}, 1);
        send(*router, MouseButtonEvent{MouseButton::left, false, {}, 3}, 1);
        scheduler->advance(0.5);
        EXPECT_TRUE(tap->mouseEvents().empty()) << "the drag passed the text";
        EXPECT_EQ(router->waitingRecords(), 4u) << "the text being typed, or the drag behind it, left the line";
        EXPECT_LT(text->typedSince(0), characters);

        const double closedAt = scheduler->uptime();
        router->endSession(false);
        if (nextDeck) {
            router->beginSession(2);
            send(*router, PointerPosition{1, 0.25f, 0.25f}, 2);
        }
        scheduler->advance(0.1);
        if (nextDeck) {
            EXPECT_EQ(pointer->position(), (platform::ScreenPoint{250, 250}));
        }
        scheduler->advance(60);
        const size_t after = text->typedSince(closedAt);
        const double limit = nextDeck ? 0 : HostInputRouter::endedSessionGraceSeconds;
        EXPECT_LE(after, static_cast<size_t>(limit / ChargingText::typedCharacterSeconds) +
                             HostInputRouter::typingChunkBytes)
            << "typed on after the close";
        EXPECT_EQ(router->waitingRecords(), 0u);
        const auto mice = tap->mouseEvents();
        EXPECT_TRUE(mice.empty() || mice.back().type != EventType::leftMouseDown) << "the button was left down";
    }
}

// What the simulated Mac was typed, in order: Unicode runs and Return as
// themselves, the A key as <a> and </a>, B as <b> and </b>.
std::string typedOn(const platform::SimEventPoster& tap) {
    std::string typed;
    for (const auto& event : tap.events()) {
        if (const auto* unicode = std::get_if<platform::UnicodeKeyEvent>(&event)) {
            if (unicode->keyDown) {
                for (const char16_t unit : unicode->units) typed += static_cast<char>(unit);
            }
        } else if (const auto* key = std::get_if<KeyboardEvent>(&event)) {
            if (key->keyCode == 0x24 && key->keyDown) typed += '\n';
            if (key->keyCode == kA) typed += key->keyDown ? "<a>" : "</a>";
            if (key->keyCode == kB) typed += key->keyDown ? "<b>" : "</b>";
        }
    }
    return typed;
}

// A long text with a line break goes the paste route, and the paste cannot be
// made (the pasteboard refuses the write, or the user's content cannot be
// read to come back): the text is typed instead, on the router's queue a
// chunk at a time, never holding the main thread, exact and before the keys
// sent after it; a session end stops it as it stops any typing.
TEST(HostInputRouterPasteRefused, ALongTextThatCannotBePastedIsTypedOnTheQueueInChunks) {
    constexpr size_t characters = 1'000'000;
    constexpr double postedEventSeconds = 300e-6;  // some 30 s for the whole text
    const std::string pasted = "first line\n" + std::string(characters, 'x');
    enum class End { none, close, nextDeck };
    const struct Case {
        const char* name;
        bool unreadable;
        End end;
    } cases[] = {{"write refused, typed to the end", false, End::none},
                 {"user's content unreadable, typed to the end", true, End::none},
                 {"write refused, the deck closes", false, End::close},
                 {"user's content unreadable, the next deck pairs", true, End::nextDeck}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto scheduler = test::CostedScheduler::create([](const std::string&) { return 0.0; });
        auto tap = std::make_shared<platform::SimEventPoster>();
        std::weak_ptr<test::CostedScheduler> weakScheduler = scheduler;
        tap->setOnPost([weakScheduler] {
            if (auto s = weakScheduler.lock()) s->charge(postedEventSeconds);
        });
        auto pasteboard = std::make_shared<platform::SimClipboard>();
        pasteboard->setByUser({{{platform::PasteboardType::string, {'m', 'i', 'n', 'e'}}}});
        pasteboard->unreadable = c.unreadable;
        pasteboard->refuseNext = c.unreadable ? 0 : 1;
        auto keyboard = KeyboardInjector::create(tap, scheduler->mainQueue(), scheduler->clock(),
                                                 {pasteboard, nullptr, nullptr, {}, scheduler->makeQueue("pasteboard")});
        auto pointer = PointerInjector::create(tap, scheduler->mainQueue(), scheduler->clock(), 1,
                                               PointerInjector::Rect{0, 0, 1000, 1000});
        auto router = HostInputRouter::create(pointer, keyboard, std::make_shared<KeyboardTextInjection>(keyboard),
                                              *scheduler);
        router->beginSession(1);
        scheduler->runUntilIdle();

        send(*router, TextInput{pasted}, 1);
        send(*router, key(KeyID::a, true), 1);
        send(*router, key(KeyID::a, false), 1);
        send(*router, key(KeyID::b, true), 1);
        send(*router, key(KeyID::b, false), 1);

        // The main thread answers throughout.
        double longestMainWait = 0;
        auto runFor = [&](double seconds) {
            for (double at = 0; at < seconds; at += 0.05) {
                const double askedAt = scheduler->uptime();
                scheduler->mainQueue()->async([&longestMainWait, scheduler = scheduler.get(), askedAt] {
                    longestMainWait = std::max(longestMainWait, scheduler->uptime() - askedAt);
                });
                scheduler->advance(0.05);
            }
        };
        runFor(1.0);
        const size_t typedByOne = typedOn(*tap).size();
        EXPECT_GT(typedByOne, 0u) << "nothing typed within a second";
        EXPECT_LT(typedByOne, pasted.size()) << "typed all at once";

        if (c.end == End::none) {
            runFor(60);
            const std::string typed = typedOn(*tap);
            EXPECT_TRUE(typed == pasted + "<a></a><b></b>")
                << typed.size() << " typed, ending " << typed.substr(typed.size() - std::min<size_t>(typed.size(), 40));
            const auto items = pasteboard->items();
            ASSERT_EQ(items.size(), 1u);
            EXPECT_EQ(items[0].at(platform::PasteboardType::string), (std::vector<uint8_t>{'m', 'i', 'n', 'e'}))
                << "the user's content is back";
        } else {
            router->endSession(false);
            if (c.end == End::nextDeck) {
                router->beginSession(2);
                send(*router, PointerPosition{1, 0.25f, 0.25f}, 2);
                runFor(0.1);
                EXPECT_EQ(pointer->position(), (platform::ScreenPoint{250, 250}))
                    << "the next deck's pointer waits on the text";
            }
            runFor(60);
            const std::string typed = typedOn(*tap);
            const size_t grace = c.end == End::close ? static_cast<size_t>(HostInputRouter::endedSessionGraceSeconds /
                                                                              postedEventSeconds * 20 / 2)
                                                     : 0;
            EXPECT_LE(typed.size(), typedByOne + grace + 2 * HostInputRouter::typingChunkBytes)
                << "typed on after the close";
            EXPECT_LT(typed.size(), pasted.size());
            EXPECT_TRUE(typed == pasted.substr(0, typed.size())) << "what was typed is not the text's beginning";
        }
        EXPECT_EQ(router->waitingRecords(), 0u);
        EXPECT_LE(longestMainWait, 0.1) << "the main thread was held";
    }
}

TEST(HostInputRouterThreadsTest, EndSessionWaitingReturnsOnlyWhenEverythingIsReleased) {
    auto scheduler = ThreadScheduler::create(3);
    auto tap = std::make_shared<platform::SimEventPoster>();
    // Slow posting widens the window in which a non-waiting end would return early.
    tap->setOnPost([] { std::this_thread::sleep_for(std::chrono::milliseconds(2)); });
    auto keyboard = KeyboardInjector::create(tap, scheduler->mainQueue(), scheduler->clock());
    auto pointer = PointerInjector::create(tap, scheduler->mainQueue(), scheduler->clock(), 1, {0, 0, 800, 600});
    Timeline unused;
    auto router = HostInputRouter::create(pointer, keyboard, std::make_shared<RecordingText>(nullptr, unused), *scheduler);
    router->beginSession(1);
    for (int i = 0; i < 20; ++i) send(*router, MoveDelta{static_cast<uint32_t>(i + 1), 1, 1}, 1);
    send(*router, key(KeyID::a, true, KeyModifiers::shiftLeft), 1);
    send(*router, MouseButtonEvent{MouseButton::right, true, {}, 30}, 1);
    router->endSession(true);

    const auto keys = tap->keyboardEvents();
    const auto mice = tap->mouseEvents();
    ASSERT_EQ(keys.size(), 4u);
    EXPECT_EQ(keys[2], (KeyboardEvent{EventType::keyUp, kA, false, 0x20002, 0}));
    EXPECT_EQ(keys[3].keyCode, kShiftLeft);
    EXPECT_FALSE(keys[3].keyDown);
    ASSERT_EQ(mice.size(), 22u);
    EXPECT_EQ(mice.back().type, EventType::rightMouseUp);
    scheduler->shutdown();
}

}  // namespace
}  // namespace tavelo
