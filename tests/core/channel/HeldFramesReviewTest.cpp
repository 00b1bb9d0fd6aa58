// A peer that has not paired yet tries to make the host keep memory through
// sealed frames it sends before the session key exists: one large frame whose
// tail starts a small one, then the rest of the small one, round after round.
// What the host keeps is measured with the allocator, not with the channel's
// own accounting, over the loopback pair, a real TCP connection and the relay.

#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <atomic>
#include <thread>

#include "support/AllocatedBytes.h"
#include "support/LanTestSupport.h"
#include "core/net/LoopbackTransport.h"
#include "core/channel/MessageChannel.h"
#include "core/net/NetworkTransport.h"
#include "core/relay/RelayTransport.h"
#include "base/runtime/VirtualScheduler.h"

namespace tavelo {
namespace {

constexpr int kRounds = 40;
constexpr size_t kLargePayload = 3 * 1024 * 1024;  // within the pre-key frame limit
// The held frames may take 4 MiB; the parser may buffer one frame of at most
// 4 MiB in flight. Anything beyond this is memory the peer pinned.
constexpr int64_t kAllowedGrowth = 10 * 1024 * 1024;

const Bytes kSessionKey(32, 0x5A);

Bytes sealedFrame(SessionCipher& deck, uint32_t index) {
    ByteWriter payload(4);
    payload.putU32(index);
    Bytes sealed = deck.seal(payload.data(), SessionCipher::Stream::reliable);
    return Framing::encodeReliableRaw(ChannelID::control, MessageType::hello, FrameFlags::encrypted, sealed);
}

// A frame with the encrypted flag that nobody sealed: the attacker has no key.
Bytes junkSealedFrame() {
    return Framing::encodeReliableRaw(ChannelID::control, MessageType::hello, FrameFlags::encrypted,
                                      Bytes(kLargePayload, 0xAB));
}

// The chunks of one round: the large junk frame with the first 3 bytes of the
// small genuine frame, then the rest of the small frame.
std::pair<Bytes, Bytes> roundChunks(const Bytes& junk, const Bytes& small) {
    Bytes first = junk;
    first.insert(first.end(), small.begin(), small.begin() + 3);
    return {std::move(first), Bytes(small.begin() + 3, small.end())};
}

struct Receiver {
    std::vector<uint32_t> indices;
    std::vector<TransportState> states;

    void wire(MessageChannel& channel) {
        channel.setOnMessage([this](const FrameHeader&, ByteReader& reader) { indices.push_back(reader.getU32()); });
        channel.setOnState([this](const TransportState& s) { states.push_back(s); });
    }
    std::vector<uint32_t> expected(uint32_t count) const {
        std::vector<uint32_t> out(count);
        for (uint32_t i = 0; i < count; ++i) out[i] = i;
        return out;
    }
    size_t failures() const {
        return static_cast<size_t>(std::count_if(states.begin(), states.end(), [](const auto& s) { return s.isFailed(); }));
    }
};

TEST(HeldFramesReview, LoopbackAttackKeepsLittleAndGenuineFramesFollowTheKeyInOrder) {
    auto scheduler = VirtualScheduler::create();
    auto [deckSide, hostSide] = LoopbackTransport::pair(*scheduler);
    auto host = MessageChannel::create(hostSide, *scheduler);
    Receiver receiver;
    receiver.wire(*host);
    host->start();
    SessionCipher deck(kSessionKey, true);
    const Bytes junk = junkSealedFrame();
    scheduler->runUntilIdle();

    const int64_t before = test::allocatedBytes();
    for (int round = 0; round < kRounds; ++round) {
        auto [first, second] = roundChunks(junk, sealedFrame(deck, static_cast<uint32_t>(round)));
        deckSide->sendReliable(std::move(first));
        scheduler->runUntilIdle();
        deckSide->sendReliable(std::move(second));
        scheduler->runUntilIdle();
    }
    const int64_t grown = test::allocatedBytes() - before;
    EXPECT_LT(grown, kAllowedGrowth) << "the peer made the host keep " << grown / (1024 * 1024) << " MiB";
    EXPECT_TRUE(receiver.indices.empty());

    host->installCipher(std::make_shared<SessionCipher>(kSessionKey, false));
    // The one junk frame that was held fails to open; the genuine ones follow in order.
    EXPECT_EQ(receiver.indices, receiver.expected(kRounds));
    deckSide->sendReliable(sealedFrame(deck, kRounds));
    scheduler->runUntilIdle();
    EXPECT_EQ(receiver.indices, receiver.expected(kRounds + 1));
    EXPECT_EQ(receiver.failures(), 1u);
    EXPECT_LT(test::allocatedBytes() - before, 1024 * 1024) << "held frames outlive their delivery";
}

// Each binary relay message is one chunk of the stream.
class FakeRelaySocket : public RelayWebSocket {
public:
    void open() override {}
    void send(Bytes, bool, RelayWebSocketCompletion done) override {
        if (done) done(std::nullopt);
    }
    void ping(RelayWebSocketCompletion) override {}
    void setMaximumMessageSize(uint64_t bytes) override { maximum = bytes; }
    void close(uint16_t) override {}
    uint16_t closeCode() const override { return 0; }
    std::string closeReason() const override { return {}; }

    RelayWebSocketHandlers handlers;
    uint64_t maximum = 0;
};

TEST(HeldFramesReview, RelayAttackKeepsLittle) {
    auto scheduler = VirtualScheduler::create();
    std::shared_ptr<FakeRelaySocket> socket;
    RelayTransport::Options options;
    options.extraCAFile = std::nullopt;
    options.socketFactory = [&](const RelayWebSocketOptions& o, RelayWebSocketHandlers handlers) {
        socket = std::make_shared<FakeRelaySocket>();
        socket->maximum = o.maximumMessageSize;
        socket->handlers = std::move(handlers);
        return socket;
    };
    auto relay = RelayTransport::create(*scheduler, *RelayURL::parse("wss://relay.example.test/relay"),
                                        RelayTransport::Role::host, "0123456789abcdef", std::nullopt, options);
    auto host = MessageChannel::create(relay, *scheduler);
    Receiver receiver;
    receiver.wire(*host);
    host->start();
    scheduler->runUntilIdle();
    ASSERT_TRUE(socket);
    SessionCipher deck(kSessionKey, true);
    const Bytes junk = junkSealedFrame();
    ASSERT_LE(junk.size() + 3, socket->maximum);  // a message the relay socket lets through before the key

    const int64_t before = test::allocatedBytes();
    for (int round = 0; round < kRounds; ++round) {
        auto [first, second] = roundChunks(junk, sealedFrame(deck, static_cast<uint32_t>(round)));
        socket->handlers.onMessage(std::move(first), true);
        scheduler->runUntilIdle();
        socket->handlers.onMessage(std::move(second), true);
        scheduler->runUntilIdle();
    }
    const int64_t grown = test::allocatedBytes() - before;
    EXPECT_LT(grown, kAllowedGrowth) << "the peer made the host keep " << grown / (1024 * 1024) << " MiB";

    host->installCipher(std::make_shared<SessionCipher>(kSessionKey, false));
    EXPECT_EQ(receiver.indices, receiver.expected(kRounds));
    host->stop();
    scheduler->runUntilIdle();
}

TEST(HeldFramesReview, TcpAttackKeepsLittle) {
    boost::asio::io_context io;
    auto scheduler = VirtualScheduler::create();
    LanPlatform platform{io, nullptr, nullptr};
    auto server = TCPServer::create(std::nullopt, scheduler->makeQueue("tavelo.server"), platform);
    std::shared_ptr<MessageChannel> host;
    std::atomic<int> hostFd{-1};
    std::shared_ptr<TcpConnection> hostConnection;
    Receiver receiver;
    server->setOnAccept([&](std::shared_ptr<NWConnectionTransport> transport) {
        hostConnection = transport->connection();
        host = MessageChannel::create(std::move(transport), *scheduler);
        receiver.wire(*host);
    });
    server->start();
    const uint16_t port = *server->port();

    SessionCipher deck(kSessionKey, true);
    const Bytes junk = junkSealedFrame();
    std::vector<Bytes> smalls;
    for (int round = 0; round < kRounds; ++round) smalls.push_back(sealedFrame(deck, static_cast<uint32_t>(round)));
    std::atomic<size_t> held{0};
    std::atomic<bool> abandon{false};
    std::atomic<bool> written{false};

    // The attacker writes from its own thread; it waits for each round to be
    // taken in before the next, so every small frame arrives on its own.
    boost::asio::io_context clientIo;
    boost::asio::ip::tcp::socket client(clientIo);
    client.connect({boost::asio::ip::make_address("127.0.0.1"), port});
    ASSERT_TRUE(test::lan::pumpUntil(io, *scheduler, [&] {
        if (hostConnection) hostFd = hostConnection->nativeHandle();
        return hostFd >= 0;
    }));
    test::lan::settle(io, *scheduler);
    const int64_t before = test::allocatedBytes();

    std::thread attacker([&] {
        boost::system::error_code ec;
        for (int round = 0; round < kRounds && !abandon; ++round) {
            const Bytes& small = smalls[static_cast<size_t>(round)];
            Bytes first = junk;
            first.insert(first.end(), small.begin(), small.begin() + 3);
            boost::asio::write(client, boost::asio::buffer(first), ec);
            // The rest of the small frame goes only once the host has read all of
            // that, so that it arrives as a read of its own.
            for (;;) {
                int unsent = 0;
                int unread = 0;
                ::ioctl(client.native_handle(), SIOCOUTQ, &unsent);
                ::ioctl(hostFd.load(), FIONREAD, &unread);
                if (abandon || (unsent == 0 && unread == 0)) break;
                std::this_thread::yield();
            }
            boost::asio::write(client, boost::asio::buffer(small.data() + 3, small.size() - 3), ec);
            if (ec) break;
            // The junk frame of round 0 is held, later ones are over the byte cap.
            while (!abandon && held.load() < static_cast<size_t>(round) + 2) std::this_thread::yield();
        }
        written = true;
    });
    const bool taken = test::lan::pumpUntil(
        io, *scheduler,
        [&] {
            held = host->heldFrameCount();
            return written.load();
        },
        std::chrono::milliseconds(180000));  // a few seconds on a quiet machine
    abandon = true;
    attacker.join();
    ASSERT_TRUE(taken);
    ASSERT_EQ(host->heldFrameCount(), static_cast<size_t>(kRounds) + 1);
    const int64_t grown = test::allocatedBytes() - before;
    EXPECT_LT(grown, kAllowedGrowth) << "the peer made the host keep " << grown / (1024 * 1024) << " MiB";

    host->installCipher(std::make_shared<SessionCipher>(kSessionKey, false));
    EXPECT_EQ(receiver.indices, receiver.expected(kRounds));
    host->stop();
    server->stop();
    client.close();
    test::lan::settle(io, *scheduler);
}

// A clipboard chunk 0 that declares a total of about 100 MB but a count of two
// chunks can carry at most two chunks' worth: only that may be reserved.
TEST(HeldFramesReview, FirstClipboardChunkReservesOnlyWhatItsCountCarries) {
    auto scheduler = VirtualScheduler::create();
    auto [deckSide, hostSide] = LoopbackTransport::pair(*scheduler);
    auto host = MessageChannel::create(hostSide, *scheduler);
    std::vector<MessageType> delivered;
    host->setOnMessage([&](const FrameHeader& header, ByteReader&) { delivered.push_back(header.type); });
    host->start();
    host->installCipher(std::make_shared<SessionCipher>(kSessionKey, false));
    SessionCipher deck(kSessionKey, true);

    auto chunkFrame = [&](uint32_t serial, uint32_t index, uint32_t count, uint32_t total, size_t dataBytes) {
        ByteWriter payload(16 + dataBytes);
        payload.putU32(serial);
        payload.putU32(index);
        payload.putU32(count);
        payload.putU32(total);
        payload.putBytes(Bytes(dataBytes, 0x11));
        Bytes sealed = deck.seal(payload.data(), SessionCipher::Stream::reliable);
        return Framing::encodeReliableRaw(ChannelID::control, MessageType::clipboardChunk, FrameFlags::encrypted,
                                          sealed);
    };
    scheduler->runUntilIdle();
    const int64_t before = test::allocatedBytes();
    deckSide->sendReliable(chunkFrame(1, 0, 2, ClipboardChunk::maximumTotalBytes, 10));
    scheduler->runUntilIdle();
    const int64_t kept = test::allocatedBytes() - before;
    EXPECT_LT(kept, 1024 * 1024) << "one small chunk reserved " << kept << " bytes";
    EXPECT_TRUE(delivered.empty());

    // A whole two-chunk transfer still arrives.
    const uint32_t total = static_cast<uint32_t>(ClipboardChunk::chunkBytes) + 5;
    deckSide->sendReliable(chunkFrame(2, 0, 2, total, static_cast<size_t>(ClipboardChunk::chunkBytes)));
    deckSide->sendReliable(chunkFrame(2, 1, 2, total, 5));
    scheduler->runUntilIdle();
    EXPECT_EQ(delivered, std::vector<MessageType>{MessageType::clipboard});
}

}  // namespace
}  // namespace tavelo
