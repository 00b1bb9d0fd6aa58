/*
 * Exercises a message channel from both sides: bytes pushed in through a transport must reach the
 * owner's handlers in order, and messages sent must reach the transport as frames, plain before a
 * session key is installed and sealed after it. Many tests use a fake transport that records what
 * is sent, with a second cipher playing the peer; others join two channels by a loopback pair.
 * Under the virtual scheduler, queued and timed work runs when the test asks for it, so it has to
 * be run before results are checked. The last tests cover real threads and held delivery.
 */
#include "core/channel/MessageChannel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <thread>

#include "core/net/LoopbackTransport.h"
#include "core/wire/SessionMessages.h"
#include "base/runtime/ThreadScheduler.h"
#include "base/runtime/VirtualScheduler.h"
#include "support/FakeTransport.h"
#include "tavelo/CryptoLabels.h"
#include "support/SessionPeer.h"
#include "support/TestEnvironment.h"

namespace tavelo {
namespace {

using Stream = SessionCipher::Stream;
using test::FakeTransport;

// A pointer-channel record that may travel as a datagram.
struct Motion {
    TAVELO_WIRE_RECORD(moveDelta);
    // The payload is this one number, four bytes long, and LaneChoice relies on that size.
    uint32_t sequence = 0;
    void encodePayload(ByteWriter& w) const { w.putU32(sequence); }
    static Motion decode(ByteReader& r) { return Motion{.sequence = r.getU32()}; }
    bool operator==(const Motion&) const = default;
};

// Keeps its own copy of the payload, so a test can decode a message after the handler that was
// lent the reader has returned.
struct Received {
    FrameHeader header;
    Bytes payload;
};

// Collects what a channel hands its owner.
struct Owner {
    std::vector<Received> messages;
    std::vector<TransportState> states;

    // The handlers hold this object's address, so it must stay in place for as long as the channel
    // may call them. Messages and states go into separate lists, so their order relative to each
    // other is not recorded.
    void attach(MessageChannel& channel) {
        channel.setOnMessage([this](const FrameHeader& header, ByteReader& reader) {
            messages.push_back({header, reader.getRemaining()});
        });
        channel.setOnState([this](const TransportState& state) { states.push_back(state); });
    }
    // Ready and cancelled states are left out, so a test that expects no report at all has to look
    // at states instead.
    std::vector<std::string> failures() const {
        std::vector<std::string> out;
        for (const auto& s : states) {
            if (s.isFailed()) out.push_back(s.reason());
        }
        return out;
    }
};

// Both ends use these same 32 bytes and differ in the flag given to SessionCipher: true for the
// deck, which initiates, and false for the host. The flag selects the direction, so the two ends
// of a session need opposite ones.
Bytes sessionKey() { return Bytes(32, 0x42); }

template <WireMessage M>
M decodeAs(const Received& received) {
    // A fresh reader starts at the first byte on each call, so the same message can be decoded
    // more than once.
    ByteReader reader{ByteView(received.payload)};
    return M::decode(reader);
}

// Joins frames into one chunk, as a byte stream may deliver them, so that the parser has to find
// the borders itself.
Bytes concat(const std::vector<Bytes>& parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A sealed reliable frame as the deck (initiator) would send it.
Bytes sealedFrame(SessionCipher& sender, MessageType type, ByteView plaintext) {
    // Sealing takes the sender's next reliable counter, so frames must be made in the order in
    // which they should arrive. Making one and not delivering it leaves a gap that ends the
    // receiver's reliable stream.
    return Framing::encodeReliableRaw(channelOf(type), type, FrameFlags::encrypted,
                                      sender.seal(plaintext, Stream::reliable));
}

Bytes textPayload(std::string text) { return encodedPayload(TextInput{.text = std::move(text)}); }

// The channel under test plays the host and deck plays the peer. A test hands incoming bytes
// straight to the transport's callbacks and reads outgoing ones from its lists. No key is
// installed at the start, so a test calls key() at the moment when the plain stage should end.
class ChannelTest : public ::testing::Test {
protected:
    std::shared_ptr<VirtualScheduler> scheduler = VirtualScheduler::create();
    std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>(true);
    std::shared_ptr<MessageChannel> channel = MessageChannel::create(transport, *scheduler);
    Owner owner;
    // One cipher serves the whole test, so its counters run on from frame to frame as a real
    // peer's would.
    SessionCipher deck{sessionKey(), true};

    void SetUp() override { owner.attach(*channel); }
    void key() { channel->installCipher(std::make_shared<SessionCipher>(sessionKey(), false)); }
};

// --- Two channels over a loopback pair --------------------------------------------

TEST(MessageChannelLoopback, PlainThenSealedBothWays) {
    auto scheduler = VirtualScheduler::create();
    auto [hostSide, deckSide] = LoopbackTransport::pair(*scheduler);
    auto host = MessageChannel::create(hostSide, *scheduler);
    auto deck = MessageChannel::create(deckSide, *scheduler);
    Owner hostOwner, deckOwner;
    hostOwner.attach(*host);
    deckOwner.attach(*deck);
    host->start();
    deck->start();
    ASSERT_FALSE(hostOwner.states.empty());
    EXPECT_EQ(hostOwner.states.back(), TransportState::ready());  // transport states pass through

    deck->send(TextInput{.text = "plain"});
    deck->send(Motion{.sequence = 1});
    scheduler->runUntilIdle();
    ASSERT_EQ(hostOwner.messages.size(), 2u);
    EXPECT_EQ(hostOwner.messages[0].header, (FrameHeader{ChannelID::control, MessageType::textInput, 0}));
    EXPECT_EQ(decodeAs<TextInput>(hostOwner.messages[0]).text, "plain");
    EXPECT_EQ(hostOwner.messages[1].header, (FrameHeader{ChannelID::pointer, MessageType::moveDelta, 0}));

    // The keys go in after the plain messages have been delivered. A plain frame that reached the
    // host after its key would be dropped, as LargePlainFrameAfterTheKeyIsParsedThenDropped shows.
    host->installCipher(std::make_shared<SessionCipher>(sessionKey(), false));
    deck->installCipher(std::make_shared<SessionCipher>(sessionKey(), true));
    EXPECT_NE(host->cipher(), nullptr);

    deck->send(TextInput{.text = "sealed"});
    deck->send(Motion{.sequence = 2});
    host->send(ClipboardResult{.transferID = 4, .success = true, .message = ""});
    host->send(Motion{.sequence = 3});
    scheduler->runUntilIdle();
    ASSERT_EQ(hostOwner.messages.size(), 4u);
    EXPECT_EQ(hostOwner.messages[2].header,
              (FrameHeader{ChannelID::control, MessageType::textInput, FrameFlags::encrypted}));
    EXPECT_EQ(decodeAs<TextInput>(hostOwner.messages[2]).text, "sealed");
    // The flags are 0 although this datagram was sealed: a datagram starts with channel and type
    // alone and has no room for flags. After the key the channel therefore treats a datagram as
    // sealed without being told.
    EXPECT_EQ(hostOwner.messages[3].header, (FrameHeader{ChannelID::pointer, MessageType::moveDelta, 0}));
    EXPECT_EQ(decodeAs<Motion>(hostOwner.messages[3]).sequence, 2u);
    ASSERT_EQ(deckOwner.messages.size(), 2u);
    EXPECT_EQ(decodeAs<ClipboardResult>(deckOwner.messages[0]).transferID, 4u);
    EXPECT_EQ(decodeAs<Motion>(deckOwner.messages[1]).sequence, 3u);
    EXPECT_TRUE(hostOwner.failures().empty());
    EXPECT_TRUE(deckOwner.failures().empty());
}

TEST(MessageChannelLoopback, FramesSealedBeforeTheReceiverHasItsKeyAreHeldThenDeliveredInOrder) {
    auto scheduler = VirtualScheduler::create();
    auto [hostSide, deckSide] = LoopbackTransport::pair(*scheduler);
    auto host = MessageChannel::create(hostSide, *scheduler);
    auto deck = MessageChannel::create(deckSide, *scheduler);
    Owner hostOwner;
    hostOwner.attach(*host);

    // The deck finishes pairing first and talks at once.
    deck->installCipher(std::make_shared<SessionCipher>(sessionKey(), true));
    for (const char* text : {"a", "b", "c"}) deck->send(TextInput{.text = text});
    scheduler->runUntilIdle();
    EXPECT_TRUE(hostOwner.messages.empty());

    // The held frames carry counters 0 to 2 and the next message takes 3. They have to be handed
    // over before anything newer, otherwise the counter check would end the stream.
    host->installCipher(std::make_shared<SessionCipher>(sessionKey(), false));
    deck->send(TextInput{.text = "d"});
    scheduler->runUntilIdle();
    ASSERT_EQ(hostOwner.messages.size(), 4u);
    const char* expected[] = {"a", "b", "c", "d"};
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(decodeAs<TextInput>(hostOwner.messages[i]).text, expected[i]);
    EXPECT_TRUE(hostOwner.states.empty());
}

TEST(MessageChannelLoopback, OversizedPlainFrameBeforeTheKeyEndsReliableReceiving) {
    auto scheduler = VirtualScheduler::create();
    auto [hostSide, deckSide] = LoopbackTransport::pair(*scheduler);
    auto host = MessageChannel::create(hostSide, *scheduler);
    auto deck = MessageChannel::create(deckSide, *scheduler);
    Owner hostOwner;
    hostOwner.attach(*host);

    // 65,537 in the length field: 65,533 payload bytes plus channel, type and flags.
    deck->sendRawReliable(Framing::encodeReliableRaw(ChannelID::control, MessageType::textInput, 0, Bytes(65'533, 0)));
    // This goes on the same reliable stream, so it is ignored after the failure and causes no
    // second report. The Motion after it travels as a datagram, on a path of its own, and still
    // arrives.
    deck->send(TextInput{.text = "ignored"});
    deck->send(Motion{.sequence = 3});
    scheduler->runUntilIdle();
    EXPECT_EQ(hostOwner.failures(),
              std::vector<std::string>{"frame too large: 65537 bytes exceeds the 65536-byte limit"});
    ASSERT_EQ(hostOwner.messages.size(), 1u);
    EXPECT_EQ(hostOwner.messages[0].header.type, MessageType::moveDelta);
}

TEST(MessageChannelLoopback, LargeClipboardTravelsInThreeChunksAndArrivesWhole) {
    auto scheduler = VirtualScheduler::create();
    auto [hostSide, deckSide] = LoopbackTransport::pair(*scheduler);
    auto host = MessageChannel::create(hostSide, *scheduler);
    auto deck = MessageChannel::create(deckSide, *scheduler);
    Owner hostOwner, deckOwner;
    hostOwner.attach(*host);
    deckOwner.attach(*deck);
    host->installCipher(std::make_shared<SessionCipher>(sessionKey(), false));
    deck->installCipher(std::make_shared<SessionCipher>(sessionKey(), true));

    // 98,305 encoded bytes: 4 (id) + 2 + 24 (type) + 4 (length) + 98,271.
    Clipboard clip{.transferID = 9, .mime = std::string(ClipboardPolicy::textMIME), .payload = {}};
    // The cycling letters make misplaced data visible: two places one chunk apart differ by 12
    // letters, since 49,152 mod 26 is 12.
    for (int i = 0; i < 98'271; ++i) clip.payload.push_back(static_cast<uint8_t>('a' + i % 26));
    ASSERT_EQ(encodedPayload(clip).size(), 98'305u);
    std::optional<bool> done;
    host->sendChunked(clip, [&](bool ok) { done = ok; });
    scheduler->runUntilIdle();
    EXPECT_EQ(done, true);
    ASSERT_EQ(deckOwner.messages.size(), 1u);
    // The header is that of a whole clipboard with flags 0, though the data came as sealed chunks.
    // The channel builds this message itself after joining them, and the owner sees no chunk.
    EXPECT_EQ(deckOwner.messages[0].header, (FrameHeader{ChannelID::control, MessageType::clipboard, 0}));
    EXPECT_EQ(decodeAs<Clipboard>(deckOwner.messages[0]), clip);
}

// --- Receiving ----------------------------------------------------------------------

TEST_F(ChannelTest, PlainFrameOverTheLimitBeforeTheKeyFailsAndLatches) {
    Bytes header = {0x00, 0x01, 0x00, 0x01, 0x00, rawValue(MessageType::textInput), 0x00, 0x00};  // length 65,537
    // Eight header bytes are enough: the length field, 0x00010001 = 65,537, is over the limit by
    // itself, so the channel fails without waiting for a payload.
    transport->onReliable(header);
    EXPECT_EQ(owner.failures(), std::vector<std::string>{"frame too large: 65537 bytes exceeds the 65536-byte limit"});

    transport->onReliable(Framing::encodeReliable(TextInput{.text = "later"}));
    EXPECT_TRUE(owner.messages.empty());
    transport->onDatagram(Framing::encodeDatagram(Motion{.sequence = 5}));
    ASSERT_EQ(owner.messages.size(), 1u);
    EXPECT_EQ(decodeAs<Motion>(owner.messages[0]).sequence, 5u);
    EXPECT_EQ(owner.failures().size(), 1u);
}

TEST_F(ChannelTest, SealedFrameLimitBeforeTheKey) {
    // 4,194,308 is accepted by the parser (held), one more fails.
    Bytes header = {0x00, 0x40, 0x00, 0x05, 0x00, rawValue(MessageType::clipboard), 0x00, 0x01};
    // The last byte marks the frame as sealed, which selects the larger limit; a plain frame would
    // be stopped at 65,536. The length 0x00400005 is 4,194,309, of which four bytes are channel,
    // type and flags.
    transport->onReliable(header);
    EXPECT_EQ(owner.failures(),
              std::vector<std::string>{"frame too large: 4194309 bytes exceeds the 4194308-byte limit"});
}

TEST_F(ChannelTest, OtherParseErrorsAreReported) {
    // The length says 2, less than the four bytes that channel, type and flags take, so no frame
    // can be read from it.
    transport->onReliable({0, 0, 0, 2, 0, 0});
    ASSERT_EQ(owner.failures().size(), 1u);
    // With position 0, rfind matches at the very start or not at all. This fixes the prefix and
    // leaves the parser's own wording after it open.
    EXPECT_EQ(owner.failures()[0].rfind("frame parse error: ", 0), 0u) << owner.failures()[0];
}

TEST_F(ChannelTest, LargePlainFrameAfterTheKeyIsParsedThenDropped) {
    key();
    // Before the key this length would have failed the channel. Now the parser can step over the
    // frame and reach the sealed one behind it, and the plain frame is dropped without a report.
    Bytes big = Framing::encodeReliableRaw(ChannelID::control, MessageType::textInput, 0, Bytes(65'533, 0));
    ASSERT_EQ(big.size(), 65'537u + 4);
    transport->onReliable(concat({big, sealedFrame(deck, MessageType::textInput, textPayload("after"))}));
    EXPECT_TRUE(owner.states.empty());
    ASSERT_EQ(owner.messages.size(), 1u);
    EXPECT_EQ(decodeAs<TextInput>(owner.messages[0]).text, "after");
}

// Pairing completes inside onMessage: the handler installs the cipher and answers
// at once. A large sealed frame already buffered behind the last plain frame is
// then parsed under the keyed limits.
TEST_F(ChannelTest, CipherInstalledWhileDeliveringGovernsTheNextFrame) {
    // The plain frame is the signal to install the key. Both calls run while the channel is still
    // delivering on this thread, so neither may block on something that delivery has in hand.
    channel->setOnMessage([&](const FrameHeader& header, ByteReader& reader) {
        owner.messages.push_back({header, reader.getRemaining()});
        if (header.flags == 0) {
            key();
            channel->send(ClipboardResult{.transferID = 1, .success = true, .message = ""});
        }
    });
    // Five million bytes are over the sealed limit of 4,194,308 that holds before the key. The
    // frame gets through because the limits are looked at again once the first frame has been
    // delivered; limits fixed once per chunk would fail here.
    const Clipboard large{.transferID = 2, .mime = "application/x-tavelo-file", .payload = Bytes(5'000'000, 3)};
    transport->onReliable(concat({Framing::encodeReliable(TextInput{.text = "paired"}),
                                  sealedFrame(deck, MessageType::clipboard, encodedPayload(large))}));
    EXPECT_TRUE(owner.states.empty());
    ASSERT_EQ(owner.messages.size(), 2u);
    EXPECT_EQ(decodeAs<Clipboard>(owner.messages[1]), large);
    ASSERT_EQ(transport->reliableSent.size(), 1u);
    // Byte 7 is the low byte of the flags, after four bytes of length, one of channel and one of
    // type, and the sealed payload begins at byte 8. That the deck can open it shows that the
    // reply used the key installed a moment before.
    EXPECT_EQ(transport->reliableSent[0][7], FrameFlags::encrypted);
    EXPECT_EQ(deck.open(ByteView(transport->reliableSent[0]).subspan(8), Stream::reliable),
              encodedPayload(ClipboardResult{.transferID = 1, .success = true, .message = ""}));
}

TEST_F(ChannelTest, SealedFramesBeforeTheKeyAreHeldAndReleasedInOrder) {
    // A braced list is evaluated from left to right, so "one" takes counter 0 and "two" counter 1.
    // These two share a chunk and "three" comes in another, so the order must survive across
    // chunks.
    transport->onReliable(concat({sealedFrame(deck, MessageType::textInput, textPayload("one")),
                                  sealedFrame(deck, MessageType::textInput, textPayload("two"))}));
    transport->onReliable(sealedFrame(deck, MessageType::textInput, textPayload("three")));
    EXPECT_TRUE(owner.messages.empty());

    // The flag is cleared after key() returns, so each entry tells whether a message was handed
    // over inside installCipher. The three held ones must be; if they came later, a newer frame
    // could overtake them.
    bool installing = true;
    std::vector<bool> deliveredDuringInstall;
    channel->setOnMessage([&](const FrameHeader&, ByteReader& reader) {
        owner.messages.push_back({FrameHeader{}, reader.getRemaining()});
        deliveredDuringInstall.push_back(installing);
    });
    key();
    installing = false;
    transport->onReliable(sealedFrame(deck, MessageType::textInput, textPayload("four")));

    ASSERT_EQ(owner.messages.size(), 4u);
    const char* expected[] = {"one", "two", "three", "four"};
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(decodeAs<TextInput>(owner.messages[i]).text, expected[i]);
    EXPECT_EQ(deliveredDuringInstall, (std::vector<bool>{true, true, true, false}));
    EXPECT_TRUE(owner.states.empty());
}

TEST_F(ChannelTest, HeldFramesAreBoundedByCountAndBytes) {
    // Frames 0 to 256 arrive and the cap is 256 frames, so the one with the text "256" is dropped
    // and "255" is the last one kept.
    for (int i = 0; i < 257; ++i) {
        transport->onReliable(sealedFrame(deck, MessageType::textInput, textPayload(std::to_string(i))));
    }
    key();
    ASSERT_EQ(owner.messages.size(), 256u);
    EXPECT_EQ(decodeAs<TextInput>(owner.messages.back()).text, "255");

    // Bytes: 4,000,036 held; 300,036 more would pass 4,194,304; 100,036 still fits.
    auto fresh = MessageChannel::create(transport, *scheduler);
    Owner freshOwner;
    freshOwner.attach(*fresh);
    SessionCipher sender(sessionKey(), true);
    auto clip = [](size_t size, uint32_t id) {
        return encodedPayload(Clipboard{.transferID = id, .mime = "image/png", .payload = Bytes(size, 1)});
    };
    // Encoding adds 19 bytes to the data (4 for the id, 2 + 9 for the type, 4 for the length) and
    // sealing adds 36. So big becomes 4,000,036 bytes, tooMuch 300,036 and small 100,036. The
    // first two make 4,300,072, over the cap; the first and third make 4,100,072, within it.
    const Bytes big = clip(4'000'036 - 36 - 19, 1), tooMuch = clip(300'000 - 19, 2), small = clip(100'000 - 19, 3);
    transport->onReliable(sealedFrame(sender, MessageType::clipboard, big));
    transport->onReliable(sealedFrame(sender, MessageType::clipboard, tooMuch));
    transport->onReliable(sealedFrame(sender, MessageType::clipboard, small));
    // A frame that would pass the cap is dropped by itself, and a smaller one after it may still
    // be held. The memory figure counts the sealed payloads without the eight header bytes of each
    // frame.
    EXPECT_EQ(fresh->heldFrameCount(), 2u);
    EXPECT_EQ(fresh->heldFrameMemory(), 4'000'036 + 100'036);
    // The dropped frame leaves a gap in the reliable counters, which no honest
    // deck causes: the first frame is delivered, the gap ends the session.
    fresh->installCipher(std::make_shared<SessionCipher>(sessionKey(), false));
    ASSERT_EQ(freshOwner.messages.size(), 1u);
    EXPECT_EQ(decodeAs<Clipboard>(freshOwner.messages[0]).transferID, 1u);
    EXPECT_EQ(freshOwner.failures(),
              std::vector<std::string>{"reliable frame out of order: expected counter 1, received 2"});
}

// A peer that sends one large sealed frame and then small ones before the key
// must not make the channel keep the large frame's buffer once per small frame:
// each held frame keeps its own bytes, and what is kept stays within the cap.
TEST(MessageChannelLoopback, SmallFramesAfterALargeOneBeforeTheKeyKeepOnlyTheirOwnBytes) {
    auto scheduler = VirtualScheduler::create();
    auto [hostSide, deckSide] = LoopbackTransport::pair(*scheduler);
    auto host = MessageChannel::create(hostSide, *scheduler);
    Owner hostOwner;
    hostOwner.attach(*host);
    SessionCipher deck(sessionKey(), true);

    // One small frame held first, so that every large frame passes the cap and is dropped.
    std::vector<Bytes> small;
    small.push_back(sealedFrame(deck, MessageType::textInput, textPayload("s0")));
    deckSide->sendReliable(small[0]);
    // Marked as sealed though no cipher made it, this frame takes none of the deck's counters.
    // Dropping it therefore leaves no gap, and the small frames still follow one another when the
    // key arrives.
    const Bytes large = Framing::encodeReliableRaw(ChannelID::control, MessageType::clipboard, FrameFlags::encrypted,
                                                   Bytes(MessageChannel::sealedPayloadLimitBeforeKey, 0x5A));
    constexpr int rounds = 24;
    Bytes pending;  // the tail of the previous small frame
    for (int i = 1; i <= rounds; ++i) {
        small.push_back(sealedFrame(deck, MessageType::textInput, textPayload("s" + std::to_string(i))));
        // The reference points into small and is valid until the next push_back, so pending has to
        // copy the second half before the loop goes round.
        const Bytes& next = small.back();
        // [rest of the last small frame][large frame][first half of the next small frame]
        Bytes chunk = pending;
        chunk.insert(chunk.end(), large.begin(), large.end());
        chunk.insert(chunk.end(), next.begin(), next.begin() + static_cast<std::ptrdiff_t>(next.size() / 2));
        pending.assign(next.begin() + static_cast<std::ptrdiff_t>(next.size() / 2), next.end());
        deckSide->sendReliable(std::move(chunk));
        // Running to idle each round gets the chunk taken in by itself. A small frame then begins
        // in the buffer of one large frame and ends at the front of the next, the layout in which
        // keeping a view of the buffer would hold on to megabytes.
        scheduler->runUntilIdle();
    }
    deckSide->sendReliable(pending);
    scheduler->runUntilIdle();

    EXPECT_EQ(host->heldFrameCount(), static_cast<size_t>(rounds + 1));
    EXPECT_LE(host->heldFrameMemory(), MessageChannel::heldBytesLimit);
    // The sealed payloads are 42 bytes for s0 to s9 and 43 for s10 to s24, together 1,065. The
    // bound is 25 whole frames of 50 bytes, 1,250, so a single large buffer kept by mistake would
    // break it.
    EXPECT_LE(host->heldFrameMemory(), static_cast<int64_t>((rounds + 1) * small[0].size()));

    host->installCipher(std::make_shared<SessionCipher>(sessionKey(), false));
    ASSERT_EQ(hostOwner.messages.size(), static_cast<size_t>(rounds + 1));
    for (int i = 0; i <= rounds; ++i) {
        EXPECT_EQ(decodeAs<TextInput>(hostOwner.messages[static_cast<size_t>(i)]).text, "s" + std::to_string(i));
    }
    EXPECT_TRUE(hostOwner.states.empty());
    EXPECT_EQ(host->heldFrameMemory(), 0);
}

// The deck's reliable stream is ordered: a frame the carrier drops, repeats or
// moves ends the session, and nothing after it is looked at.
TEST_F(ChannelTest, ReliableCountersMustFollowOneAnother) {
    // The delivered count covers the messages before the first break. In "reordered" frame 1 does
    // arrive later, but the stream has ended by then, so the count stays at 1.
    struct Case {
        const char* name;
        std::vector<int> order;  // indexes of the deck's frames 0..3, as delivered
        size_t delivered;
        const char* failure;
    } cases[] = {
        {"inOrder", {0, 1, 2, 3}, 4, nullptr},
        {"dropped", {0, 2, 3}, 1, "reliable frame out of order: expected counter 1, received 2"},
        {"reordered", {0, 2, 1, 3}, 1, "reliable frame out of order: expected counter 1, received 2"},
        {"repeated", {0, 1, 1, 2}, 2, "reliable frame out of order: expected counter 2, received 1"},
        {"firstMissing", {1, 2}, 0, "reliable frame out of order: expected counter 0, received 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs its own transport, channel and ciphers, because a reliable stream that
        // has ended does not start again.
        auto fakeTransport = std::make_shared<FakeTransport>(true);
        auto receiver = MessageChannel::create(fakeTransport, *scheduler);
        Owner receiverOwner;
        receiverOwner.attach(*receiver);
        receiver->installCipher(std::make_shared<SessionCipher>(sessionKey(), false));
        SessionCipher sender(sessionKey(), true);
        std::vector<Bytes> frames;
        // The four frames are sealed before the first is delivered, so they hold counters 0 to 3
        // whatever order the case then feeds them in.
        for (int i = 0; i < 4; ++i) {
            frames.push_back(sealedFrame(sender, MessageType::textInput, textPayload(std::to_string(i))));
        }
        for (int index : c.order) fakeTransport->onReliable(frames[static_cast<size_t>(index)]);
        EXPECT_EQ(receiverOwner.messages.size(), c.delivered);
        if (c.failure) {
            EXPECT_EQ(receiverOwner.failures(), std::vector<std::string>{c.failure});
        } else {
            EXPECT_TRUE(receiverOwner.states.empty());
        }
        // Datagrams still flow after the reliable stream has ended.
        fakeTransport->onDatagram(Framing::encodeDatagramRaw(
            ChannelID::pointer, MessageType::moveDelta,
            sender.seal(encodedPayload(Motion{.sequence = 9}), Stream::datagram)));
        EXPECT_EQ(receiverOwner.messages.size(), c.delivered + 1);
    }
}

// A send key that has sealed all it may ends the session through the failure
// report, once, on whichever lane reached the limit; nothing more is sent.
TEST_F(ChannelTest, KeyUseLimitFailsTheChannelOnce) {
    struct Case {
        const char* name;
        bool lastLaneIsDatagram;  // the lane of the first refused send
    } cases[] = {{"onDatagram", true}, {"onReliable", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto fakeTransport = std::make_shared<FakeTransport>(true);
        auto sender = MessageChannel::create(fakeTransport, *scheduler);
        Owner senderOwner;
        senderOwner.attach(*sender);
        // The last argument lets this cipher seal three times, and both lanes draw on the same
        // allowance: text, motion and text use it up. The fourth send is refused on whichever lane
        // it takes.
        sender->installCipher(std::make_shared<SessionCipher>(sessionKey(), false, 3));
        sender->send(TextInput{.text = "one"});
        sender->send(Motion{.sequence = 1});
        sender->send(TextInput{.text = "two"});
        EXPECT_TRUE(senderOwner.states.empty());
        if (c.lastLaneIsDatagram) {
            sender->send(Motion{.sequence = 2});
        } else {
            sender->send(TextInput{.text = "three"});
        }
        EXPECT_EQ(senderOwner.failures(), std::vector<std::string>{"session key use limit reached; reconnect"});
        sender->send(Motion{.sequence = 3});
        sender->send(TextInput{.text = "four"});
        // The two later sends, one on each lane, are refused in silence, so an owner that keeps
        // sending is not flooded with reports.
        EXPECT_EQ(senderOwner.states.size(), 1u);
        EXPECT_EQ(fakeTransport->reliableSent.size(), 2u);
        EXPECT_EQ(fakeTransport->datagramsSent.size(), 1u);

        // What went out before the limit is intact.
        SessionCipher deckCipher(sessionKey(), true);
        // The deck's cipher opens what was recorded, past the eight header bytes of a reliable
        // frame and the two of a datagram.
        for (const Bytes& frame : fakeTransport->reliableSent) {
            EXPECT_NO_THROW(deckCipher.open(ByteView(frame).subspan(Framing::reliableHeaderBytes), Stream::reliable));
        }
        EXPECT_NO_THROW(deckCipher.open(ByteView(fakeTransport->datagramsSent[0]).subspan(2), Stream::datagram));
    }
}

TEST_F(ChannelTest, BadTagIsReportedButNotFatal) {
    key();
    transport->onReliable(sealedFrame(deck, MessageType::textInput, textPayload("first")));
    EXPECT_EQ(owner.messages.size(), 1u);
    EXPECT_TRUE(owner.states.empty());

    // Forged frames take no counter of the deck's: the next genuine one follows on.
    SessionCipher forger(sessionKey(), true);
    (void)forger.seal({}, Stream::reliable);
    // The empty frame sealed just before used up counter 0, so this one carries 1, the number the
    // channel expects after "first". The order check has nothing to object to, and the changed bit
    // alone makes the frame fail.
    Bytes forged = sealedFrame(forger, MessageType::textInput, textPayload("forged"));
    forged.back() ^= 1;
    transport->onReliable(forged);
    EXPECT_EQ(owner.failures(), std::vector<std::string>{"decryption failed"});
    // Five bytes are fewer than the 36 that sealing adds, so this cannot be a sealed payload. It
    // is reported as a failure, and the stream goes on.
    Bytes tooShort = Framing::encodeReliableRaw(ChannelID::control, MessageType::textInput, FrameFlags::encrypted,
                                                Bytes(5, 0));
    transport->onReliable(tooShort);
    EXPECT_EQ(owner.failures().size(), 2u);

    // This genuine frame also has counter 1. It is accepted because a frame that does not open
    // leaves the expected counter where it was; otherwise one forged frame would end the session.
    transport->onReliable(sealedFrame(deck, MessageType::textInput, textPayload("next")));
    ASSERT_EQ(owner.messages.size(), 2u);
    EXPECT_EQ(decodeAs<TextInput>(owner.messages[1]).text, "next");
    EXPECT_EQ(owner.messages[1].header.flags, FrameFlags::encrypted);
}

TEST_F(ChannelTest, DatagramsAfterTheKeyMustOpen) {
    key();
    const Bytes sealed = Framing::encodeDatagramRaw(ChannelID::pointer, MessageType::moveDelta,
                                                    deck.seal(encodedPayload(Motion{.sequence = 8}), Stream::datagram));
    // Unlike reliable frames, datagrams that do not open or parse are dropped without a report. Of
    // these four, just the first copy of the sealed one gets through.
    transport->onDatagram(Framing::encodeDatagram(Motion{.sequence = 1}));  // plain: does not open
    transport->onDatagram({0x02});                                          // does not parse
    transport->onDatagram(sealed);
    transport->onDatagram(sealed);  // replay
    ASSERT_EQ(owner.messages.size(), 1u);
    EXPECT_EQ(decodeAs<Motion>(owner.messages[0]).sequence, 8u);
    EXPECT_TRUE(owner.states.empty());
}

// Chunks of one transfer, sealed by the deck and fed in the given order.
class ChunkJoinTest : public ChannelTest {
protected:
    Clipboard clip{.transferID = 5, .mime = "image/png", .payload = Bytes(100'000, 7)};
    Bytes encoded = encodedPayload(clip);  // 100,019 bytes: 3 chunks

    // Cuts one piece out of the encoded clipboard. The pieces start at 0, 49,152 and 98,304, and
    // the last has the 1,715 bytes that are left. The index must stay below 3, as the unsigned
    // subtraction would wrap past the end. A value in dataBytes makes the piece shorter than its
    // place requires.
    Bytes chunkFrame(uint32_t serial, uint32_t index, std::optional<size_t> dataBytes = std::nullopt) {
        const size_t start = index * 49'152;
        const size_t size = dataBytes.value_or(std::min<size_t>(49'152, encoded.size() - start));
        ClipboardChunk chunk{.serial = serial, .index = index, .count = 3,
                             .totalBytes = static_cast<uint32_t>(encoded.size()),
                             .data = Bytes(encoded.begin() + static_cast<std::ptrdiff_t>(start),
                                           encoded.begin() + static_cast<std::ptrdiff_t>(start + size))};
        // Sealing happens on each call, so the frames get consecutive counters whatever serial and
        // index they claim. The cases below therefore test the joining of chunks and not the
        // counter check.
        return sealedFrame(deck, MessageType::clipboardChunk, encodedPayload(chunk));
    }
};

TEST_F(ChunkJoinTest, OnlyAnUnbrokenTransferIsDelivered) {
    key();
    // In "repeatedMiddle" the second copy of chunk 1 ends the transfer, so even the right final
    // chunk completes nothing. A chunk 0 starts afresh, which is why "restartWins" delivers serial
    // 2 although serial 1 was half done.
    struct Case {
        const char* name;
        std::vector<std::pair<uint32_t, uint32_t>> chunks;  // (serial, index)
        bool delivered;
    } cases[] = {
        {"inOrder", {{1, 0}, {1, 1}, {1, 2}}, true},
        {"repeatedMiddle", {{1, 0}, {1, 1}, {1, 1}, {1, 2}}, false},
        {"gap", {{1, 0}, {1, 2}}, false},
        {"middleAlone", {{1, 1}}, false},
        {"otherSerial", {{1, 0}, {2, 1}, {1, 2}}, false},
        {"restartWins", {{1, 0}, {1, 1}, {2, 0}, {2, 1}, {2, 2}}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        owner.messages.clear();
        for (auto [serial, index] : c.chunks) transport->onReliable(chunkFrame(serial, index));
        ASSERT_EQ(owner.messages.size(), c.delivered ? 1u : 0u);
        if (c.delivered) {
            EXPECT_EQ(owner.messages[0].header, (FrameHeader{ChannelID::control, MessageType::clipboard, 0}));
            EXPECT_EQ(decodeAs<Clipboard>(owner.messages[0]), clip);
        }
        // Leave no assembly behind for the next case.
        transport->onReliable(chunkFrame(99, 2));
    }
    // A broken transfer costs no more than itself: nothing is reported as a failure, and the same
    // channel carries on with the next case.
    EXPECT_TRUE(owner.states.empty());
}

TEST_F(ChunkJoinTest, ShortTransferAndUndecodableChunkDeliverNothing) {
    key();
    transport->onReliable(chunkFrame(1, 0));
    transport->onReliable(chunkFrame(1, 1));
    // Serial, index and count are right, but 49,152 + 49,152 + 10 = 98,314 bytes are fewer than
    // the 100,019 declared. The arrival of the last index is not enough; the total has to match as
    // well.
    transport->onReliable(chunkFrame(1, 2, 10));  // ends short of totalBytes
    // Eight bytes hold the serial and the index but stop before count and totalBytes, so decoding
    // fails. The frame itself opened, so no failure is reported.
    transport->onReliable(sealedFrame(deck, MessageType::clipboardChunk, Bytes{0, 0, 0, 1, 0, 0, 0, 0}));
    EXPECT_TRUE(owner.messages.empty());
    EXPECT_TRUE(owner.states.empty());
}

TEST_F(ChannelTest, PlainChunkBeforeTheKeyIsHandedOverUnjoined) {
    const ClipboardChunk chunk{.serial = 1, .index = 0, .count = 2, .totalBytes = 10, .data = {1, 2, 3}};
    // Joining applies to sealed chunks after the key. Before it, the owner gets the chunk as it
    // came, under its own type.
    transport->onReliable(Framing::encodeReliable(chunk));
    ASSERT_EQ(owner.messages.size(), 1u);
    EXPECT_EQ(owner.messages[0].header.type, MessageType::clipboardChunk);
    EXPECT_EQ(decodeAs<ClipboardChunk>(owner.messages[0]), chunk);
}

// --- Sending ------------------------------------------------------------------------

TEST_F(ChannelTest, LaneChoice) {
    // A datagram is used when three things hold together: the transport offers the lane, the
    // message may travel on it, and the caller did not force the reliable one.
    struct Case {
        const char* name;
        bool lane;
        bool force;
        bool pointer;
        bool expectDatagram;
    } cases[] = {
        {"pointerWithoutLane", false, false, true, false},
        {"pointerWithLane", true, false, true, true},
        {"pointerForced", true, true, true, false},
        {"controlWithLane", true, false, false, false},
    };
    // The plain round has to come first, since the key stays installed on this channel once the
    // sealed round has begun.
    for (bool sealed : {false, true}) {
        if (sealed) channel->installCipher(std::make_shared<SessionCipher>(sessionKey(), false));
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (sealed ? " sealed" : " plain"));
            transport->reliableSent.clear();
            transport->datagramsSent.clear();
            transport->datagrams = c.lane;
            if (c.pointer) {
                channel->send(Motion{.sequence = 1}, c.force);
            } else {
                channel->send(TextInput{.text = "x"}, c.force);
            }
            ASSERT_EQ(transport->datagramsSent.size(), c.expectDatagram ? 1u : 0u);
            ASSERT_EQ(transport->reliableSent.size(), c.expectDatagram ? 0u : 1u);
            const Bytes& out = c.expectDatagram ? transport->datagramsSent[0] : transport->reliableSent[0];
            const size_t payloadOffset = c.expectDatagram ? 2 : 8;
            const size_t plainSize = c.pointer ? 4 : 5;
            // A sealed text is 8 + 5 + 36 = 49 bytes and a plain Motion datagram 2 + 4 = 6. The
            // five are a four-byte length and the letter "x".
            EXPECT_EQ(out.size(), payloadOffset + plainSize + (sealed ? 36 : 0));
            if (!c.expectDatagram) {
                EXPECT_EQ(out[7], sealed ? 1u : 0u);  // the encrypted flag
                // The length leaves out its own four bytes: 49 - 4 = 45. Its lowest byte is enough
                // to look at because the frames here stay below 256 bytes.
                EXPECT_EQ(static_cast<size_t>(out[3]), out.size() - 4);
            }
        }
    }
}

TEST_F(ChannelTest, RawReliableFramesGoOutUntouched) {
    key();
    const Bytes frame = Framing::encodeReliable(TextInput{.text = "pairing"});
    // The frame keeps flags 0 although a key is installed. This call does no sealing and no
    // framing, so the caller answers for the bytes being a proper frame.
    channel->sendRawReliable(frame);
    ASSERT_EQ(transport->reliableSent.size(), 1u);
    EXPECT_EQ(transport->reliableSent[0], frame);
}

TEST_F(ChannelTest, SealedFramesOpenInPythonAndPythonFramesOpenHere) {
    key();
    channel->send(TextInput{.text = "to the deck"});
    channel->send(TextInput{.text = "again"});
    ASSERT_EQ(transport->reliableSent.size(), 2u);
    // The second frame is used, so the counter in it is no longer zero.
    const Bytes& frame = transport->reliableSent[1];
    EXPECT_EQ(Bytes(frame.begin() + 4, frame.begin() + 8), (Bytes{0, rawValue(MessageType::textInput), 0, 1}));
    // From here on the local string hides the fixture's key() function, so the cipher has to be
    // installed above this line.
    const std::string key = test::toHex(sessionKey());
    // The two directions have labels of their own: the host seals under this one, and the deck
    // under the initiator's below. Both sides must agree on them, or frames sealed with the right
    // key still fail to open.
    const std::string hostLabel(CryptoLabels::responderToInitiator);
    EXPECT_EQ(test::runSessionPeer("open " + key + " " + hostLabel + " 0 " + test::toHex(ByteView(frame).subspan(8))),
              "1 " + test::toHex(textPayload("again")));

    const std::string deckLabel(CryptoLabels::initiatorToResponder);
    auto sealed = test::runSessionPeer("seal " + key + " " + deckLabel + " 0 0 " + test::toHex(textPayload("hello")));
    ASSERT_TRUE(sealed);
    // The payload sealed outside has to carry counter 0, because a channel that has received
    // nothing yet accepts no other number first. The two messages the host has sent count for the
    // other direction.
    transport->onReliable(Framing::encodeReliableRaw(ChannelID::control, MessageType::textInput,
                                                     FrameFlags::encrypted, test::fromHex(*sealed)));
    ASSERT_EQ(owner.messages.size(), 1u);
    EXPECT_EQ(decodeAs<TextInput>(owner.messages[0]).text, "hello");
}

// --- Clipboard sending -------------------------------------------------------------

Clipboard clipboardOfEncodedSize(size_t size, uint32_t id = 1) {
    // The 34 bytes are 4 for the id, 2 + 24 for the type and 4 for the data length. The size must
    // be at least 34, as the subtraction is unsigned and would wrap to a huge length.
    return Clipboard{.transferID = id, .mime = std::string(ClipboardPolicy::textMIME), .payload = Bytes(size - 34, 'z')};
}

// Works on plain frames: it looks for the type at byte 5 and decodes from byte 8. A sealed chunk
// has the same type byte and would be misread, so the tests that use this install no key.
std::vector<ClipboardChunk> chunksIn(const std::vector<Bytes>& frames) {
    std::vector<ClipboardChunk> out;
    for (const auto& f : frames) {
        if (f[5] != rawValue(MessageType::clipboardChunk)) continue;
        ByteReader reader(ByteView(f).subspan(8));
        out.push_back(ClipboardChunk::decode(reader));
    }
    return out;
}

TEST_F(ChannelTest, ClipboardAtTheThresholdGoesWholeAndOneMoreByteGoesInChunks) {
    std::optional<bool> small;
    // 98,304 is twice the chunk size and the largest encoded size that goes out whole. The
    // callback has run by the time the call returns, without any help from the scheduler.
    channel->sendChunked(clipboardOfEncodedSize(98'304), [&](bool ok) { small = ok; });
    EXPECT_EQ(small, true);  // at once, on this thread
    ASSERT_EQ(transport->reliableSent.size(), 1u);
    EXPECT_EQ(transport->reliableSent[0][5], rawValue(MessageType::clipboard));

    transport->reliableSent.clear();
    const Clipboard large = clipboardOfEncodedSize(98'305);
    std::optional<bool> done;
    channel->sendChunked(large, [&](bool ok) { done = ok; });
    // A chunked transfer starts on the scheduler, so the call itself puts nothing on the
    // transport.
    EXPECT_TRUE(transport->reliableSent.empty());
    scheduler->runUntilIdle();
    EXPECT_EQ(done, true);
    const auto chunks = chunksIn(transport->reliableSent);
    ASSERT_EQ(chunks.size(), 3u);
    // 98,305 = 49,152 + 49,152 + 1: the last chunk takes what is left, which may be a single byte.
    const size_t sizes[] = {49'152, 49'152, 1};
    Bytes joined;
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(chunks[i].index, i);
        EXPECT_EQ(chunks[i].count, 3u);
        EXPECT_EQ(chunks[i].totalBytes, 98'305u);
        EXPECT_EQ(chunks[i].serial, chunks[0].serial);
        EXPECT_EQ(chunks[i].data.size(), sizes[i]);
        joined.insert(joined.end(), chunks[i].data.begin(), chunks[i].data.end());
    }
    EXPECT_EQ(joined, encodedPayload(large));
}

TEST_F(ChannelTest, ChunkSenderWaitsWhileTheBacklogIsLarge) {
    // One byte over the threshold is enough to hold the sender back, and 0.1 s of virtual time
    // changes nothing while the backlog stays there.
    transport->backlog = 98'305;
    std::optional<bool> done;
    channel->sendChunked(clipboardOfEncodedSize(200'000), [&](bool ok) { done = ok; });
    scheduler->runUntilIdle();
    scheduler->advance(0.1);
    EXPECT_TRUE(transport->reliableSent.empty());
    transport->backlog = 98'304;  // at the threshold: go on
    // Four milliseconds are enough for the waiting sender to look again. Of the 200,000 bytes four
    // full chunks take 196,608 and a fifth the remaining 3,392.
    scheduler->advance(0.004);
    scheduler->runUntilIdle();
    EXPECT_EQ(done, true);
    EXPECT_EQ(chunksIn(transport->reliableSent).size(), 5u);
}

// While the backlog is at the limit, every reliable record takes from the
// reserve and none is queued past it: a peer that keeps asking and never reads
// cannot make the host hold more. Datagrams do not wait in the backlog. Once
// the backlog is below the limit records flow again, and the next time it
// reaches the limit the reserve is whole again.
TEST_F(ChannelTest, RecordsAtTheBacklogLimitTakeFromAReserveAndAreDroppedPastIt) {
    key();
    auto queuedBytes = [&] {
        int64_t sum = 0;
        for (const auto& frame : transport->reliableSent) sum += static_cast<int64_t>(frame.size());
        return sum;
    };
    constexpr int records = 100'000;
    const auto flood = [&] {
        // The value differs from record to record but the frame size must not, since the sums
        // below turn bytes into numbers of records by dividing by the size of the first frame.
        for (int i = 0; i < records; ++i) channel->send(HeartbeatAck{static_cast<uint32_t>(i), 0});
    };
    transport->backlog = Transport::sendBacklogLimitBytes;
    flood();
    const int64_t frameBytes = static_cast<int64_t>(transport->reliableSent.front().size());
    // Each record counts what it holds in memory, its bytes and a send's overhead.
    const int64_t fitting = Transport::sendBacklogReserveBytes / (frameBytes + Transport::sendOverheadBytes);
    EXPECT_EQ(queuedBytes(), fitting * frameBytes);
    // What was not queued has to show up in the drop counter: 100,000 less the number of frames
    // sent.
    EXPECT_EQ(channel->droppedAtBacklogLimit(), static_cast<uint64_t>(records - queuedBytes() / frameBytes));
    channel->send(Motion{1});
    EXPECT_EQ(transport->datagramsSent.size(), 1u);

    // One byte under the limit is enough for a record to pass in the normal way, and this also
    // refills the reserve. Without that spell the second flood would find the reserve used up.
    transport->backlog = Transport::sendBacklogLimitBytes - 1;
    transport->reliableSent.clear();
    channel->send(HeartbeatAck{1, 0});
    EXPECT_EQ(transport->reliableSent.size(), 1u) << "below the limit";
    // Standing 8 MiB past the limit gives the same result as standing exactly on it: the reserve
    // is a fixed amount and does not shrink with the distance.
    transport->backlog = Transport::sendBacklogLimitBytes + (8 << 20);
    transport->reliableSent.clear();
    flood();
    EXPECT_EQ(queuedBytes(), fitting * frameBytes);
}

TEST_F(ChannelTest, SmallClipboardGoesOutBetweenChunks) {
    transport->backlog = 200'000;
    std::optional<bool> large, small;
    channel->sendChunked(clipboardOfEncodedSize(150'000), [&](bool ok) { large = ok; });
    scheduler->runUntilIdle();
    // The large transfer is already waiting for the backlog, but a clipboard this small is sent
    // whole and does not wait, so it passes ahead.
    channel->sendChunked(clipboardOfEncodedSize(100), [&](bool ok) { small = ok; });
    EXPECT_EQ(small, true);
    ASSERT_EQ(transport->reliableSent.size(), 1u);
    transport->backlog = 0;
    scheduler->advance(0.01);
    EXPECT_EQ(large, true);
    // The small clipboard has another type and is skipped by chunksIn. The 150,000 bytes make
    // three full chunks and one of 2,544.
    EXPECT_EQ(chunksIn(transport->reliableSent).size(), 4u);
}

TEST_F(ChannelTest, NewerTransferEndsTheOlderOne) {
    std::optional<bool> first, second;
    channel->sendChunked(clipboardOfEncodedSize(150'000, 1), [&](bool ok) { first = ok; });
    // The second transfer is asked for before the scheduler has run the first. The older one must
    // still call back, with false. A receiver is not confused by its stray chunk, because the new
    // chunk 0 starts a new assembly under the next serial.
    channel->sendChunked(clipboardOfEncodedSize(150'000, 2), [&](bool ok) { second = ok; });
    scheduler->runUntilIdle();
    EXPECT_EQ(first, false);
    EXPECT_EQ(second, true);
    const auto chunks = chunksIn(transport->reliableSent);
    ASSERT_EQ(chunks.size(), 5u);  // chunk 0 of the first, all four of the second
    EXPECT_EQ(chunks[0].serial + 1, chunks[1].serial);
}

TEST_F(ChannelTest, StopEndsTransfersAndLaterSendsReportFalse) {
    transport->backlog = 200'000;
    std::optional<bool> large;
    channel->sendChunked(clipboardOfEncodedSize(150'000), [&](bool ok) { large = ok; });
    scheduler->runUntilIdle();
    channel->stop();
    EXPECT_EQ(transport->stops, 1);
    // An empty backlog would let the transfer go on if it were still alive. It must have ended
    // with false instead and sent nothing.
    transport->backlog = 0;
    scheduler->advance(0.01);
    EXPECT_EQ(large, false);
    EXPECT_TRUE(transport->reliableSent.empty());

    // A small clipboard that cannot be sent any more is not reported as delivered.
    std::optional<bool> small;
    channel->sendChunked(clipboardOfEncodedSize(100), [&](bool ok) { small = ok; });
    EXPECT_EQ(small, false);
    channel->send(TextInput{.text = "late"});
    EXPECT_TRUE(transport->reliableSent.empty());
}

// A closed connection fails every write handed to it and reports each failure:
// the owner hears of the end once, and nothing more is sealed or handed to the
// transport, plain or sealed, whole or in chunks.
TEST(MessageChannelEnd, TheTransportsEndIsReportedOnceAndNothingIsSentAfterIt) {
    struct Case {
        const char* name;
        TransportState end;
        bool keyed;
    } cases[] = {
        {"failed, sealed", TransportState::failed("send failed: Broken pipe"), true},
        {"cancelled, plain", TransportState::cancelled(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto scheduler = VirtualScheduler::create();
        auto transport = std::make_shared<FakeTransport>(true);
        auto channel = MessageChannel::create(transport, *scheduler);
        Owner owner;
        owner.attach(*channel);
        if (c.keyed) channel->installCipher(std::make_shared<SessionCipher>(sessionKey(), false));
        transport->report(TransportState::ready());
        channel->send(TextInput{.text = "before"});
        EXPECT_FALSE(channel->hasEnded());
        ASSERT_EQ(transport->reliableSent.size(), 1u);

        transport->report(c.end);
        EXPECT_TRUE(channel->hasEnded());
        for (int i = 0; i < 3; ++i) transport->report(TransportState::failed("send failed: Broken pipe"));
        transport->report(TransportState::cancelled());
        // The list ends with the state that was reported first, so a later failed or cancelled
        // report neither adds to it nor replaces it.
        EXPECT_EQ(owner.states, (std::vector<TransportState>{TransportState::ready(), c.end}));

        channel->send(TextInput{.text = "after"});
        channel->send(Motion{.sequence = 1});
        // Raw frames skip sealing, but the check for the end applies to them as well.
        channel->sendRawReliable(Framing::encodeReliableRaw(ChannelID::control, MessageType::heartbeat, 0, Bytes(8, 0)));
        std::optional<bool> small;
        std::optional<bool> large;
        // Both callbacks must run although nothing is sent, or a caller waiting for the result
        // would wait for good. The sizes cover both ways out: 100 bytes go whole, 150,000 in
        // chunks.
        channel->sendChunked(clipboardOfEncodedSize(100), [&](bool ok) { small = ok; });
        channel->sendChunked(clipboardOfEncodedSize(150'000), [&](bool ok) { large = ok; });
        scheduler->runUntilIdle();
        EXPECT_EQ(small, false);
        EXPECT_EQ(large, false);
        EXPECT_EQ(transport->reliableSent.size(), 1u);
        EXPECT_TRUE(transport->datagramsSent.empty());
        EXPECT_EQ(owner.states.size(), 2u);
    }
}

TEST_F(ChannelTest, ReleasedChannelEndsItsTransferWithFalse) {
    std::optional<bool> done;
    transport->backlog = 200'000;
    channel->sendChunked(clipboardOfEncodedSize(150'000), [&](bool ok) { done = ok; });
    scheduler->runUntilIdle();
    // The test gives up its reference while the transfer waits for the backlog. The callback must
    // still come, with false, so that the caller is not left without an answer.
    channel.reset();
    transport->backlog = 0;
    scheduler->advance(0.01);
    EXPECT_EQ(done, false);
}

// --- Real threads -------------------------------------------------------------------

// Several threads send at once over a sealed loopback pair: every reliable message
// arrives (the receiver's 64-wide window would drop counters that reach the wire
// out of order), and each thread's messages arrive in its own order.
TEST(MessageChannelThreads, ConcurrentSendersKeepCounterOrderOnTheWire) {
    auto scheduler = ThreadScheduler::create(4);
    auto [hostSide, deckSide] = LoopbackTransport::pair(*scheduler);
    auto host = MessageChannel::create(hostSide, *scheduler);
    auto deck = MessageChannel::create(deckSide, *scheduler);
    constexpr int senders = 4, perSender = 400;

    // The handlers run on the scheduler's threads while the test thread waits, so this lock guards
    // the map, the two counts and the failures alike.
    std::mutex lock;
    std::condition_variable changed;
    std::map<int, std::vector<int>> byThread;
    int reliableCount = 0, datagramCount = 0;
    std::vector<std::string> failures;
    deck->setOnMessage([&](const FrameHeader& header, ByteReader& reader) {
        std::lock_guard guard(lock);
        if (header.type == MessageType::textInput) {
            const std::string text = TextInput::decode(reader).text;
            // The text "2:17" is message 17 of thread 2, so order can be judged for each sender by
            // itself.
            const auto colon = text.find(':');
            byThread[std::stoi(text.substr(0, colon))].push_back(std::stoi(text.substr(colon + 1)));
            ++reliableCount;
        } else {
            ++datagramCount;
        }
        changed.notify_all();
    });
    deck->setOnState([&](const TransportState& state) {
        std::lock_guard guard(lock);
        if (state.isFailed()) failures.push_back(state.reason());
    });
    host->installCipher(std::make_shared<SessionCipher>(sessionKey(), false));
    deck->installCipher(std::make_shared<SessionCipher>(sessionKey(), true));

    std::vector<std::thread> threads;
    for (int t = 0; t < senders; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < perSender; ++i) {
                host->send(TextInput{.text = std::to_string(t) + ":" + std::to_string(i)});
                // One in four makes 100 datagrams a thread and 400 in all. They are sealed in
                // between the reliable frames, whose counters must still run on without a gap, so
                // the two lanes have to count separately.
                if (i % 4 == 0) host->send(Motion{.sequence = static_cast<uint32_t>(i)});
            }
        });
    }
    // Joining shows that the sends have returned, not that the messages were delivered. The test
    // therefore waits for the counts afterwards, with a time limit so that a lost frame ends in a
    // failed check and not in a hang.
    for (auto& thread : threads) thread.join();
    {
        std::unique_lock guard(lock);
        const bool all = changed.wait_for(guard, test::patienceDuration, [&] {
            return reliableCount == senders * perSender && datagramCount == senders * perSender / 4;
        });
        EXPECT_TRUE(all) << reliableCount << " reliable, " << datagramCount << " datagrams";
        EXPECT_TRUE(failures.empty());
        for (int t = 0; t < senders; ++t) {
            const auto& got = byThread[t];
            EXPECT_EQ(got.size(), static_cast<size_t>(perSender));
            EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
        }
    }
    // The handlers refer to locals of this test, so they are taken off before the scheduler is
    // shut down and those locals go away.
    host->setOnMessage({});
    deck->setOnMessage({});
    scheduler->shutdown();
}

// Senders on several threads while the receiving thread answers from inside
// delivery (delivery lock, then send lock): nothing deadlocks, and the sealed
// frames reach the transport with their counters in exactly ascending order.
TEST(MessageChannelThreads, WireOrderIsCounterOrderWithRepliesFromDelivery) {
    auto scheduler = ThreadScheduler::create(2);
    auto transport = std::make_shared<FakeTransport>();
    auto channel = MessageChannel::create(transport, *scheduler);
    channel->installCipher(std::make_shared<SessionCipher>(sessionKey(), false));
    std::atomic<int> delivered{0};
    channel->setOnMessage([&](const FrameHeader&, ByteReader& reader) {
        const std::string text = TextInput::decode(reader).text;
        channel->send(TextInput{.text = "re:" + text});
        ++delivered;
    });

    constexpr int senders = 3, perSender = 300, incoming = 300;
    std::vector<std::thread> threads;
    for (int t = 0; t < senders; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < perSender; ++i) channel->send(TextInput{.text = std::to_string(t * 1000 + i)});
        });
    }
    // One thread with one cipher feeds the incoming frames, because their counters have to arrive
    // in order. The contest for the send lock is between this thread's replies and the three
    // senders.
    threads.emplace_back([&] {
        SessionCipher deckCipher(sessionKey(), true);
        for (int i = 0; i < incoming; ++i) {
            transport->onReliable(sealedFrame(deckCipher, MessageType::textInput, textPayload(std::to_string(i))));
        }
    });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(delivered.load(), incoming);

    std::lock_guard guard(transport->lock);
    // 3 × 300 messages sent directly and 300 replies make 1,200 frames.
    ASSERT_EQ(transport->reliableSent.size(), static_cast<size_t>(senders * perSender + incoming));
    SessionCipher deckCipher(sessionKey(), true);
    for (size_t i = 0; i < transport->reliableSent.size(); ++i) {
        const Bytes& frame = transport->reliableSent[i];
        ASSERT_EQ(frame[7], FrameFlags::encrypted);
        uint64_t counter = 0;
        // The counter fills the first eight bytes of the sealed payload, highest byte first, so
        // shifting in bytes 8 to 15 rebuilds it.
        for (size_t k = 8; k < 16; ++k) counter = (counter << 8) | frame[k];
        // Sealing a frame and handing it to the transport must be one step. If another thread
        // could get in between, two frames would leave in the opposite order of their counters and
        // a strict receiver would end the stream.
        ASSERT_EQ(counter, i) << "frame " << i << " left with another frame's counter";
        // The receiver opens every frame in wire order.
        ASSERT_NO_THROW(deckCipher.open(ByteView(frame).subspan(8), Stream::reliable));
    }
    channel->setOnMessage({});
    scheduler->shutdown();
}

// An owner that falls behind holds delivery: the frames already read wait in
// the channel and the transport is asked to read no more. An end the
// transport reports meanwhile (the peer gone, seen ahead of what it sent)
// reaches the owner at once, and the frames kept are never delivered after
// it, so a peer's session does not outlast it by what it queued. Over a
// transport that cannot hold, nothing is kept and every frame comes first.
TEST(MessageChannelHold, AnEndWhileDeliveryIsHeldReachesTheOwnerAtOnceAndWhatWasKeptIsDropped) {
    struct HoldingTransport : FakeTransport {
        // Returning false tells the channel that reading goes on regardless, so nothing may be
        // held. The count shows that the transport was asked in both runs.
        bool holdReceiving() override {
            ++holds;
            return canHold;
        }
        void resumeReceiving() override { ++resumes; }
        bool canHold = true;
        int holds = 0;
        int resumes = 0;
    };
    const std::vector<MessageType> types = {MessageType::heartbeat, MessageType::requestRunningApps,
                                            MessageType::windowControl};
    for (const bool canHold : {true, false}) {
        SCOPED_TRACE(canHold ? "the transport holds" : "the transport cannot hold");
        auto scheduler = VirtualScheduler::create();
        auto transport = std::make_shared<HoldingTransport>();
        transport->canHold = canHold;
        auto channel = MessageChannel::create(transport, *scheduler);
        // Messages and states go into one list here, because the test is about which came first.
        std::vector<std::string> seen;
        channel->setOnMessage([&](const FrameHeader& header, ByteReader&) {
            seen.push_back(std::to_string(static_cast<int>(header.type)));
            // The hold is asked for inside the first handler, when the two other frames of the
            // same chunk have already been read and have to wait in the channel.
            if (seen.size() == 1) channel->holdDelivery();
        });
        channel->setOnState([&](const TransportState& state) { seen.push_back(state.isTerminal() ? "end" : "state"); });
        Bytes chunk;
        for (const auto type : types) {
            const Bytes frame = Framing::encodeReliableRaw(ChannelID::control, type, 0, ByteView{});
            chunk.insert(chunk.end(), frame.begin(), frame.end());
        }
        std::vector<std::string> all;
        for (const auto type : types) all.push_back(std::to_string(static_cast<int>(type)));
        all.push_back("end");

        transport->onReliable(std::move(chunk));
        transport->report(TransportState::failed("send failed: Broken pipe"));
        EXPECT_TRUE(channel->hasEnded());
        EXPECT_EQ(transport->holds, 1);
        // An end lifts the hold, and a hold the transport refused did not take effect, so delivery
        // counts as free in both runs.
        EXPECT_FALSE(channel->deliveryHeld());
        if (!canHold) {
            EXPECT_EQ(seen, all);
            continue;
        }
        EXPECT_EQ(seen, (std::vector<std::string>{all.front(), "end"}));
        // The kept frames get two chances to come out, a resume and a further call from the
        // transport, and neither may add to the list.
        channel->resumeDelivery();
        transport->onReliable(Bytes());  // a transport that went on anyway
        EXPECT_EQ(seen, (std::vector<std::string>{all.front(), "end"})) << "a kept frame came after the end";
    }
}

// Two owners each hold delivery while their own line is full. The channel
// asks them before each frame, so the frame that fills a line is the last one
// delivered; it goes on only once neither holds, whichever has room first and
// however often either says so. Datagrams are never held.
TEST(MessageChannelHold, DeliveryGoesOnOnlyOnceNoHolderHolds) {
    struct HoldingTransport : FakeTransport {
        HoldingTransport() : FakeTransport(true) {}
        bool holdReceiving() override {
            held = true;
            return true;
        }
        void resumeReceiving() override { held = false; }
        bool held = false;
    };
    for (const bool firstHasRoomFirst : {true, false}) {
        SCOPED_TRACE(firstHasRoomFirst ? "the first holder has room first" : "the second holder has room first");
        auto scheduler = VirtualScheduler::create();
        auto transport = std::make_shared<HoldingTransport>();
        auto channel = MessageChannel::create(transport, *scheduler);
        bool first = false, second = false;
        // A holder is a question the channel asks, not a switch it is given. The answer stays with
        // the owner, which has to call reviewDelivery when it may have changed.
        channel->addDeliveryHolder([&] { return first; });
        channel->addDeliveryHolder([&] { return second; });
        size_t delivered = 0, datagrams = 0;
        channel->setOnMessage([&](const FrameHeader&, ByteReader&) {
            ++delivered;
            // Both lines fill up with the second of four frames, so two frames stay behind in the
            // channel.
            if (delivered == 2) first = second = true;
        });
        channel->setOnDatagram([&](const FrameHeader&, ByteReader&) { ++datagrams; });
        Bytes chunk;
        for (int i = 0; i < 4; ++i) {
            const Bytes frame = Framing::encodeReliableRaw(ChannelID::control, MessageType::windowControl, 0, ByteView{});
            chunk.insert(chunk.end(), frame.begin(), frame.end());
        }
        transport->onReliable(std::move(chunk));
        EXPECT_EQ(delivered, 2u);
        EXPECT_TRUE(transport->held);
        // Channel and type without a payload already make a complete datagram. It has its own
        // handler here, so the reliable count is not touched.
        transport->onDatagram(Bytes{rawValue(ChannelID::control), rawValue(MessageType::windowControl)});
        EXPECT_EQ(datagrams, 1u);

        (firstHasRoomFirst ? first : second) = false;
        // Two calls stand for one owner repeating itself. If releases were merely counted, the
        // second call would lift the other owner's hold.
        channel->reviewDelivery();
        channel->reviewDelivery();
        EXPECT_TRUE(transport->held);
        // An empty chunk brings no data but would bring out the kept frames if delivery had gone
        // on.
        transport->onReliable(Bytes());
        EXPECT_EQ(delivered, 2u);

        first = second = false;
        channel->reviewDelivery();
        EXPECT_FALSE(transport->held);
        transport->onReliable(Bytes());  // the transport goes on, on its queue
        // The empty chunk added no bytes, so the third and fourth frames must be the ones kept
        // since the first chunk.
        EXPECT_EQ(delivered, 4u);
    }
}

}  // namespace
}  // namespace tavelo
