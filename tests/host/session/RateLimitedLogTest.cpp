/*
 * Drives a log filter that lets a fixed number of lines through per time window and reports the
 * rest as counts when the window ends. Each test floods or fills the window, advances a virtual
 * clock past its end and reads what reached the recording sink. The limit is shared by the
 * categories, while the left-out lines are counted for each one separately.
 */
#include "host/session/RateLimitedLog.h"

#include <gtest/gtest.h>

#include "base/runtime/VirtualScheduler.h"
#include "support/RecordingDiagnosticSink.h"

namespace tavelo {
namespace {

TEST(RateLimitedLogTest, AFloodPassesTheFirstLinesThenOneCountPerCategoryAtTheWindowsEnd) {
    auto scheduler = VirtualScheduler::create();
    auto sink = std::make_shared<test::RecordingDiagnosticSink>();
    auto log = RateLimitedLog::create(sink, scheduler->makeQueue("main"), scheduler->clock(), 60.0, 3);

    for (int i = 0; i < 1'000; ++i) log->record(i % 2 ? "pairing" : "session", "connection " + std::to_string(i));
    scheduler->advance(59.9);
    ASSERT_EQ(sink->lines().size(), 3u);
    EXPECT_EQ(sink->lines()[2].message, "connection 2");

    scheduler->advance(0.1);
    auto lines = sink->lines();
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[3].category, "pairing");
    EXPECT_EQ(lines[3].message, "499 more lines from unauthenticated peers left out (at most 3 in 60 s)");
    EXPECT_EQ(lines[4].category, "session");
    EXPECT_EQ(lines[4].message, "498 more lines from unauthenticated peers left out (at most 3 in 60 s)");

    // A new window passes lines again; a quiet one writes no summary.
    log->record("session", "later");
    // Covers two window lengths, so a summary for a window without dropped lines would show up as
    // a seventh line.
    scheduler->advance(120);
    lines = sink->lines();
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[5].message, "later");
}

TEST(RateLimitedLogTest, LinesBelowTheLimitAllPassInOrder) {
    auto scheduler = VirtualScheduler::create();
    auto sink = std::make_shared<test::RecordingDiagnosticSink>();
    auto log = RateLimitedLog::create(sink, scheduler->makeQueue("main"), scheduler->clock(), 10.0, 20);
    for (int round = 0; round < 5; ++round) {
        // Exactly 20 lines per window, which the limit still admits; a 21st would be left out.
        // Numbering runs on across rounds, so 0 to 99 proves both order and the absence of
        // summaries.
        for (int i = 0; i < 20; ++i) log->record("hello", std::to_string(round * 20 + i));
        scheduler->advance(10);
    }
    const auto lines = sink->lines();
    ASSERT_EQ(lines.size(), 100u);
    for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i].message, std::to_string(i));
}

TEST(RateLimitedLogTest, RepeatableLinesShareTheLimitAndReachTheSinkAsRepeatable) {
    auto scheduler = VirtualScheduler::create();
    auto sink = std::make_shared<test::RecordingDiagnosticSink>();
    auto log = RateLimitedLog::create(sink, scheduler->makeQueue("main"), scheduler->clock(), 60.0, 3);

    log->record("session", "connection activated");
    // The plain line above takes one of the three places, so requests 0 and 1 pass and requests 2,
    // 3 and 4 are counted. The sink gets three lines and one summary.
    for (int i = 0; i < 5; ++i) log->recordRepeatable("session", "request " + std::to_string(i) + " dropped");
    scheduler->advance(60);
    const auto lines = sink->lines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_FALSE(lines[0].repeatable);
    EXPECT_TRUE(lines[1].repeatable && lines[2].repeatable) << "the sink may count them";
    EXPECT_EQ(lines[2].message, "request 1 dropped");
    EXPECT_EQ(lines[3].message, "3 more lines from unauthenticated peers left out (at most 3 in 60 s)");
}

}  // namespace
}  // namespace tavelo
