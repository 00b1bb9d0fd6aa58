// Whoever carries the sealed reliable stream (a TCP middlebox, the relay) must
// not be able to drop, repeat or reorder sealed frames unnoticed; datagrams may
// be lost or reordered within their window. And our own sender never spends a
// reliable counter on a frame it does not hand to the transport.

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "core/net/LoopbackTransport.h"
#include "core/channel/MessageChannel.h"
#include "base/runtime/ThreadScheduler.h"
#include "base/runtime/VirtualScheduler.h"
#include "support/FakeTransport.h"

namespace tavelo {
namespace {

const Bytes kSessionKey(32, 0x3C);

Bytes sealedReliable(SessionCipher& deck, uint32_t value) {
    ByteWriter payload(4);
    payload.putU32(value);
    return Framing::encodeReliableRaw(ChannelID::control, MessageType::hello, FrameFlags::encrypted,
                                      deck.seal(payload.data(), SessionCipher::Stream::reliable));
}

Bytes sealedDatagram(SessionCipher& deck, uint32_t value) {
    ByteWriter payload(4);
    payload.putU32(value);
    Bytes datagram{rawValue(ChannelID::pointer), rawValue(MessageType::hello)};
    Bytes sealed = deck.seal(payload.data(), SessionCipher::Stream::datagram);
    datagram.insert(datagram.end(), sealed.begin(), sealed.end());
    return datagram;
}

struct KeyedHost {
    KeyedHost() {
        auto pair = LoopbackTransport::pair(*scheduler);
        carrier = pair.first;
        host = MessageChannel::create(pair.second, *scheduler);
        host->setOnMessage([this](const FrameHeader&, ByteReader& reader) { got.push_back(reader.getU32()); });
        host->setOnState([this](const TransportState& s) { states.push_back(s); });
        host->start();
        host->installCipher(std::make_shared<SessionCipher>(kSessionKey, false));
        scheduler->runUntilIdle();
        states.clear();  // the loopback's `ready`
    }
    std::shared_ptr<VirtualScheduler> scheduler = VirtualScheduler::create();
    std::shared_ptr<LoopbackTransport> carrier;  // plays the carrier between deck and host
    std::shared_ptr<MessageChannel> host;
    std::vector<uint32_t> got;
    std::vector<TransportState> states;
};

TEST(SessionStreamReview, ReliableFramesThatTheCarrierTamperedWithEndTheSession) {
    struct Row {
        const char* name;
        std::vector<int> order;  // indices of the deck's sealed frames, as the carrier passes them on
        std::vector<uint32_t> delivered;
        bool ends;
    } rows[] = {
        {"in order", {0, 1, 2, 3}, {0, 1, 2, 3}, false},
        {"gap", {0, 1, 3, 2}, {0, 1}, true},
        {"dropped key release", {0, 2, 3}, {0}, true},
        {"reversal", {1, 0, 2}, {}, true},
        {"repeat", {0, 1, 1, 2}, {0, 1}, true},
        {"first frame dropped", {1, 2}, {}, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        KeyedHost h;
        SessionCipher deck(kSessionKey, true);
        std::vector<Bytes> frames;
        for (uint32_t i = 0; i < 4; ++i) frames.push_back(sealedReliable(deck, i));
        for (int index : row.order) h.carrier->sendReliable(frames[static_cast<size_t>(index)]);
        h.scheduler->runUntilIdle();
        EXPECT_EQ(h.got, row.delivered);
        if (!row.ends) {
            EXPECT_TRUE(h.states.empty());
            continue;
        }
        ASSERT_EQ(h.states.size(), 1u);
        ASSERT_TRUE(h.states[0].isFailed());
        EXPECT_NE(h.states[0].reason(), "decryption failed");
        EXPECT_NE(h.states[0].reason().find("order"), std::string::npos) << h.states[0].reason();
        // Nothing more is taken from that stream, not even the frame the carrier held back.
        for (const auto& frame : frames) h.carrier->sendReliable(frame);
        h.scheduler->runUntilIdle();
        EXPECT_EQ(h.got, row.delivered);
        EXPECT_EQ(h.states.size(), 1u);
    }
}

// A frame that does not open is no proof the carrier tampered with the stream;
// it must not move the expected counter either.
TEST(SessionStreamReview, ForgedReliableFrameLeavesTheStreamWhereItWas) {
    KeyedHost h;
    SessionCipher deck(kSessionKey, true);
    SessionCipher stranger(Bytes(32, 0x01), true);
    const Bytes first = sealedReliable(deck, 0);
    const Bytes second = sealedReliable(deck, 1);
    Bytes altered = second;  // counter 1 with a broken tag
    altered.back() ^= 0x01;
    h.carrier->sendReliable(first);
    h.carrier->sendReliable(sealedReliable(stranger, 7));  // counter 0 under another key
    h.carrier->sendReliable(altered);
    h.carrier->sendReliable(second);  // still the one expected
    h.scheduler->runUntilIdle();
    EXPECT_EQ(h.got, (std::vector<uint32_t>{0, 1}));
    ASSERT_EQ(h.states.size(), 2u);
    for (const auto& s : h.states) EXPECT_EQ(s, TransportState::failed("decryption failed"));
}

TEST(SessionStreamReview, DatagramsKeepTheirWideWindowAndReportNothing) {
    KeyedHost h;
    SessionCipher deck(kSessionKey, true);
    std::vector<Bytes> datagrams;
    for (uint32_t i = 0; i <= 2000; ++i) datagrams.push_back(sealedDatagram(deck, i));
    // Late, reordered, repeated, too old.
    for (int index : {2000, 1990, 1980, 1990, 977, 976, 1999, 5}) {
        h.carrier->sendDatagram(datagrams[static_cast<size_t>(index)]);
    }
    h.scheduler->runUntilIdle();
    EXPECT_EQ(h.got, (std::vector<uint32_t>{2000, 1990, 1980, 977, 1999}));
    EXPECT_TRUE(h.states.empty());
    // The reliable stream is unaffected and still begins at 0.
    h.carrier->sendReliable(sealedReliable(deck, 42));
    h.scheduler->runUntilIdle();
    EXPECT_EQ(h.got.back(), 42u);
    EXPECT_TRUE(h.states.empty());
}

uint64_t counterOf(const Bytes& frame) {
    uint64_t counter = 0;
    for (size_t i = 8; i < 16; ++i) counter = (counter << 8) | frame[i];
    return counter;
}

// A send the channel drops (it was stopped) takes no counter: the next frame
// sealed with the same cipher still carries 0, and the deck accepts it.
TEST(SessionStreamReview, DroppedSendTakesNoReliableCounter) {
    auto scheduler = VirtualScheduler::create();
    auto recorder = std::make_shared<test::FakeTransport>();
    auto host = MessageChannel::create(recorder, *scheduler);
    auto hostCipher = std::make_shared<SessionCipher>(kSessionKey, false);
    host->installCipher(hostCipher);
    host->stop();
    host->send(TextInput{"lost"});
    host->sendChunked(Clipboard{});
    scheduler->runUntilIdle();
    EXPECT_TRUE(recorder->reliableSent.empty());

    const Bytes sealed = hostCipher->seal(Bytes{9}, SessionCipher::Stream::reliable);
    SessionCipher deck(kSessionKey, true);
    EXPECT_EQ(deck.open(sealed, SessionCipher::Stream::reliable), Bytes{9});
}

// Several threads send at once: counters reach the transport strictly in order,
// so a peer that accepts only the next counter takes every frame.
TEST(SessionStreamReview, ConcurrentSendersKeepCountersInWireOrder) {
    auto threads = ThreadScheduler::create(2);
    auto recorder = std::make_shared<test::FakeTransport>();
    auto sender = MessageChannel::create(recorder, *threads);
    sender->installCipher(std::make_shared<SessionCipher>(kSessionKey, true));
    constexpr int kThreads = 4;
    constexpr int kEach = 150;
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t) {
        senders.emplace_back([&sender, t] {
            for (int i = 0; i < kEach; ++i) sender->send(TextInput{std::to_string(t * kEach + i)});
        });
    }
    for (auto& t : senders) t.join();
    ASSERT_EQ(recorder->reliableSent.size(), static_cast<size_t>(kThreads * kEach));
    for (size_t i = 0; i < recorder->reliableSent.size(); ++i) ASSERT_EQ(counterOf(recorder->reliableSent[i]), i);

    KeyedHost h;
    h.host->setOnMessage([&](const FrameHeader&, ByteReader&) { h.got.push_back(0); });
    for (const auto& frame : recorder->reliableSent) h.carrier->sendReliable(frame);
    h.scheduler->runUntilIdle();
    EXPECT_EQ(h.got.size(), recorder->reliableSent.size());
    EXPECT_TRUE(h.states.empty());
    threads->shutdown();
}

}  // namespace
}  // namespace tavelo
