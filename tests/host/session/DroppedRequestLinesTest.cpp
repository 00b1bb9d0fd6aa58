// A deck that repeats a request its connection has no room to answer: each one
// is dropped, and the diagnostic log keeps what it held before the flood.
#include <gtest/gtest.h>

#include "core/wire/ClipboardMessages.h"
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

}  // namespace
}  // namespace tavelo
