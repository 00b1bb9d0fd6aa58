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
    Route textRoute(const std::string&) override { return Route::type; }
    void typeText(const std::string&) override {
        ++typed;
        mostWaiting = std::max(mostWaiting, scheduler_->pendingCount());
    }
    void pasteText(const std::string&) override {}

    size_t typed = 0;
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

// The deck sends 4,000 texts in one go, far faster than they can be typed.
// They wait for the router's queue a few hundred at most, the rest stays
// unread; every text is typed in the end, and the deck's pointer still moves.
TEST_F(DeckTextFlood, TextsWaitForTypingInABoundedLineWhileTheHostReadsNoFurther) {
    constexpr size_t texts = 4000;
    // Text entry declares user activity, each for 2 s with a release queued:
    // refused here, so what waits on the queues is the deck's work alone.
    power->setDeclareStatus(platform::UserActivityType::remote, 1);
    buildAndStart();
    ScriptedDeck alpha(*controller, *scheduler);

    Bytes chunk;
    for (size_t i = 0; i < texts; ++i) alpha.add(chunk, TextInput{std::string(100, 'x')});
    alpha.add(chunk, PointerPosition{1, 0.25f, 0.25f});
    alpha.socket->arrive(std::move(chunk));
    scheduler->runUntilIdle();

    EXPECT_EQ(text->typed, texts);
    EXPECT_LE(text->mostWaiting, 300u) << "the texts waited for typing all at once";
    const auto moves = tap->mouseEvents();
    ASSERT_FALSE(moves.empty());
    EXPECT_EQ(moves.back().position, (platform::ScreenPoint{480, 270}));
}

}  // namespace
}  // namespace tavelo
