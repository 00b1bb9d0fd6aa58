/*
 * Drives a relay transport through a fake WebSocket and a virtual clock, so opening, the hello,
 * held delivery, backlog limits, keep-alive and closing can be checked without a network. A test
 * plays both sides: it calls the transport as its owner would, fires the handlers and stored
 * completions as the socket would, and lets the scheduler run before it looks at the recorded
 * states, sends and close codes. Much of the transport's work waits for the scheduler's queue, so
 * where a test places runUntilIdle or advance is part of what it checks. The fixture keeps the
 * newest socket but gathers the states of successive transports in one list, which is why the
 * loops clear it. The last tests cover role texts, relay URLs and the default configuration
 * without any transport.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/channel/MessageChannel.h"
#include "core/relay/RelayTransport.h"
#include "core/wire/Framing.h"
#include "support/AllocatedBytes.h"
#include "base/runtime/VirtualScheduler.h"
#include "tavelo/CryptoLabels.h"

namespace tavelo {
namespace {

using Json = nlohmann::json;

// Records what the transport asks of its WebSocket and lets the test play the
// socket's side: messages, receive errors and completions.
class FakeSocket : public RelayWebSocket {
public:
    // One send as the transport made it. The completion is stored and not run, so the bytes stay
    // in the transport's backlog until a test calls done with nullopt for success or with an
    // error.
    struct Sent {
        Bytes data;
        bool binary;
        RelayWebSocketCompletion done;
    };

    void open() override { opened = true; }
    void send(Bytes message, bool binary, RelayWebSocketCompletion done) override {
        sent.push_back(Sent{std::move(message), binary, std::move(done)});
    }
    void ping(RelayWebSocketCompletion done) override { pings.push_back(std::move(done)); }
    void setMaximumMessageSize(uint64_t bytes) override { maximumMessageSize = bytes; }
    void close(uint16_t code) override { closeCodes.push_back(code); }
    uint16_t closeCode() const override { return peerCloseCode; }
    std::string closeReason() const override { return peerCloseReason; }
    // Only records the request. The fake does not stop deliverBinary while reading is held, so a
    // test that wants to act like a real socket must look at readingHeld itself, as the flood test
    // does.
    bool holdReading() override {
        readingHeld = true;
        return true;
    }
    void resumeReading() override { readingHeld = false; }
    void consumed(size_t messageBytes) override { consumedSizes.push_back(messageBytes); }

    void deliverText(const std::string& text) { handlers.onMessage(Bytes(text.begin(), text.end()), false); }
    void deliverBinary(Bytes bytes) { handlers.onMessage(std::move(bytes), true); }

    // Leaves out text messages such as the hello. The result holds copies, payloads included, so a
    // test that wants to free data or use up a completion has to change the entries of sent
    // instead.
    std::vector<Sent> binaries() const {
        std::vector<Sent> out;
        for (const auto& s : sent) {
            if (s.binary) out.push_back(s);
        }
        return out;
    }

    RelayWebSocketHandlers handlers;
    RelayWebSocketOptions options;
    bool opened = false;
    std::vector<Sent> sent;
    std::vector<RelayWebSocketCompletion> pings;
    // Codes the transport closed with, in order. Comparing the whole list with a single code also
    // shows that the socket was not closed twice.
    std::vector<uint16_t> closeCodes;
    uint64_t maximumMessageSize = 0;
    // What the peer's close frame would have carried. Zero stands for no close code, and the
    // transport's failure text then has no close= part.
    uint16_t peerCloseCode = 0;
    std::string peerCloseReason;
    bool readingHeld = false;
    std::vector<size_t> consumedSizes;  // messages given back, in order
};

class RelayTransportTest : public ::testing::Test {
protected:
    // Fixes the wall clock because the hello's timestamp and the clock skew texts are computed
    // from it; 1'800'000'000 is the ts the signed hello is expected to carry.
    void SetUp() override { scheduler->setWallClock(WallTime(std::chrono::seconds(1'800'000'000))); }

    // Builds a transport that has not started, so a test can still set a signer or other handlers
    // before the hello goes out. The state handler is set here already, so the setup state is
    // recorded too.
    std::shared_ptr<RelayTransport> make(std::optional<std::string> token = std::nullopt) {
        RelayTransport::Options options;
        options.extraCAFile = std::nullopt;
        options.socketFactory = [this](const RelayWebSocketOptions& o, RelayWebSocketHandlers h) {
            auto s = std::make_shared<FakeSocket>();
            s->options = o;
            // Starts from the limit given in the options, so a test sees the limit in force at
            // opening even if setMaximumMessageSize was never called.
            s->maximumMessageSize = o.maximumMessageSize;
            s->handlers = std::move(h);
            // Each new transport replaces the fixture's socket. A test that makes a second
            // transport therefore talks to the second one's socket from then on.
            socket = s;
            return s;
        };
        auto t = RelayTransport::create(*scheduler, *RelayURL::parse("wss://relay.example.test/relay"),
                                        RelayTransport::Role::host, "0123456789abcdef", std::move(token), options);
        t->setOnState([this](const TransportState& s) { states.push_back(s); });
        return t;
    }

    // On return the queued opening work has run and the hello is in sent, but virtual time has not
    // moved on to the keep-alive: the first ping is still 25 s away.
    std::shared_ptr<RelayTransport> started(std::optional<std::string> token = std::nullopt) {
        auto t = make(std::move(token));
        t->start();
        scheduler->runUntilIdle();
        return t;
    }

    // Needs a transport that has already opened, since it reads the first entry of sent. It checks
    // with EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value.
    Json hello() const {
        EXPECT_FALSE(socket->sent.empty());
        EXPECT_FALSE(socket->sent.front().binary);
        return Json::parse(socket->sent.front().data);
    }

    std::shared_ptr<VirtualScheduler> scheduler = VirtualScheduler::create();
    std::shared_ptr<FakeSocket> socket;
    std::vector<TransportState> states;
};

TEST_F(RelayTransportTest, OpeningReportsSetupSendsHelloAndLimitsMessagesBeforeTheCipher) {
    auto t = started();
    ASSERT_TRUE(socket);
    EXPECT_TRUE(socket->opened);
    EXPECT_EQ(socket->options.url.host, "relay.example.test");
    EXPECT_EQ(states, std::vector{TransportState::setup()});
    EXPECT_EQ(socket->sent.size(), 1u);
    // JSON objects compare by content, not by key order, and an additional member makes them
    // differ, so this also shows that no token or signature fields were sent.
    EXPECT_EQ(hello(), (Json{{"role", "host"}, {"room", "0123456789abcdef"}}));
    // Nothing longer than a pre-key frame plus its length field until the owner says so.
    EXPECT_EQ(socket->maximumMessageSize, 4'194'312u);
    t->allowFullMessageSize();
    scheduler->runUntilIdle();
    // The limit goes from 4 MiB plus 8 bytes to 128 MiB, and the change reaches the open socket
    // through setMaximumMessageSize.
    EXPECT_EQ(socket->maximumMessageSize, 134'217'728u);
    // A second start opens nothing more.
    t->start();
    scheduler->runUntilIdle();
    EXPECT_EQ(states.size(), 1u);
}

// A channel whose owner falls behind holds the WebSocket's reading: the
// frames read before the hold are kept, and go on in order once the owner
// resumes, before the socket reads on.
TEST_F(RelayTransportTest, AnOwnerThatFallsBehindHoldsTheSocketsReadingUntilItResumes) {
    auto t = started();
    auto channel = MessageChannel::create(t, *scheduler);
    std::vector<MessageType> got;
    channel->setOnMessage([&](const FrameHeader& header, ByteReader&) {
        got.push_back(header.type);
        // Holds on the first frame alone, so after the resume the remaining frames pass without
        // another hold.
        if (got.size() == 1) channel->holdDelivery();
    });
    auto frame = [](MessageType type) { return Framing::encodeReliableRaw(ChannelID::control, type, 0, ByteView{}); };
    // Two frames are joined in one WebSocket message so that the hold falls in the middle of a
    // message and the second frame has to be kept.
    Bytes two = frame(MessageType::heartbeat);
    const Bytes second = frame(MessageType::requestRunningApps);
    two.insert(two.end(), second.begin(), second.end());
    socket->deliverBinary(std::move(two));
    // Handed over before the scheduler runs, so this message is already on its way when the first
    // frame causes the hold. Holding the socket's reading cannot take it back; it has to be kept
    // behind the second frame.
    socket->deliverBinary(frame(MessageType::windowControl));
    scheduler->runUntilIdle();
    EXPECT_EQ(got, std::vector<MessageType>{MessageType::heartbeat});
    EXPECT_TRUE(socket->readingHeld);
    EXPECT_TRUE(channel->deliveryHeld());

    channel->resumeDelivery();
    scheduler->runUntilIdle();
    EXPECT_EQ(got, (std::vector<MessageType>{MessageType::heartbeat, MessageType::requestRunningApps,
                                             MessageType::windowControl}));
    EXPECT_FALSE(socket->readingHeld);
}

// An owner that holds again while the resume hands it the frames it kept (it
// has fallen behind once more), or that holds from another thread between its
// resume and the transport's turn: the socket does not read on, and the frames
// left wait until the next resume.
TEST_F(RelayTransportTest, AHoldMadeWhileTheResumeHandsOnTheKeptFramesKeepsTheSocketsReadingHeld) {
    // The two moments at which a new hold can overtake a resume. The first comes from inside the
    // message callback, the second before the queue has acted on the resume.
    enum class When { whileTheKeptFramesGoOn, betweenTheResumeAndTheTransportsTurn };
    for (const When when : {When::whileTheKeptFramesGoOn, When::betweenTheResumeAndTheTransportsTurn}) {
        SCOPED_TRACE(when == When::whileTheKeptFramesGoOn ? "while the kept frames go on"
                                                          : "between the resume and the transport's turn");
        auto t = started();
        auto channel = MessageChannel::create(t, *scheduler);
        std::vector<MessageType> got;
        channel->setOnMessage([&](const FrameHeader& header, ByteReader&) {
            got.push_back(header.type);
            // The first frame causes a hold in both cases; the second does so only in the case
            // where the owner falls behind again during the resume. By the last resume neither
            // condition can be met, so the rest goes through.
            if (got.size() == 1 || (when == When::whileTheKeptFramesGoOn && got.size() == 2)) channel->holdDelivery();
        });
        const std::vector<MessageType> types = {MessageType::heartbeat, MessageType::requestRunningApps,
                                                MessageType::windowControl};
        Bytes three;
        for (const auto type : types) {
            const Bytes frame = Framing::encodeReliableRaw(ChannelID::control, type, 0, ByteView{});
            three.insert(three.end(), frame.begin(), frame.end());
        }
        socket->deliverBinary(std::move(three));
        scheduler->runUntilIdle();
        ASSERT_EQ(got.size(), 1u);
        ASSERT_TRUE(socket->readingHeld);

        channel->resumeDelivery();
        // Holding before runUntilIdle stands in for another thread: the resume has been asked for,
        // but the transport has not yet had its turn.
        if (when == When::betweenTheResumeAndTheTransportsTurn) channel->holdDelivery();
        scheduler->runUntilIdle();
        // With a hold during the resume, the second of the three frames gets out and the third
        // waits. With a hold before the transport's turn, the resume hands on nothing, so the
        // count stays at 1.
        const size_t delivered = when == When::whileTheKeptFramesGoOn ? 2u : 1u;
        EXPECT_EQ(got.size(), delivered);
        EXPECT_TRUE(channel->deliveryHeld());
        EXPECT_TRUE(socket->readingHeld) << "the socket reads on while its owner holds";

        channel->resumeDelivery();
        scheduler->runUntilIdle();
        // Comparing the whole list shows that the frames left over by the second hold were neither
        // lost, repeated nor reordered.
        EXPECT_EQ(got, types);
        EXPECT_FALSE(socket->readingHeld);
    }
}

// A deck floods the relay with 1 MiB messages while the owner serves a few
// frames at a time and holds whenever 32 wait: the socket reads a message only
// while the owner does not hold, so what the host keeps stays near one message
// and one line, however long the flood lasts.
TEST_F(RelayTransportTest, AFloodWhileTheOwnerIsBehindKeepsWhatTheHostHoldsSmall) {
    if (!test::PeakAllocatedBytes::available()) GTEST_SKIP() << "allocations are seen only under AddressSanitizer";
    constexpr size_t line = 32;
    constexpr int rounds = 100;
    auto t = started();
    auto channel = MessageChannel::create(t, *scheduler);
    size_t waiting = 0;
    channel->setOnMessage([&](const FrameHeader&, ByteReader&) {
        // Counts frames the owner has taken but not yet served. The hold comes with the 32nd, so
        // half of the first 64-frame message is still undelivered at that point.
        if (++waiting >= line) channel->holdDelivery();
    });
    Bytes message;
    const Bytes frame = Framing::encodeReliableRaw(ChannelID::control, MessageType::windowControl, 0,
                                                   Bytes(16 * 1024, 0x33));
    // 64 frames with 16 KiB of payload each make 1 MiB of payload, and the frame headers come on
    // top.
    for (int i = 0; i < 64; ++i) message.insert(message.end(), frame.begin(), frame.end());

    // Created after the channel and the message, so that the measurement covers the flood and not
    // the setup.
    const test::PeakAllocatedBytes peak;
    for (int round = 0; round < rounds; ++round) {
        // Passes a copy, so the same message can be sent again in a later round. Rounds in which
        // reading is held send nothing, as a socket that obeys the hold would.
        if (!socket->readingHeld) socket->deliverBinary(message);
        scheduler->runUntilIdle();
        // The owner catches up to half its line.
        waiting = std::min(waiting, line / 2);
        // The count has to be lowered before the resume. Left at 32, the next frame would make it
        // 33 and cause a hold at once; lowered to 16, it lets 16 more frames through first.
        channel->resumeDelivery();
        scheduler->runUntilIdle();
    }
    // A hundred rounds could offer about 100 MiB if the hold did not reach the socket, so a limit
    // of 8 MiB tells a working hold from a growing queue while leaving room for copies.
    EXPECT_LT(peak.rise(), int64_t{8} * 1024 * 1024);
}

TEST_F(RelayTransportTest, HelloCarriesTokenOnlyWhenNotEmpty) {
    auto t = started(std::string("tok-1"));
    EXPECT_EQ(hello(), (Json{{"role", "host"}, {"room", "0123456789abcdef"}, {"token", "tok-1"}}));
    // An optional that is present but holds an empty string must give the same hello as no token
    // at all, not a token member with nothing in it.
    auto u = started(std::string());
    EXPECT_EQ(hello(), (Json{{"role", "host"}, {"room", "0123456789abcdef"}}));
}

TEST_F(RelayTransportTest, SignedHelloCarriesSignerOutputOverTheCanonicalText) {
    auto t = make();
    Bytes seen;
    // RFC 4648 section 10 vectors for the Base64 of the two fields.
    t->setHelloSigner([&](ByteView message) -> std::optional<RelayHelloSignature> {
        seen.assign(message.begin(), message.end());
        return RelayHelloSignature{Bytes{'f', 'o', 'o', 'b', 'a', 'r'}, Bytes{'f', 'o'}};
    });
    t->start();
    scheduler->runUntilIdle();
    // The signed text is prefix, room, role and Unix seconds, joined by bars. The relay has to
    // rebuild it from the hello, so the ts sent must be the very second that was signed.
    const std::string expected = std::string(CryptoLabels::relayHelloPrefix) + "|0123456789abcdef|host|1800000000";
    EXPECT_EQ(std::string(seen.begin(), seen.end()), expected);
    EXPECT_EQ(hello(), (Json{{"role", "host"},
                             {"room", "0123456789abcdef"},
                             {"pubkey", "Zm9vYmFy"},
                             {"ts", 1'800'000'000},
                             {"sig", "Zm8="}}));
}

TEST_F(RelayTransportTest, SignerThatCannotSignLeavesTheHelloUnsigned) {
    auto t = make();
    t->setHelloSigner([](ByteView) { return std::optional<RelayHelloSignature>(); });
    t->start();
    scheduler->runUntilIdle();
    // Without a signature the pubkey, ts and sig members are all left out, and the hello still
    // goes out; a signer that fails does not stop the opening.
    EXPECT_EQ(hello(), (Json{{"role", "host"}, {"room", "0123456789abcdef"}}));
}

TEST_F(RelayTransportTest, BinaryMessagesAreHeldUntilAHandlerIsSetThenDeliveredInOrder) {
    auto t = started();
    socket->deliverBinary({1});
    socket->deliverBinary({2, 2});
    scheduler->runUntilIdle();
    std::vector<Bytes> got;
    t->setOnReliableBytes([&](Bytes b) { got.push_back(std::move(b)); });
    socket->deliverBinary({3});  // arrives after the handler was set, before the flush ran
    scheduler->runUntilIdle();
    EXPECT_EQ(got, (std::vector<Bytes>{{1}, {2, 2}, {3}}));
}

// The socket reads ahead of the transport's queue only as far as the
// messages it handed on are given back: each is given back once the queue is
// done with it, whatever became of it (handed to the owner, which may drop it
// at once, kept until the owner's handler is set, or a text the transport
// reads itself), and none before.
TEST_F(RelayTransportTest, EveryMessageIsGivenBackToTheSocketOnceTheQueueIsDoneWithIt) {
    auto t = started();
    socket->deliverBinary(Bytes(5));
    socket->deliverText(R"({"event":"other"})");
    socket->deliverBinary(Bytes(7));
    EXPECT_TRUE(socket->consumedSizes.empty()) << "handed on, not yet taken by the queue";
    scheduler->runUntilIdle();
    // Binary messages wait for the owner's handler; the text is done with.
    EXPECT_EQ(socket->consumedSizes, std::vector<size_t>{17});
    size_t delivered = 0;
    t->setOnReliableBytes([&](Bytes b) {
        // The owner drops what it is handed; until it returns, the message is not given back.
        EXPECT_EQ(socket->consumedSizes.size(), 1 + delivered);
        delivered += b.empty() ? 0 : 1;
    });
    scheduler->runUntilIdle();
    EXPECT_EQ(socket->consumedSizes, (std::vector<size_t>{17, 5, 7}));
    socket->deliverBinary(Bytes(3000));
    socket->deliverText(R"({"event":"connected"})");
    scheduler->runUntilIdle();
    // With a handler set, the binary message no longer waits, so sizes come back in order of
    // arrival: 3000, then the 21 bytes of the connected text.
    EXPECT_EQ(socket->consumedSizes, (std::vector<size_t>{17, 5, 7, 3000, 21}));
    EXPECT_EQ(delivered, 3u);
}

TEST_F(RelayTransportTest, ConnectedReportsReadyOnce) {
    auto t = started();
    socket->deliverText(R"({"event":"connected"})");
    socket->deliverText(R"({"event":"connected"})");
    scheduler->runUntilIdle();
    EXPECT_EQ(states, (std::vector{TransportState::setup(), TransportState::ready()}));
}

TEST_F(RelayTransportTest, TextsThatAreNoKnownEventChangeNothing) {
    auto t = started();
    // Covers text that is not JSON, JSON that is not an object, an unknown event, an event that is
    // not a string, a byte that is invalid in UTF-8, and a known word under the wrong key. None
    // may end the transport or let an exception out.
    for (const std::string text : {"hello", "[]", R"({"event":"other"})", R"({"event":5})", "{\"event\":\"conn\xff\"}",
                                   R"({"nothing":"connected"})"}) {
        socket->deliverText(text);
    }
    scheduler->runUntilIdle();
    EXPECT_EQ(states, std::vector{TransportState::setup()});
    EXPECT_TRUE(socket->closeCodes.empty());
}

struct EventCase {
    std::string event;
    std::string reason;
    // Set when the relay's code names a reason for refusing the hello. When it is nullopt, the
    // rejection handler must stay silent and only the failure is reported.
    std::optional<RelayHelloRejection> rejection;
};

TEST_F(RelayTransportTest, EventsThatEndTheTransport) {
    // A rejection without a message uses its code as the message. The relay's time is read for
    // clockSkew alone, so the now sent with badSignature is dropped. It is cut to whole seconds:
    // against a local 1800000042, 1800000049.9 becomes 1800000049 and gives 7 s behind, where
    // rounding would give 8. Other codes, "signed" among them, count as plain relay errors and
    // show their message, or "error" if there is none.
    const std::vector<EventCase> cases = {
        {R"({"event":"peer-gone"})", "peer disconnected", std::nullopt},
        {R"({"event":"error","code":"clockSkew","now":1800000000})",
         "relay rejected hello: clockSkew (clockSkew) local clock is 42s ahead of the relay",
         RelayHelloRejection{RelayHelloVerdict::clockSkew, "clockSkew", 1'800'000'000}},
        {R"({"event":"error","code":"clockSkew","message":"fix it","now":1800000049.9})",
         "relay rejected hello: clockSkew (fix it) local clock is 7s behind the relay",
         RelayHelloRejection{RelayHelloVerdict::clockSkew, "fix it", 1'800'000'049}},
        {R"({"event":"error","code":"badSignature","now":1})", "relay rejected hello: badSignature (badSignature)",
         RelayHelloRejection{RelayHelloVerdict::badSignature, "badSignature", std::nullopt}},
        {R"({"event":"error","code":"roomMismatch","message":"not yours"})",
         "relay rejected hello: roomMismatch (not yours)",
         RelayHelloRejection{RelayHelloVerdict::roomMismatch, "not yours", std::nullopt}},
        {R"({"event":"error","code":"signed","message":"room full"})", "relay: room full", std::nullopt},
        {R"({"event":"error","code":"nope"})", "relay: error", std::nullopt},
        {R"({"event":"error"})", "relay: error", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.event);
        states.clear();
        auto t = make();
        std::vector<std::string> order;
        std::vector<RelayHelloRejection> rejections;
        t->setOnHelloRejected([&](const RelayHelloRejection& r) {
            rejections.push_back(r);
            order.push_back("rejected");
        });
        // Replaces the handler set by make() with one that also notes the order of calls, so
        // states and rejections can be placed in one sequence.
        t->setOnState([&](const TransportState& s) {
            states.push_back(s);
            order.push_back(s.description());
        });
        t->start();
        scheduler->runUntilIdle();
        // Moved on only after the hello went out, which puts the local clock 42 s past the relay
        // time of the first clockSkew case.
        scheduler->setWallClock(WallTime(std::chrono::seconds(1'800'000'042)));
        socket->deliverText(c.event);
        socket->deliverText(R"({"event":"peer-gone"})");  // later failures are ignored
        scheduler->runUntilIdle();
        EXPECT_EQ(states, (std::vector{TransportState::setup(), TransportState::failed(c.reason)}));
        // 1001 is the WebSocket code for going away. It appears once although two ending events
        // arrived.
        EXPECT_EQ(socket->closeCodes, std::vector<uint16_t>{1001});
        if (c.rejection) {
            EXPECT_EQ(rejections, std::vector{*c.rejection});
            // Entry 0 is the setup state, so entry 1 is the first thing reported after the event.
            // An owner can thus know the cause before it hears of the failure.
            EXPECT_EQ(order.at(1), "rejected");  // before the failure is reported
        } else {
            EXPECT_TRUE(rejections.empty());
        }
    }
}

TEST(RelayTransportReason, ClockClauseSignAndMagnitude) {
    const RelayHelloRejection r{RelayHelloVerdict::clockSkew, "m", 1000};
    // The difference is local time minus relay time: 1042 - 1000 gives 42 ahead, and 993 - 1000
    // gives -7, shown as 7 behind. Equal clocks fall on the ahead side with 0 s.
    EXPECT_EQ(RelayTransport::rejectionReason(r, 1042),
              "relay rejected hello: clockSkew (m) local clock is 42s ahead of the relay");
    EXPECT_EQ(RelayTransport::rejectionReason(r, 1000),
              "relay rejected hello: clockSkew (m) local clock is 0s ahead of the relay");
    EXPECT_EQ(RelayTransport::rejectionReason(r, 993),
              "relay rejected hello: clockSkew (m) local clock is 7s behind the relay");
}

TEST_F(RelayTransportTest, ReceiveErrorGivesDescriptionAndDetail) {
    struct Case {
        uint16_t code;
        std::string reason;
        std::string expected;
    };
    // The bracket holds the error's category and number, then the close code if there is one, then
    // the reason in parentheses. A reason that is not valid UTF-8 is left out while its code is
    // kept, as the last case shows.
    const std::vector<Case> cases = {
        {0, "", "relay closed: stream truncated [asio.ssl.stream#1]"},
        {4000, "", "relay closed: stream truncated [asio.ssl.stream#1 close=4000]"},
        {1008, "bye", "relay closed: stream truncated [asio.ssl.stream#1 close=1008 (bye)]"},
        {1008, "\xff", "relay closed: stream truncated [asio.ssl.stream#1 close=1008]"},
    };
    for (const auto& c : cases) {
        states.clear();
        auto t = started();
        // Code and reason must be in place before the error is raised, because the transport asks
        // the socket for them when it builds the failure text.
        socket->peerCloseCode = c.code;
        socket->peerCloseReason = c.reason;
        socket->handlers.onReceiveError(RelayWebSocketError{"stream truncated", "asio.ssl.stream", 1});
        scheduler->runUntilIdle();
        EXPECT_EQ(states.back(), TransportState::failed(c.expected));
    }
}

TEST_F(RelayTransportTest, FailedHelloAndReliableSendsEndTheTransport) {
    auto t = started();
    socket->sent.front().done(RelayWebSocketError{"broken pipe", "system", 32});
    scheduler->runUntilIdle();
    EXPECT_EQ(states.back(), TransportState::failed("relay hello failed: broken pipe"));

    states.clear();
    auto u = started();
    socket->sent.front().done(std::nullopt);
    u->sendReliable(Bytes(10, 7));
    // The bytes count from the call itself, before the queue has run, so an owner that sends in a
    // burst sees its backlog grow at once.
    EXPECT_EQ(u->reliableBacklogBytes(), 10);
    scheduler->runUntilIdle();
    ASSERT_EQ(socket->binaries().size(), 1u);
    // Handing the message to the socket does not lower the backlog; only the completion does.
    EXPECT_EQ(u->reliableBacklogBytes(), 10);
    socket->sent.back().done(RelayWebSocketError{"reset", "system", 104});
    // The completion takes the bytes off right away, even when it brings an error. The failure
    // state is reported later, once the queue runs.
    EXPECT_EQ(u->reliableBacklogBytes(), 0);
    scheduler->runUntilIdle();
    EXPECT_EQ(states.back(), TransportState::failed("relay send failed: reset"));
}

// A relay that takes nothing more: the backlog above the limit for the whole
// grace ends the transport and closes the connection.
TEST_F(RelayTransportTest, ABacklogThatStaysAboveTheLimitEndsTheTransport) {
    auto t = started();
    socket->deliverText(R"({"event":"connected"})");
    scheduler->runUntilIdle();
    t->sendReliable(Bytes(static_cast<size_t>(Transport::sendBacklogLimitBytes)));
    // One byte more than the limit. Braces make a message with the single byte 1, while the
    // parentheses on the line before give a size.
    t->sendReliable(Bytes{1});
    scheduler->runUntilIdle();
    ASSERT_EQ(socket->binaries().size(), 2u);
    for (auto& sent : socket->sent) sent.data = Bytes();  // the fake keeps no copy
    // Stops at 9.9 s of the 10 s grace, and the next advance goes to 10.1 s, so the end is pinned
    // to the grace and cannot come as soon as the limit is passed.
    scheduler->advance(Transport::sendBacklogGrace - 0.1);
    EXPECT_EQ(states.back(), TransportState::ready());
    EXPECT_TRUE(socket->closeCodes.empty());
    scheduler->advance(0.2);
    EXPECT_EQ(states.back(), TransportState::failed("send backlog stayed above 67108864 bytes for 10 s"));
    EXPECT_EQ(socket->closeCodes, std::vector<uint16_t>{RelayTransport::goingAwayCloseCode});
}

// Small sends (heartbeat answers) count what each holds beside its bytes: a
// relay that takes none of them reaches the limit in what they hold, long
// before their bytes would, and is ended after the grace as above.
TEST_F(RelayTransportTest, SmallSendsReachTheLimitByWhatTheyHoldInMemory) {
    auto t = started();
    socket->deliverText(R"({"event":"connected"})");
    scheduler->runUntilIdle();
    constexpr int64_t answer = 40;
    // Dividing rounds down, so one more send is needed for the total of bytes and overhead to
    // exceed the limit whatever the remainder is.
    const int64_t sends = Transport::sendBacklogLimitBytes / (answer + Transport::sendOverheadBytes) + 1;
    for (int64_t i = 0; i < sends; ++i) t->sendReliable(Bytes(static_cast<size_t>(answer)));
    scheduler->runUntilIdle();
    // The two counters differ on purpose: this one counts payload alone, 40 bytes a send, while
    // the held count adds the overhead of each send and is the one that passes the limit here.
    EXPECT_EQ(t->reliableBacklogBytes(), sends * answer);
    EXPECT_GT(t->reliableBacklogHeldBytes(), Transport::sendBacklogLimitBytes);
    scheduler->advance(Transport::sendBacklogGrace - 0.1);
    EXPECT_EQ(states.back(), TransportState::ready());
    scheduler->advance(0.2);
    EXPECT_EQ(states.back(), TransportState::failed("send backlog stayed above 67108864 bytes for 10 s"));
}

// A relay that keeps taking the parts of one large message, however slowly,
// keeps the transport while the backlog stays above the limit far longer than
// the grace; once nothing goes out for the whole grace, it ends as above.
TEST_F(RelayTransportTest, ARelayThatKeepsTakingPartsOfAMessageKeepsTheTransportUntilItStops) {
    auto t = started();
    socket->deliverText(R"({"event":"connected"})");
    scheduler->runUntilIdle();
    // A single message over the limit has no completion to lower the backlog while it is being
    // written, so progress can be seen only through onBytesWritten.
    t->sendReliable(Bytes(static_cast<size_t>(Transport::sendBacklogLimitBytes + 1)));
    scheduler->runUntilIdle();
    ASSERT_EQ(socket->binaries().size(), 1u);
    for (auto& sent : socket->sent) sent.data = Bytes();  // the fake keeps no copy
    ASSERT_TRUE(socket->handlers.onBytesWritten);
    // One 16 KiB part every 3 s for six graces.
    for (int step = 0; step < 20; ++step) {
        scheduler->advance(3.0);
        // Each report of written bytes starts the grace anew; with 3 s between them the 10 s never
        // run out.
        socket->handlers.onBytesWritten(16'384);
    }
    EXPECT_EQ(states.back(), TransportState::ready());
    // 20 parts of 16,384 bytes, 327,680 in all, were reported written, yet the backlog has not
    // shrunk, as the message is not complete. So it was the progress that kept the transport, not
    // a fall below the limit.
    EXPECT_EQ(t->reliableBacklogBytes(), Transport::sendBacklogLimitBytes + 1);

    // Counted from the last part, this reaches 9.5 s and the next advance 10.5 s.
    scheduler->advance(Transport::sendBacklogGrace - 0.5);
    EXPECT_EQ(states.back(), TransportState::ready());
    EXPECT_TRUE(socket->closeCodes.empty());
    scheduler->advance(1.0);
    EXPECT_EQ(states.back(), TransportState::failed("send backlog stayed above 67108864 bytes for 10 s"));
    EXPECT_EQ(socket->closeCodes, std::vector<uint16_t>{RelayTransport::goingAwayCloseCode});
}

TEST_F(RelayTransportTest, ReliableSendsBeforeOpeningOrAfterTheEndLeaveNoBacklog) {
    auto t = make();
    t->sendReliable(Bytes(100));
    // Counted at the call even though the transport never opened; the queue's turn then drops the
    // message and takes its bytes off again. Without that, the backlog of an unopened transport
    // would only grow.
    EXPECT_EQ(t->reliableBacklogBytes(), 100);
    scheduler->runUntilIdle();
    EXPECT_EQ(t->reliableBacklogBytes(), 0);
    t->start();
    // Stopped before the queue has run, so start and stop are both still waiting when the
    // scheduler gets its turn.
    t->stop();
    scheduler->runUntilIdle();
    t->sendReliable(Bytes(100));
    scheduler->runUntilIdle();
    EXPECT_EQ(t->reliableBacklogBytes(), 0);
    EXPECT_TRUE(socket->binaries().empty());
}

TEST_F(RelayTransportTest, AMessageSentRightBeforeTheOwnerLetsGoStillGoesOutBeforeTheClose) {
    auto t = started();
    t->sendReliable(Bytes{1, 2, 3});
    t->stop();
    // The test lets go of the transport while the send and the close are still queued, so that
    // work must keep alive what it needs. The fixture's own pointer keeps the fake readable
    // afterwards.
    t.reset();
    scheduler->runUntilIdle();
    ASSERT_EQ(socket->binaries().size(), 1u);
    EXPECT_EQ(socket->binaries().front().data, (Bytes{1, 2, 3}));
    EXPECT_EQ(socket->closeCodes, std::vector<uint16_t>{1001});
}

TEST_F(RelayTransportTest, StopReportsCancelledOnceAndNothingAfterAFailure) {
    auto t = started();
    t->stop();
    t->stop();
    scheduler->runUntilIdle();
    // Two stops give one cancelled state, and likewise one close.
    EXPECT_EQ(states, (std::vector{TransportState::setup(), TransportState::cancelled()}));
    EXPECT_EQ(socket->closeCodes, std::vector<uint16_t>{1001});
    // After the end, messages are ignored and start() opens nothing.
    socket->deliverText(R"({"event":"connected"})");
    t->start();
    scheduler->runUntilIdle();
    EXPECT_EQ(states.size(), 2u);

    states.clear();
    auto u = started();
    socket->deliverText(R"({"event":"peer-gone"})");
    scheduler->runUntilIdle();
    // The transport has already reported its failure, so stopping it must not add a cancelled
    // state after it.
    u->stop();
    scheduler->runUntilIdle();
    EXPECT_EQ(states, (std::vector{TransportState::setup(), TransportState::failed("peer disconnected")}));
}

TEST_F(RelayTransportTest, DatagramsGoOnlyToAnAttachedLane) {
    auto t = started();
    std::vector<Bytes> lane;
    std::vector<Bytes> received;
    t->setOnDatagramBytes([&](Bytes b) { received.push_back(std::move(b)); });
    // No lane is attached yet, so this datagram is dropped and not kept for later: the lane ends
    // up with {2} alone.
    t->sendDatagram({1});
    scheduler->runUntilIdle();
    EXPECT_FALSE(t->supportsDatagrams());
    t->attachDatagramLane([&](Bytes b) { lane.push_back(std::move(b)); });
    scheduler->runUntilIdle();
    EXPECT_TRUE(t->supportsDatagrams());
    t->sendDatagram({2});
    scheduler->runUntilIdle();
    t->detachDatagramLane();
    // Queued right behind the detach with no run between them, so it shows that the two take
    // effect in the order they were called.
    t->sendDatagram({3});
    scheduler->runUntilIdle();
    EXPECT_FALSE(t->supportsDatagrams());
    EXPECT_EQ(lane, std::vector<Bytes>{{2}});
    EXPECT_EQ(socket->sent.size(), 1u);  // the hello only: never over the WebSocket
    t->stop();
    t->deliverDatagram({9});  // still handed on after the end
    scheduler->runUntilIdle();
    EXPECT_EQ(received, std::vector<Bytes>{{9}});
}

// Keep-alive: a ping 25 s after opening and every 25 s; 8 s later the check.
TEST_F(RelayTransportTest, PongTimeoutAndItsForgivingCases) {
    enum class Then { nothing, pong, inboundMessage, busyBacklog, almostBusyBacklog, pingError };
    struct Case {
        Then then;
        // The failure expected from the first ping; nullopt means the first check, 8 s after the
        // ping, lets the transport go on.
        std::optional<std::string> failure;
    };
    const std::vector<Case> cases = {
        {Then::nothing, "relay pong timeout"},
        {Then::pong, std::nullopt},
        {Then::inboundMessage, std::nullopt},
        {Then::busyBacklog, std::nullopt},
        {Then::almostBusyBacklog, "relay pong timeout"},
        {Then::pingError, "relay ping failed: timed out"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.then));
        states.clear();
        auto t = started();
        socket->sent.front().done(std::nullopt);
        scheduler->advance(24.9);
        EXPECT_TRUE(socket->pings.empty());
        scheduler->advance(0.1);
        ASSERT_EQ(socket->pings.size(), 1u);
        // Puts the event at 27 s, after the ping at 25 s and before the check at 33 s.
        scheduler->advance(2);
        switch (c.then) {
            case Then::nothing: break;
            case Then::pong: socket->pings[0](std::nullopt); break;
            case Then::inboundMessage: socket->deliverBinary({1}); break;
            // With 65,536 bytes or more waiting to go out, a late pong is put down to the busy
            // connection; one byte less, as in the next case, is not enough to excuse it.
            case Then::busyBacklog: t->sendReliable(Bytes(65'536)); break;
            case Then::almostBusyBacklog: t->sendReliable(Bytes(65'535)); break;
            case Then::pingError: socket->pings[0](RelayWebSocketError{"timed out", "system", 110}); break;
        }
        scheduler->runUntilIdle();
        scheduler->advance(5.9);
        // Time is now 32.9 s, just short of the check, so no state beyond setup may have come. A
        // ping error is left out because it ends the transport at once, without waiting for the
        // check.
        if (c.then != Then::pingError) {
            EXPECT_EQ(states.size(), 1u);
        }
        scheduler->advance(0.1);
        if (c.failure) {
            EXPECT_EQ(states.back(), TransportState::failed(*c.failure));
            EXPECT_EQ(socket->closeCodes, std::vector<uint16_t>{1001});
            continue;
        }
        EXPECT_EQ(states.size(), 1u);
        // Forgiven: the next ping 25 s later tries again, and without an answer it fails.
        scheduler->advance(17);
        ASSERT_EQ(socket->pings.size(), 2u);
        // If the 65,536 bytes stayed outstanding, they would excuse the second ping as well and
        // the failure expected below would not come. Each completion is taken out before it is
        // called, so it cannot run twice.
        for (auto& s : socket->sent) {
            if (s.binary && s.done) {
                std::exchange(s.done, nullptr)(std::nullopt);  // the backlog drains
            }
        }
        // Reaches 58 s, 8 s after the second ping at 50 s. A pong or message that came before this
        // ping does not count for it.
        scheduler->advance(8);
        EXPECT_EQ(states.back(), TransportState::failed("relay pong timeout"));
    }
}

TEST(RelayRole, TextsRoundTrip) {
    EXPECT_EQ(RelayTransport::roleFromText("host"), RelayTransport::Role::host);
    EXPECT_EQ(RelayTransport::roleFromText("deck"), RelayTransport::Role::deck);
    // Role texts must match exactly, case included; other text gives nullopt and not a default
    // role.
    EXPECT_EQ(RelayTransport::roleFromText("Host"), std::nullopt);
    EXPECT_EQ(RelayTransport::roleText(RelayTransport::Role::deck), "deck");
}

TEST(RelayURLParse, Table) {
    struct Case {
        std::string text;
        // nullopt marks a text that parse must refuse; the port and path of such a row are not
        // compared.
        std::optional<std::string> host;
        std::optional<uint16_t> port;
        std::string path;
    };
    // Only wss is accepted, with a host, a port from 1 to 65535 if one is given, and no spaces in
    // host or path. An IPv6 host is stored without its brackets, the path keeps its query, and a
    // missing path becomes "/".
    const std::vector<Case> cases = {
        {"wss://relay.example.org/relay", "relay.example.org", std::nullopt, "/relay"},
        {"wss://localhost:8443/relay", "localhost", 8443, "/relay"},
        {"wss://[::1]:9/x?y=1", "::1", 9, "/x?y=1"},
        {"wss://relay.example.org", "relay.example.org", std::nullopt, "/"},
        {"ws://relay.example.org/relay", std::nullopt, std::nullopt, ""},
        {"https://relay.example.org/relay", std::nullopt, std::nullopt, ""},
        {"wss://:443/relay", std::nullopt, std::nullopt, ""},
        {"wss://host:0/relay", std::nullopt, std::nullopt, ""},
        {"wss://host:65536/relay", std::nullopt, std::nullopt, ""},
        {"wss://ho st/relay", std::nullopt, std::nullopt, ""},
        {"wss://host/re lay", std::nullopt, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto url = RelayURL::parse(c.text);
        ASSERT_EQ(url.has_value(), c.host.has_value());
        if (!url) continue;
        EXPECT_EQ(url->host, *c.host);
        EXPECT_EQ(url->port, c.port);
        EXPECT_EQ(url->path, c.path);
        // Compares parsed values and not strings, so the text may differ from the input, for
        // example by the added "/". For ::1, text() has to put the brackets back or the address
        // could not be told from its port.
        EXPECT_EQ(RelayURL::parse(url->text()), url);
    }
}

TEST(RelayConfigTest, DefaultEndpointAndUdpSide) {
    const auto& url = RelayConfig::defaultURL();
    EXPECT_EQ(url.scheme, "wss");
    EXPECT_EQ(url.path, "/relay");
    // The default URL names no port, while the UDP side has a fixed port of its own on the same
    // host.
    EXPECT_FALSE(url.port.has_value());
    EXPECT_EQ(RelayConfig::udpHost(), url.host);
    EXPECT_EQ(RelayConfig::udpPort, 7443);
    EXPECT_EQ(RelayConfig::token(), std::nullopt);
    // Takes a host with an optional port and adds the wss scheme and the /relay path. The result
    // is optional, as a host that makes no valid URL gives nullopt.
    EXPECT_EQ(RelayConfig::urlForHost("relay.example.org:8443")->text(), "wss://relay.example.org:8443/relay");
    EXPECT_EQ(RelayConfig::urlForHost("bad host"), std::nullopt);
}

}  // namespace
}  // namespace tavelo
