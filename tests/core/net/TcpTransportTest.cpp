// NWConnectionTransport's own rules over a scripted connection, on the virtual clock.

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>

#include "core/channel/MessageChannel.h"
#include "core/net/NetworkTransport.h"
#include "core/wire/Framing.h"
#include "base/runtime/VirtualScheduler.h"

namespace tavelo {
namespace {

// A connection whose events the test produces by hand.
class FakeConnection : public TcpConnection {
public:
    struct Receive {
        size_t minimum, maximum;
        ReceiveCompletion completion;
    };

    void setStateHandler(StateHandler handler) override { stateHandler = std::move(handler); }
    void setViabilityHandler(std::function<void(bool)> handler) override { viabilityHandler = std::move(handler); }
    void start(std::shared_ptr<SerialQueue> q) override {
        queue = std::move(q);
        ++starts;
    }
    void receive(size_t minimum, size_t maximum, ReceiveCompletion completion) override {
        receives.push_back({minimum, maximum, std::move(completion)});
    }
    void send(Bytes bytes, SendCompletion completion) override {
        sent.push_back(std::move(bytes));
        sends.push_back(std::move(completion));
    }
    void cancel() override {
        ++cancels;
        if (stateHandler) stateHandler(State::cancelled, {});
    }
    std::optional<std::string> remoteHost() const override { return "192.0.2.7"; }
    std::optional<uint16_t> remotePort() const override { return 4000; }
    platform::InterfaceKind interfaceKind() const override { return platform::InterfaceKind::wired; }
    int nativeHandle() const override { return -1; }
    std::optional<Delivery> delivery() const override { return tells ? std::optional<Delivery>(kernel) : std::nullopt; }
    void setDropTimeLifted(bool lifted) override { liftings.push_back(lifted); }

    // Completes the oldest outstanding read.
    void completeRead(std::optional<Bytes> bytes, bool eof, std::optional<std::string> error) {
        ASSERT_FALSE(receives.empty());
        auto r = std::move(receives.front());
        receives.pop_front();
        r.completion(std::move(bytes), eof, std::move(error));
    }

    StateHandler stateHandler;
    std::function<void(bool)> viabilityHandler;
    std::shared_ptr<SerialQueue> queue;
    std::deque<Receive> receives;
    std::vector<Bytes> sent;
    std::deque<SendCompletion> sends;
    int starts = 0;
    int cancels = 0;
    bool tells = false;  // whether delivery() answers
    Delivery kernel;
    std::vector<bool> liftings;
};

struct TcpTransportRules : ::testing::Test {
    void SetUp() override {
        scheduler = VirtualScheduler::create();
        queue = scheduler->makeQueue("tavelo.server");
        connection = std::make_shared<FakeConnection>();
        transport = std::make_shared<NWConnectionTransport>(connection, queue, 65536);
        transport->setOnState([this](const TransportState& s) { states.push_back(s); });
        transport->setOnReliableBytes([this](Bytes b) { chunks.push_back(std::move(b)); });
        transport->setOnDatagramBytes([this](Bytes b) { datagrams.push_back(std::move(b)); });
        transport->start();
    }
    void ready() { connection->stateHandler(TcpConnection::State::ready, {}); }

    std::shared_ptr<VirtualScheduler> scheduler;
    std::shared_ptr<SerialQueue> queue;
    std::shared_ptr<FakeConnection> connection;
    std::shared_ptr<NWConnectionTransport> transport;
    std::vector<TransportState> states;
    std::vector<Bytes> chunks;
    std::vector<Bytes> datagrams;
};

TEST_F(TcpTransportRules, ConnectionStatesMapToTransportStates) {
    struct Case {
        TcpConnection::State state;
        std::string error;
        TransportState expected;
    };
    const std::vector<Case> cases = {
        {TcpConnection::State::setup, "", TransportState::setup()},
        {TcpConnection::State::preparing, "", TransportState::setup()},
        {TcpConnection::State::waiting, "Network is unreachable", TransportState::setup()},
        {TcpConnection::State::ready, "", TransportState::ready()},
        {TcpConnection::State::failed, "Connection refused", TransportState::failed("Connection refused")},
        {TcpConnection::State::cancelled, "", TransportState::cancelled()},
    };
    for (const auto& c : cases) {
        states.clear();
        connection->stateHandler(c.state, c.error);
        ASSERT_EQ(states.size(), 1u);
        EXPECT_EQ(states[0], c.expected) << c.expected.description();
    }
    EXPECT_EQ(connection->starts, 1);
    EXPECT_EQ(connection->queue, queue);
}

TEST_F(TcpTransportRules, ReadyIssuesReadsOfAtMostMaxReceive) {
    EXPECT_TRUE(connection->receives.empty());
    ready();
    ASSERT_EQ(connection->receives.size(), 1u);
    EXPECT_EQ(connection->receives[0].minimum, 1u);
    EXPECT_EQ(connection->receives[0].maximum, 65536u);
}

TEST_F(TcpTransportRules, ReadLoopOutcomes) {
    ready();
    // An empty chunk is not delivered and the loop goes on.
    connection->completeRead(Bytes{}, false, std::nullopt);
    EXPECT_TRUE(chunks.empty());
    ASSERT_EQ(connection->receives.size(), 1u);
    // Plain bytes: delivered, next read.
    connection->completeRead(Bytes{1, 2, 3}, false, std::nullopt);
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks[0], (Bytes{1, 2, 3}));
    ASSERT_EQ(connection->receives.size(), 1u);
    // Bytes with the end of the stream: the bytes first, then cancelled, no further read.
    connection->completeRead(Bytes{4}, true, std::nullopt);
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunks[1], Bytes{4});
    EXPECT_EQ(states.back(), TransportState::cancelled());
    EXPECT_TRUE(connection->receives.empty());
}

TEST_F(TcpTransportRules, BytesWithErrorDeliverThenFail) {
    ready();
    connection->completeRead(Bytes{9, 9}, false, std::string("Connection reset by peer"));
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(states.back(), TransportState::failed("Connection reset by peer"));
    EXPECT_TRUE(connection->receives.empty());
}

TEST_F(TcpTransportRules, BacklogRisesAtOnceAndFallsOnCompletionEvenOnError) {
    transport->sendReliable(Bytes(100));
    transport->sendReliable(Bytes(40));
    EXPECT_EQ(transport->reliableBacklogBytes(), 140);
    connection->sends.front()(std::nullopt);
    connection->sends.pop_front();
    EXPECT_EQ(transport->reliableBacklogBytes(), 40);
    EXPECT_TRUE(states.empty());
    connection->sends.front()(std::string("Broken pipe"));
    EXPECT_EQ(transport->reliableBacklogBytes(), 0);
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(states[0], TransportState::failed("send failed: Broken pipe"));
}

// One rule judges the peer, however much waits for it: bytes it acknowledged.
// A peer reading slowly acknowledges nothing until its window reopens, here
// once every 20 s, and keeps its connection for as long as it goes on, below
// the backlog limit and above it. Once it acknowledges nothing more it is
// ended after the grace, not before, even while bytes are still written into
// the socket's buffers: writes are not what the peer took.
TEST_F(TcpTransportRules, APeerIsJudgedByTheBytesItAcknowledgedBelowAndAboveTheLimit) {
    const double grace = NWConnectionTransport::peerProgressGrace;
    constexpr double windowReopensEvery = 20.0;
    ASSERT_LT(windowReopensEvery, grace);
    enum class Level { belowTheLimit, aboveTheLimit };
    for (const Level level : {Level::belowTheLimit, Level::aboveTheLimit}) {
        SCOPED_TRACE(level == Level::belowTheLimit ? "below the limit" : "above the limit");
        states.clear();
        SetUp();
        ready();
        connection->tells = true;
        auto ended = [&] {
            return std::any_of(states.begin(), states.end(), [](const auto& s) { return s.isTerminal(); });
        };
        if (level == Level::belowTheLimit) {
            transport->sendReliable(Bytes(300'000));
            connection->sends.front()(std::nullopt);  // all of it in the system's buffers
            connection->sends.pop_front();
            connection->kernel = {300'000, 300'000, true};  // the peer's window is shut
        } else {
            // One record: it stays above the limit until all of it is out.
            transport->sendReliable(Bytes(static_cast<size_t>(Transport::sendBacklogLimitBytes + 1)));
            connection->sent.clear();  // the fake keeps no copy
            connection->kernel = {4'000'000, 4'000'000, true};
        }
        scheduler->runUntilIdle();

        // 1,448 bytes once every 20 s, for ten graces.
        for (int step = 0; step < 12; ++step) {
            scheduler->advance(windowReopensEvery);
            connection->kernel.unacknowledged -= 1'448;
            ASSERT_FALSE(ended()) << "after " << (step + 1) * windowReopensEvery << " s: "
                                  << states.back().description();
        }
        if (level == Level::aboveTheLimit) {
            EXPECT_GT(transport->reliableBacklogBytes(), Transport::sendBacklogLimitBytes);
        }

        // It takes nothing more; the socket's buffers still take a little now and then.
        for (double waited = 0; waited < grace - 0.5; waited += 3.0) {
            connection->kernel.written += 65'536;
            connection->kernel.unacknowledged += 65'536;
            scheduler->advance(std::min(3.0, grace - 0.5 - waited));
        }
        EXPECT_FALSE(ended());
        scheduler->advance(1.0);
        ASSERT_TRUE(ended());
        EXPECT_EQ(*std::find_if(states.begin(), states.end(), [](const auto& s) { return s.isTerminal(); }),
                  TransportState::failed("Connection timed out"));
        EXPECT_EQ(connection->cancels, 1);
    }

    // A peer that answers nothing at all, not even the probes of its window,
    // is gone: it is ended after the system's own drop time, not the grace.
    states.clear();
    SetUp();
    ready();
    connection->tells = true;
    transport->sendReliable(Bytes(300'000));
    connection->sends.front()(std::nullopt);
    connection->sends.pop_front();
    connection->kernel = {300'000, 300'000, true, true};
    auto end = [&] { return std::find_if(states.begin(), states.end(), [](const auto& s) { return s.isTerminal(); }); };
    scheduler->advance(NWConnectionTransport::silentPeerGrace - 0.5);
    EXPECT_EQ(end(), states.end());
    scheduler->advance(1.0);
    ASSERT_NE(end(), states.end());
    EXPECT_EQ(*end(), TransportState::failed("Connection timed out"));
}

// Written bytes that wait for a slow peer: the system's drop time is lifted
// while they wait, so a peer that acknowledges a little every few seconds
// keeps its connection however long the wait, below the backlog limit as
// well; one that acknowledges nothing for the grace is failed as the system
// would have failed it; one merely slow to acknowledge is not judged. Once
// nothing waits, the drop time is back.
TEST_F(TcpTransportRules, WrittenBytesWaitingForASlowPeerAreJudgedByItsProgress) {
    const double grace = NWConnectionTransport::peerProgressGrace;
    ready();
    auto ended = [&] { return std::any_of(states.begin(), states.end(), [](const auto& s) { return s.isTerminal(); }); };

    // While the connection cannot tell, its drop time stays; the next send asks again.
    transport->sendReliable(Bytes(40));
    connection->sends.front()(std::nullopt);
    connection->sends.pop_front();
    scheduler->runUntilIdle();
    EXPECT_TRUE(connection->liftings.empty());
    connection->tells = true;

    transport->sendReliable(Bytes(300'000));
    // Not yet written to the socket: nothing waits for the peer, however long.
    scheduler->advance(2 * grace);
    EXPECT_FALSE(ended());
    connection->sends.front()(std::nullopt);  // all of it in the system's buffers
    connection->sends.pop_front();
    connection->kernel = {300'000, 300'000, true};  // the peer's window is shut
    scheduler->runUntilIdle();
    EXPECT_EQ(connection->liftings, (std::vector<bool>{true}));
    ASSERT_EQ(transport->reliableBacklogBytes(), 0);

    // 1,448 bytes every 2.5 s for a minute: about 600 B/s.
    for (int step = 0; step < 24; ++step) {
        scheduler->advance(2.5);
        connection->kernel.unacknowledged -= 1'448;
        transport->sendReliable(Bytes(40));  // a heartbeat answer, written at once
        connection->sends.front()(std::nullopt);
        connection->sends.pop_front();
        connection->kernel.written += 40;
        connection->kernel.unacknowledged += 40;
    }
    scheduler->advance(grace - 0.5);
    EXPECT_FALSE(ended());
    EXPECT_EQ(connection->liftings, (std::vector<bool>{true}));

    // Everything is acknowledged: the drop time is back, and no watch is left running.
    connection->kernel.unacknowledged = 0;
    scheduler->advance(NWConnectionTransport::progressLookInterval);
    EXPECT_EQ(connection->liftings, (std::vector<bool>{true, false}));
    scheduler->advance(3 * grace);
    EXPECT_FALSE(ended());

    // A peer that is only slow to acknowledge, its window open, is not waited on.
    transport->sendReliable(Bytes(40));
    connection->sends.front()(std::nullopt);
    connection->sends.pop_front();
    connection->kernel = {connection->kernel.written + 40, 40, false};
    scheduler->advance(3 * grace);
    EXPECT_FALSE(ended());
    connection->kernel.unacknowledged = 0;
    scheduler->advance(NWConnectionTransport::progressLookInterval);
    ASSERT_EQ(connection->liftings, (std::vector<bool>{true, false, true, false}));

    // The next wait: the peer stops taking anything.
    transport->sendReliable(Bytes(100'000));
    connection->sends.front()(std::nullopt);
    connection->sends.pop_front();
    connection->kernel = {connection->kernel.written + 100'000, 100'000, true};
    scheduler->runUntilIdle();
    EXPECT_EQ(connection->liftings, (std::vector<bool>{true, false, true, false, true}));
    scheduler->advance(grace - 0.5);
    EXPECT_FALSE(ended());
    scheduler->advance(1.0);
    ASSERT_TRUE(ended());
    EXPECT_EQ(*std::find_if(states.begin(), states.end(), [](const auto& s) { return s.isTerminal(); }),
              TransportState::failed("Connection timed out"));
    EXPECT_EQ(connection->cancels, 1);
}

TEST_F(TcpTransportRules, PathLossEndsTheTransportOnlyAfterTheGrace) {
    ready();
    states.clear();
    // Lost and back within a second: nothing.
    connection->viabilityHandler(false);
    scheduler->advance(1.0);
    connection->viabilityHandler(true);
    scheduler->advance(5.0);
    EXPECT_TRUE(states.empty());
    // Lost for good: failed after 1.5 s, not before.
    connection->viabilityHandler(false);
    scheduler->advance(1.49);
    EXPECT_TRUE(states.empty());
    scheduler->advance(0.02);
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(states[0], TransportState::failed("network path lost"));
}

TEST_F(TcpTransportRules, StopWithinTheGraceSilencesThePathLoss) {
    ready();
    connection->viabilityHandler(false);
    scheduler->advance(0.5);
    states.clear();
    transport->stop();
    scheduler->advance(5.0);
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(states[0], TransportState::cancelled());
    EXPECT_EQ(connection->cancels, 1);
}

TEST_F(TcpTransportRules, DatagramLaneAttachReplaceDetachAndStop) {
    std::vector<std::string> calls;
    // Without a lane datagrams are dropped.
    EXPECT_FALSE(transport->supportsDatagrams());
    transport->sendDatagram(Bytes{1});
    transport->detachDatagramLane();  // nothing to detach: nothing happens
    EXPECT_TRUE(calls.empty());

    transport->attachDatagramLane([&](Bytes) { calls.push_back("send A"); }, [&] { calls.push_back("stop A"); });
    transport->attachDatagramLane([&](Bytes) { calls.push_back("send B"); }, [&] { calls.push_back("stop B"); });
    EXPECT_TRUE(transport->supportsDatagrams());
    transport->sendDatagram(Bytes{2});
    EXPECT_EQ(calls, (std::vector<std::string>{"send B"}));  // A was dropped without its stop

    transport->stop();
    EXPECT_EQ(calls, (std::vector<std::string>{"send B", "stop B"}));
    EXPECT_TRUE(transport->supportsDatagrams());  // stop leaves the lane attached

    transport->detachDatagramLane();
    EXPECT_EQ(calls, (std::vector<std::string>{"send B", "stop B", "stop B"}));
    EXPECT_FALSE(transport->supportsDatagrams());
    transport->sendDatagram(Bytes{3});
    EXPECT_EQ(calls.size(), 3u);
}

TEST_F(TcpTransportRules, DeliverDatagramReachesTheOwner) {
    transport->deliverDatagram(Bytes{7, 8});
    ASSERT_EQ(datagrams.size(), 1u);
    EXPECT_EQ(datagrams[0], (Bytes{7, 8}));
}

TEST_F(TcpTransportRules, ReleasedTransportReportsNothing) {
    ready();
    auto handler = connection->stateHandler;
    transport.reset();
    handler(TcpConnection::State::failed, "late");
    connection->completeRead(Bytes{1}, false, std::nullopt);
    EXPECT_EQ(states, (std::vector<TransportState>{TransportState::ready()}));
    EXPECT_TRUE(chunks.empty());
}

// A channel whose owner holds again while the resume hands it the frames it
// kept, or holds from another thread between its resume and the transport's
// turn: no further read is taken until the owner resumes.
TEST_F(TcpTransportRules, AHoldMadeWhileTheResumeHandsOnTheKeptFramesTakesNoFurtherRead) {
    enum class When { whileTheKeptFramesGoOn, betweenTheResumeAndTheTransportsTurn };
    for (const When when : {When::whileTheKeptFramesGoOn, When::betweenTheResumeAndTheTransportsTurn}) {
        SCOPED_TRACE(when == When::whileTheKeptFramesGoOn ? "while the kept frames go on"
                                                          : "between the resume and the transport's turn");
        SetUp();
        auto channel = MessageChannel::create(transport, *scheduler);
        std::vector<MessageType> got;
        channel->setOnMessage([&](const FrameHeader& header, ByteReader&) {
            got.push_back(header.type);
            if (got.size() == 1 || (when == When::whileTheKeptFramesGoOn && got.size() == 2)) channel->holdDelivery();
        });
        const std::vector<MessageType> types = {MessageType::heartbeat, MessageType::requestRunningApps,
                                                MessageType::windowControl};
        Bytes three;
        for (const auto type : types) {
            const Bytes frame = Framing::encodeReliableRaw(ChannelID::control, type, 0, ByteView{});
            three.insert(three.end(), frame.begin(), frame.end());
        }
        ready();
        ASSERT_EQ(connection->receives.size(), 1u);
        connection->completeRead(std::move(three), false, std::nullopt);
        ASSERT_EQ(got.size(), 1u);
        ASSERT_TRUE(connection->receives.empty());

        channel->resumeDelivery();
        if (when == When::betweenTheResumeAndTheTransportsTurn) channel->holdDelivery();
        scheduler->runUntilIdle();
        EXPECT_EQ(got.size(), when == When::whileTheKeptFramesGoOn ? 2u : 1u);
        EXPECT_TRUE(channel->deliveryHeld());
        EXPECT_TRUE(connection->receives.empty()) << "a read was taken while the owner holds";

        channel->resumeDelivery();
        scheduler->runUntilIdle();
        EXPECT_EQ(got, types);
        EXPECT_EQ(connection->receives.size(), 1u);
    }
}

}  // namespace
}  // namespace tavelo
