// The end of a live session whose deck closes its connection while its
// requests still wait: the whole controller on the virtual clock with the
// recording services, over LAN transports whose sockets the test scripts.
#include <gtest/gtest.h>

#include "core/wire/SessionMessages.h"
#include "core/wire/WireProtocol.h"
#include "host/session/ControllerHarness.h"
#include "host/session/ScriptedDeck.h"

namespace tavelo {
namespace {

using test::ScriptedDeck;

struct SessionEnd : test::ControllerHarness {
    size_t lines(const std::string& prefix) {
        size_t n = 0;
        for (const auto& line : logLines("session")) n += line.starts_with(prefix);
        return n;
    }
    // Answers to RequestRunningApps that were made: the list and the displays.
    size_t answers() const {
        return calls->count("focus.sendRunningApps") + calls->count("streaming.sendDisplayList");
    }
};

// The deck sends a burst and closes at once: every answer the host writes
// fails, as a closed pipe. The session ends once, at the deck's close after
// the last of its records (the deck's keys are released once, one "channel
// cancelled" and one "session ended" line, no failure), the requests still
// waiting on the main thread are not answered, nothing is written once a
// write has failed, and the next deck is served as soon as it asks.
TEST_F(SessionEnd, ADeckThatClosesWithRequestsWaitingEndsItsSessionOnceAndGetsNoAnswers) {
    constexpr int requests = 1000;
    buildAndStart();
    ScriptedDeck alpha(*controller, *scheduler);
    calls->clear();

    // Read at once: the heartbeats are answered on the connection's thread
    // before the first failed write comes back.
    Bytes burst;
    for (uint32_t i = 0; i < requests; ++i) {
        alpha.add(burst, Heartbeat{i, 0});
        alpha.add(burst, RequestRunningApps{});
    }
    // Read after the first failure came back.
    Bytes late;
    for (uint32_t i = 0; i < 100; ++i) alpha.add(late, Heartbeat{requests + i, 0});
    alpha.socket->peerGone = true;
    alpha.socket->arrive(std::move(burst));
    alpha.socket->arrive(std::move(late));
    alpha.socket->arrive(std::nullopt);
    scheduler->runUntilIdle();

    EXPECT_FALSE(controller->activeChannel());
    EXPECT_EQ(calls->count("input.releaseAllKeys"), 1u);
    EXPECT_EQ(lines("session ended generation=1"), 1u);
    EXPECT_EQ(lines("channel failed"), 0u);
    EXPECT_EQ(lines("channel cancelled generation=1"), 1u);
    EXPECT_EQ(answers(), 0u);
    EXPECT_EQ(alpha.socket->failedWrites, requests) << "nothing is written after the first write failed";

    ScriptedDeck beta(*controller, *scheduler);
    EXPECT_EQ(controller->sessionGeneration(), 2u);
    Bytes ask;
    beta.add(ask, RequestRunningApps{});
    beta.add(ask, Heartbeat{1, 0});
    beta.socket->arrive(std::move(ask));
    scheduler->runUntilIdle();
    EXPECT_EQ(calls->count("focus.sendRunningApps"), 1u);
    EXPECT_EQ(beta.socket->written.size(), 1u) << "its heartbeat is answered";
    EXPECT_EQ(calls->count("input.releaseAllKeys"), 1u);
}

}  // namespace
}  // namespace tavelo
