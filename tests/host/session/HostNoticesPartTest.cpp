/*
 * Checks the record that HostNotices keeps of what it has sent, without a controller or a session.
 * Each send asks the fixture's callback for a channel, and a null answer means that nothing may go
 * out. What does go out crosses a loopback pair to the deck's channel, whose handler collects it.
 * Delivery is queued on the virtual scheduler, so the scheduler has to run before results are
 * read.
 */
#include <gtest/gtest.h>

#include "base/runtime/VirtualScheduler.h"
#include "core/net/LoopbackTransport.h"
#include "host/session/DiagnosticLines.h"
#include "host/session/HostNotices.h"
#include "platform/DataFolder.h"
#include "support/TestEnvironment.h"

namespace tavelo {
namespace {

// The notices on their own: a plain loopback channel stands in for the
// session, and a flag decides whether it may carry notices.
struct NoticesAlone : ::testing::Test {
    // Declared first because the data folder, and through it the log, is built from its path.
    test::TempDir dir;
    std::shared_ptr<VirtualScheduler> scheduler = VirtualScheduler::create();
    std::shared_ptr<platform::FixedDataFolder> dataFolder = std::make_shared<platform::FixedDataFolder>(dir.path());
    std::shared_ptr<HostDiagnosticLog> log = HostDiagnosticLog::create(*dataFolder, *scheduler);
    std::shared_ptr<MessageChannel> hostChannel;
    std::shared_ptr<MessageChannel> deckChannel;
    std::vector<HostNotice> received;
    bool deliverable = true;
    // The callback reads the fixture's members at the time of each call, so it may be set up
    // before SetUp has created hostChannel.
    HostNotices notices{log, [this] { return deliverable ? hostChannel : nullptr; }};

    void SetUp() override {
        auto [hostSide, deckSide] = LoopbackTransport::pair(*scheduler);
        hostChannel = MessageChannel::create(hostSide, *scheduler);
        deckChannel = MessageChannel::create(deckSide, *scheduler);
        // Set before the channels start so that no frame can arrive without a handler.
        deckChannel->setOnMessage([this](const FrameHeader& header, ByteReader& reader) {
            if (header.type == MessageType::hostNotice) received.push_back(HostNotice::decode(reader));
        });
        hostChannel->start();
        deckChannel->start();
    }
    // Drains queued work while the members its callbacks refer to are still alive.
    void TearDown() override { scheduler->runUntilIdle(); }
    std::vector<std::string> texts() {
        scheduler->runUntilIdle();
        std::vector<std::string> out;
        // Emptying the list means each call returns only what arrived since the one before.
        for (const auto& n : std::exchange(received, {})) out.push_back(n.isWithdrawal() ? "<withdrawn>" : n.text);
        return out;
    }
};

TEST_F(NoticesAlone, SentOncePerTextKeptOnlyWhileDeliverableAndSentAgainAfterForgetting) {
    notices.send(HostNoticeCode::encoderRestarted, HostNoticeSeverity::info, "a", HostNoticeAction::none);
    notices.send(HostNoticeCode::encoderRestarted, HostNoticeSeverity::info, "a", HostNoticeAction::none);
    EXPECT_EQ(texts(), std::vector<std::string>{"a"});
    EXPECT_TRUE(notices.hasActive());

    // Not deliverable: nothing is sent and nothing is recorded as sent.
    deliverable = false;
    notices.send(HostNoticeCode::screenRecordingPermissionMissing, HostNoticeSeverity::error, "b",
                 HostNoticeAction::openHostSettings);
    EXPECT_EQ(notices.active().count(HostNoticeCode::screenRecordingPermissionMissing), 0u);
    // A withdrawal then removes the record silently.
    notices.clear(HostNoticeCode::encoderRestarted);
    EXPECT_FALSE(notices.hasActive());
    EXPECT_TRUE(texts().empty());

    deliverable = true;
    // The silent withdrawal removed the record, so "a" goes out again. forgetAll drops the record
    // without telling the deck, which lets the same text through once more. The first clear then
    // sends a withdrawal and the second finds nothing to withdraw: "a", "a", "<withdrawn>".
    notices.send(HostNoticeCode::encoderRestarted, HostNoticeSeverity::info, "a", HostNoticeAction::none);
    notices.forgetAll();
    notices.send(HostNoticeCode::encoderRestarted, HostNoticeSeverity::info, "a", HostNoticeAction::none);
    notices.clear(HostNoticeCode::encoderRestarted);
    notices.clear(HostNoticeCode::encoderRestarted);
    EXPECT_EQ(texts(), (std::vector<std::string>{"a", "a", "<withdrawn>"}));
}

}  // namespace
}  // namespace tavelo
