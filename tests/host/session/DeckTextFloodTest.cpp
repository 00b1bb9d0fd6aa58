// A live deck's typed text on its way from the connection to the input
// router's queue, through the real dispatch and router: what waits for typing
// is bounded, and the host reads no further from the deck meanwhile.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/wire/ClipboardMessages.h"
#include "core/wire/PointerMessages.h"
#include "host/input/HostInputServices.h"
#include "host/session/ControllerHarness.h"
#include "host/session/ScriptedDeck.h"
#include "platform/sim/SimEventPoster.h"
#include "support/RecordingDiagnosticSink.h"

namespace tavelo {
namespace {

using test::ScriptedDeck;

// Types nothing: counts the texts, and notes the most work that waited on
// the scheduler's queues whenever one is typed.
class CountingText final : public HostInputRouter::TextInjection {
public:
    explicit CountingText(std::shared_ptr<VirtualScheduler> scheduler) : scheduler_(std::move(scheduler)) {}
    Route textRoute(const std::string& text) override {
        return pastesLineBreaks && text.find('\n') != std::string::npos ? Route::paste : Route::type;
    }
    void typeText(const std::string&) override {
        ++typed;
        mostWaiting = std::max(mostWaiting, scheduler_->pendingCount());
    }
    void pasteText(const std::string&) override { ++pasted; }
    // Where texts are pasted, the focused application never reads them.
    std::optional<bool> workAfterPasteMayGo() override {
        return pastesLineBreaks ? std::optional<bool>(pasted == 0) : std::nullopt;
    }

    bool pastesLineBreaks = false;
    size_t typed = 0;
    size_t pasted = 0;
    size_t mostWaiting = 0;

private:
    std::shared_ptr<VirtualScheduler> scheduler_;
};

struct DeckTextFlood : test::ControllerHarness {
    HostEnvironment environment() override {
        HostEnvironment env = ControllerHarness::environment();
        HostInputEnvironment input;
        input.scheduler = scheduler;
        input.poster = tap;
        input.text = text;
        input.log = std::make_shared<test::RecordingDiagnosticSink>();
        env.services = std::make_shared<HostInputServiceFactory>(input, services);
        return env;
    }

    std::shared_ptr<platform::SimEventPoster> tap = std::make_shared<platform::SimEventPoster>();
    std::shared_ptr<CountingText> text = std::make_shared<CountingText>(scheduler);
};

// The deck sends 800 texts in one go, far faster than they can be typed.
// They wait for the router's queue a few hundred at most, the rest
// stays unread; every text is typed in the end, and the deck's pointer still
// moves.
TEST_F(DeckTextFlood, TextsWaitForTypingInABoundedLineWhileTheHostReadsNoFurther) {
    constexpr size_t texts = 800;
    // Text entry declares user activity, each for 2 s with a release queued:
    // refused here, so what waits on the queues is the deck's work alone.
    power->setDeclareStatus(platform::UserActivityType::remote, 1);
    buildAndStart();
    ScriptedDeck alpha(*controller, *scheduler);

    Bytes chunk;
    for (size_t i = 0; i < texts; ++i) alpha.add(chunk, TextInput{"x"});
    alpha.add(chunk, PointerPosition{1, 0.25f, 0.25f});
    alpha.socket->arrive(std::move(chunk));
    scheduler->runUntilIdle();

    EXPECT_EQ(text->typed, texts);
    EXPECT_LE(text->mostWaiting, 300u) << "the texts waited for typing all at once";
    const auto moves = tap->mouseEvents();
    ASSERT_FALSE(moves.empty());
    EXPECT_EQ(moves.back().position, (platform::ScreenPoint{480, 270}));
}

// A deck that sends text far faster than it can be typed and then is gone,
// its connection reset: here its texts wait behind a paste the focused
// application does not read, so the line stays full and the host holds the
// deck's reading. The reset is seen without reading what the deck sent
// before it, and its session ends: the host neither waits for the paste's
// 30 s nor types what the deck sent after the line was full.
TEST_F(DeckTextFlood, ADeckThatFloodsTextAndLeavesIsSeenToLeaveAndTheRestOfItsTextIsNotTyped) {
    constexpr size_t texts = 4000;
    power->setDeclareStatus(platform::UserActivityType::remote, 1);
    text->pastesLineBreaks = true;
    buildAndStart();
    ScriptedDeck alpha(*controller, *scheduler);

    Bytes chunk;
    alpha.add(chunk, TextInput{"one\ntwo"});
    for (size_t i = 0; i < texts; ++i) alpha.add(chunk, TextInput{std::string(100, 'x')});
    alpha.socket->arrive(std::move(chunk));
    alpha.socket->peerReset = true;  // the deck is gone
    scheduler->runUntilIdle();
    scheduler->advance(NWConnectionTransport::peerEndLookInterval);
    ASSERT_EQ(text->pasted, 1u);
    EXPECT_FALSE(controller->activeChannel()) << "the deck's end was not read";
    scheduler->advance(HostInputRouter::afterPasteLimitSeconds);
    EXPECT_LE(text->typed, 2 * HostInputRouter::waitingRecordLimit);
}

}  // namespace
}  // namespace tavelo
