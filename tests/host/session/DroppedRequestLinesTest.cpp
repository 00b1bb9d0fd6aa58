// A deck that repeats a request its connection has no room to answer: each one
// is dropped, and the diagnostic log keeps what it held before the flood.
#include <gtest/gtest.h>

#include <functional>

#include "core/wire/ClipboardMessages.h"
#include "core/wire/SessionMessages.h"
#include "core/wire/WireProtocol.h"
#include "support/FakeTransport.h"
#include "tests/host/session/ControllerHarness.h"

namespace tavelo {
namespace {

struct DroppedRequests : test::ControllerHarness {};

TEST_F(DroppedRequests, TwentyThousandDroppedClipboardReadsLeaveAFewCountedLinesAndTheEarlierOnes) {
    buildAndStart();
    const auto before = logLines();
    ASSERT_FALSE(before.empty());
    // A live session whose connection holds a full send backlog.
    auto transport = std::make_shared<test::FakeTransport>();
    transport->backlog = Transport::sendBacklogLimitBytes;
    auto channel = MessageChannel::create(transport, *scheduler);
    auto cipher = std::make_shared<SessionCipher>(Bytes(32, 0x42), false);
    channel->installCipher(cipher);
    HostControllerTestPeer::setSession(*controller, channel, cipher, ClientCapabilities{});

    for (uint32_t i = 1; i <= 20'000; ++i) {
        HostControllerTestPeer::liveMessage(*controller, ClipboardCommand{ClipboardCommandAction::read, i});
        scheduler->advance(1.0 / 16'384);
    }
    scheduler->advance(2);

    const auto lines = logLines();
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "TaveloHost" / "host.log.1"));
    ASSERT_GE(lines.size(), before.size());
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + static_cast<long>(before.size())), before);
    size_t dropLines = 0;
    size_t requests = 0;
    for (const auto& line : lines) {
        if (!line.starts_with("[clipboard] clipboard read dropped transfer=")) continue;
        ++dropLines;
        requests += test::repeatsIn(line);
    }
    // A burst of ten lines, then one for each second of the flood with its count.
    EXPECT_EQ(dropLines, 12u);
    EXPECT_EQ(requests, 20'000u);
    EXPECT_TRUE(lines.back().starts_with("[clipboard] clipboard read dropped transfer=20000: 67108864 bytes wait to "
                                         "be sent ("))
        << lines.back();
    EXPECT_EQ(transport->reliableSent.size(), 0u);
}

// A deck that holds its connection's backlog at the limit and asks as fast as
// it can: heartbeats go unanswered, the app list and its displays are not
// built, and results it must have take no more than the reserve, so the host
// holds no more for it however long it goes on. Once the backlog is below the
// limit, each request is answered again.
TEST_F(DroppedRequests, AFloodAtTheBacklogLimitQueuesNoMoreThanTheReserve) {
    struct Case {
        const char* name;
        std::function<void(HostController&, uint32_t, const std::shared_ptr<MessageChannel>&)> ask;
        bool answeredFromReserve;
    };
    const Case cases[] = {
        {"heartbeats, answered on the channel's thread",
         [](HostController& c, uint32_t i, const std::shared_ptr<MessageChannel>& channel) {
             EXPECT_TRUE(HostControllerTestPeer::liveFrameOffMain(c, Heartbeat{i, 0}, channel));
         },
         false},
        {"running apps, answered with the displays",
         [](HostController& c, uint32_t, const std::shared_ptr<MessageChannel>&) {
             HostControllerTestPeer::liveMessage(c, RequestRunningApps{});
         },
         false},
        {"pastes of a clipboard that never arrived, each answered with a result",
         [](HostController& c, uint32_t i, const std::shared_ptr<MessageChannel>&) {
             HostControllerTestPeer::liveMessage(c, ClipboardCommand{ClipboardCommandAction::paste, i});
         },
         true},
    };
    buildAndStart();
    // Pastes are carried out at a few a second: here every one is, as if each
    // came a second after the one before.
    struct SecondPerLook final : Clock {
        mutable double seconds = 0;
        double uptime() const override { return seconds += 1; }
        WallTime now() const override { return {}; }
    };
    HostControllerTestPeer::replaceRequestBudget(*controller, std::make_shared<SecondPerLook>());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto transport = std::make_shared<test::FakeTransport>();
        transport->backlog = Transport::sendBacklogLimitBytes;
        auto channel = MessageChannel::create(transport, *scheduler);
        auto cipher = std::make_shared<SessionCipher>(Bytes(32, 0x42), false);
        channel->installCipher(cipher);
        HostControllerTestPeer::setSession(*controller, channel, cipher, ClientCapabilities{});
        calls->clear();
        auto queued = [&] {
            int64_t sum = 0;
            for (const auto& frame : transport->reliableSent) sum += static_cast<int64_t>(frame.size());
            return sum;
        };

        constexpr uint32_t requests = 50'000;
        for (uint32_t i = 1; i <= requests; ++i) c.ask(*controller, i, channel);
        scheduler->runUntilIdle();
        EXPECT_LE(queued(), Transport::sendBacklogReserveBytes);
        if (c.answeredFromReserve) {
            EXPECT_GT(queued(), 0);
            EXPECT_GT(channel->droppedAtBacklogLimit(), 0u);
        } else {
            EXPECT_EQ(queued(), 0);
        }
        EXPECT_EQ(calls->count("streaming.sendDisplayList"), 0u);
        EXPECT_EQ(calls->count("streaming.sendDisplayGeometry"), 0u);

        transport->backlog = Transport::sendBacklogLimitBytes - 1;
        const auto before = transport->reliableSent.size();
        c.ask(*controller, requests + 1, channel);
        scheduler->runUntilIdle();
        EXPECT_EQ(transport->reliableSent.size() + calls->count("streaming.sendDisplayList"), before + 1)
            << "answered below the limit";
    }
}

}  // namespace
}  // namespace tavelo
