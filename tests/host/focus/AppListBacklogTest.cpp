// The app list and icon answers to a deck whose connection takes nothing more:
// they stop once the send backlog is full, with one line each, while the
// records the session depends on still go out in order.
#include <gtest/gtest.h>

#include <numeric>

#include "AppListFixture.h"
#include "base/runtime/VirtualScheduler.h"
#include "core/wire/AppIconMessages.h"
#include "core/wire/ClipboardMessages.h"
#include "core/wire/SessionMessages.h"
#include "host/focus/AppListService.h"
#include "support/FakeTransport.h"
#include "support/RecordingDiagnosticSink.h"

namespace tavelo {
namespace {

using platform::SimAppCatalog;
using test::runningApp;

// A peer that reads nothing: every byte sent stays in the backlog, which
// starts `initial` bytes short of nothing.
class StalledTransport final : public test::FakeTransport {
public:
    explicit StalledTransport(int64_t initial) : initial_(initial) {}
    // The test sends from one thread only.
    int64_t reliableBacklogBytes() const override {
        return std::accumulate(reliableSent.begin(), reliableSent.end(), initial_,
                               [](int64_t sum, const Bytes& b) { return sum + static_cast<int64_t>(b.size()); });
    }
    // The type of each reliable frame sent, in order (byte 5 of the frame).
    std::vector<MessageType> types() {
        std::lock_guard guard(lock);
        std::vector<MessageType> out;
        for (const auto& frame : reliableSent) out.push_back(static_cast<MessageType>(frame.at(5)));
        return out;
    }

private:
    int64_t initial_;
};

struct Session final : FocusSessionContext {
    std::shared_ptr<MessageChannel> channel;
    std::shared_ptr<MessageChannel> currentChannel() const override { return channel; }
    bool hasSessionCipher() const override { return true; }
    ClientCapabilities clientCapabilities() const override { return ClientCapabilities::appIconsOnDemand; }
    void sendDisplayGeometry() override {}
};

TEST(AppListBacklog, AnswersStopAtTheLimitWhileSessionRecordsGoOnInOrder) {
    test::AppListMac mac;
    mac.desktop->addApplication(runningApp(301, "Notes", "x.notes", std::nullopt, 1));
    mac.catalog->setApplicationIcon(301, SimAppCatalog::gradient(64, 64));
    auto scheduler = VirtualScheduler::create();
    auto log = std::make_shared<test::RecordingDiagnosticSink>();
    auto apps = AppListService::create(mac.ports(), scheduler->mainQueue(), log);
    // The connection already holds all but 200 kB of the limit.
    auto transport = std::make_shared<StalledTransport>(Transport::sendBacklogLimitBytes - 200'000);
    auto session = std::make_shared<Session>();
    session->channel = MessageChannel::create(transport, *scheduler);
    session->channel->installCipher(std::make_shared<SessionCipher>(Bytes(32, 0x42), false));
    apps->attachSession(session);

    // A deck that asks the same thing over and over.
    for (int i = 0; i < 2000; ++i) {
        apps->sendAppIcons({"x.notes"});
        apps->sendRunningApps();
    }
    session->channel->send(HeartbeatAck{1, 2});
    session->channel->send(ClipboardResult{7, true, ""});
    session->channel->send(HeartbeatAck{2, 3});
    scheduler->runUntilIdle();

    // What was sent before the limit was reached, and no more than one
    // answer beyond it.
    const int64_t backlog = transport->reliableBacklogBytes();
    EXPECT_GE(backlog, Transport::sendBacklogLimitBytes);
    EXPECT_LT(backlog, Transport::sendBacklogLimitBytes + 200'000);
    const auto types = transport->types();
    ASSERT_GE(types.size(), 3u);
    const size_t answers = types.size() - 3;
    EXPECT_GT(answers, 0u);
    EXPECT_EQ(std::vector<MessageType>(types.end() - 3, types.end()),
              (std::vector<MessageType>{MessageType::heartbeatAck, MessageType::clipboardResult,
                                        MessageType::heartbeatAck}));

    // Each dropped answer has its one line, recorded as one the log may count.
    size_t iconDrops = 0, listDrops = 0, repeatable = 0;
    for (const auto& line : log->lines()) {
        const bool icons = line.message.rfind("app icons requested=1 dropped: ", 0) == 0;
        const bool list = line.message.rfind("app list dropped: ", 0) == 0;
        iconDrops += icons ? 1 : 0;
        listDrops += list ? 1 : 0;
        if ((icons || list) && line.repeatable) ++repeatable;
    }
    EXPECT_EQ(iconDrops + listDrops + answers, 4000u);
    EXPECT_GT(iconDrops, 1900u);
    EXPECT_GT(listDrops, 1900u);
    EXPECT_EQ(repeatable, iconDrops + listDrops);
}

}  // namespace
}  // namespace tavelo
