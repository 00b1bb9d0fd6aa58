/*
 * Tests how records are wrapped for the reliable stream and for datagrams, and how FrameParser
 * cuts a byte stream back into frames. A reliable frame is a u32 length, a channel byte, a type
 * byte, u16 flags and the payload; the length counts everything after itself, so it is the payload
 * size plus 4. Callers append bytes as they arrive and then call nextFrame until it returns
 * nothing, and frames of unknown channel or type are passed over. The tests vary where the stream
 * is cut, which length limits apply and when a refusal comes, and check that a large frame is
 * handed over without copying.
 */
#include "core/wire/Framing.h"
#include "core/wire/InputMessages.h"

#include <gtest/gtest.h>

#include <random>

#include "support/RecordChecks.h"

namespace tavelo {
namespace {

using test::wireErrorOf;

// A minimal record with a single u32, which is enough to drive the typed datagram encoder with an
// easily predicted payload.
struct Motion {
    TAVELO_WIRE_RECORD(moveDelta);
    uint32_t dx = 0;
    void encodePayload(ByteWriter& w) const { w.putU32(dx); }
    static Motion decode(ByteReader& r) { return Motion{.dx = r.getU32()}; }
    bool operator==(const Motion&) const = default;
};

Bytes frame(ChannelID channel, MessageType type, uint16_t flags, Bytes payload) {
    return Framing::encodeReliableRaw(channel, type, flags, payload);
}

TEST(Framing, ReliableFrameGoldenBytes) {
    const KeyEvent key{.keyID = KeyID::inputSourceToggle, .down = true, .modifiers = {}, .seq = 7};
    // 9 payload bytes plus the 4 header bytes behind the length make 0x0D.
    EXPECT_EQ(Framing::encodeReliable(key),
              (Bytes{0, 0, 0, 0x0D, 0x01, 0x40, 0, 0, 0x00, 0xA0, 0x01, 0, 0, 0, 0, 0, 7}));
    // An empty payload gives length 4, the smallest valid value.
    EXPECT_EQ(Framing::encodeReliable(RequestRunningApps{}), (Bytes{0, 0, 0, 4, 0, 0x16, 0, 0}));
    // The encrypted flag is the lowest flag bit. Setting it here does not change the payload: 0xAA
    // goes out as given.
    EXPECT_EQ(Framing::encodeReliableRaw(ChannelID::video, MessageType::videoSlice, FrameFlags::encrypted, Bytes{0xAA}),
              (Bytes{0, 0, 0, 5, 3, 0xC0, 0, 1, 0xAA}));
}

TEST(Framing, DatagramsEncodeAndParse) {
    // A datagram carries only channel and type in front of the payload. It needs no length, since
    // the packet has its own end, and has no flags field.
    EXPECT_EQ(Framing::encodeDatagram(Motion{.dx = 9}), (Bytes{2, 0x80, 0, 0, 0, 9}));
    EXPECT_EQ(Framing::encodeDatagramRaw(ChannelID::video, MessageType::videoSlice, Bytes{1}), (Bytes{3, 0xC0, 1}));

    // Two header bytes and 12 bytes of payload; the parsed reader stands right behind the header,
    // and the flags come back as 0.
    Bytes datagram{0x02, 0x80};
    datagram.resize(14, 0x11);
    auto parsed = Framing::parseDatagram(datagram);
    EXPECT_EQ(parsed.header, (FrameHeader{ChannelID::pointer, MessageType::moveDelta, 0}));
    EXPECT_EQ(parsed.reader.pos(), 2);
    EXPECT_EQ(parsed.reader.remaining(), 12);

    EXPECT_EQ(wireErrorOf([] { Framing::parseDatagram(Bytes{0x02}); }), WireError::truncated());
    // Here an unknown channel or type is an error, whereas FrameParser silently skips such a
    // frame.
    EXPECT_EQ(wireErrorOf([] { Framing::parseDatagram(Bytes{0x05, 0x80}); }), WireError::unknownType(5));
    EXPECT_EQ(wireErrorOf([] { Framing::parseDatagram(Bytes{0x02, 0x99}); }), WireError::unknownType(0x99));
}

// Takes every complete frame out of the parser and stops at the first empty result, which means
// more bytes are needed. An error from nextFrame passes through to the caller.
std::vector<ParsedFrame> drain(FrameParser& parser) {
    std::vector<ParsedFrame> out;
    while (auto f = parser.nextFrame()) out.push_back(std::move(*f));
    return out;
}

TEST(FrameParser, SameFramesWholeByteByByteAndInRandomChunks) {
    Bytes stream;
    std::vector<Bytes> payloads;
    // A fixed seed makes the same stream on every run, so a failure can be repeated.
    std::mt19937 rng(42);
    for (int i = 0; i < 40; ++i) {
        Bytes payload(rng() % 300);
        for (auto& b : payload) b = static_cast<uint8_t>(rng());
        payloads.push_back(payload);
        // The flags carry the frame's index, which lets the check below notice a lost, doubled or
        // reordered frame even if two payloads are alike.
        Bytes f = frame(ChannelID::control, MessageType::clipboard, static_cast<uint16_t>(i), payload);
        stream.insert(stream.end(), f.begin(), f.end());
        if (i % 7 == 3) {
            // Frames of an unknown channel or type in between are skipped wherever the cuts fall.
            Bytes skipped = frame(ChannelID::control, MessageType::clipboard, 0, Bytes(i, 0xEE));
            // Byte 4 is the channel and byte 5 the type. For i = 3 the type becomes 0x7F, for i =
            // 10 the channel becomes 9, so both kinds of unknown frame occur. The length is left
            // valid, since the parser needs it to find the next frame.
            skipped[i % 2 == 0 ? 4 : 5] = i % 2 == 0 ? 9 : 0x7F;
            stream.insert(stream.end(), skipped.begin(), skipped.end());
        }
    }
    auto check = [&](const std::vector<ParsedFrame>& frames) {
        // A wrong count leaves the lambda here, before the loop could index past the end of
        // payloads.
        ASSERT_EQ(frames.size(), payloads.size());
        for (size_t i = 0; i < frames.size(); ++i) {
            EXPECT_EQ(frames[i].header.flags, i);
            // The reader covers the whole frame and starts behind the 8 header bytes, so positions
            // count from the start of the frame.
            EXPECT_EQ(frames[i].reader.pos(), 8);
            // Reading moves the position, so a copy is read and the const frame stays as it was.
            ByteReader r = frames[i].reader;
            EXPECT_EQ(r.getRemaining(), payloads[i]);
        }
    };
    {
        FrameParser parser(Framing::maximumFrameLength);
        parser.append(stream);
        check(drain(parser));
    }
    {
        FrameParser parser(Framing::maximumFrameLength);
        std::vector<ParsedFrame> frames;
        for (uint8_t b : stream) {
            // With one byte per append, every possible cut occurs, including those inside the
            // length and the flags.
            parser.append(ByteView(&b, 1));
            auto more = drain(parser);
            for (auto& f : more) frames.push_back(std::move(f));
        }
        check(frames);
    }
    for (int seed = 0; seed < 20; ++seed) {
        std::mt19937 chunker(seed);
        FrameParser parser(Framing::maximumFrameLength);
        std::vector<ParsedFrame> frames;
        size_t at = 0;
        while (at < stream.size()) {
            // Chunks are 1 to 700 bytes, so some hold part of a frame and others span several. The
            // lower bound of 1 guarantees progress, and the last chunk is trimmed to what is left.
            size_t n = std::min<size_t>(1 + chunker() % 700, stream.size() - at);
            parser.append(ByteView(stream.data() + at, n));
            at += n;
            for (auto& f : drain(parser)) frames.push_back(std::move(f));
        }
        check(frames);
        // Skipped frames must leave the buffer too, or bytes would remain here.
        EXPECT_EQ(parser.bufferedBytes(), 0u);
    }
}

TEST(FrameParser, OneByteAtATimeYieldsNothingUntilTheLastByte) {
    Bytes f = frame(ChannelID::control, MessageType::requestRunningApps, 0, {});
    FrameParser parser(100);
    // Stops before the last byte: the frame has 8 bytes, and the first 7 must give nothing.
    for (size_t i = 0; i + 1 < f.size(); ++i) {
        parser.append(ByteView(&f[i], 1));
        EXPECT_FALSE(parser.nextFrame()) << i;
    }
    parser.append(ByteView(&f.back(), 1));
    auto got = parser.nextFrame();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->header.type, MessageType::requestRunningApps);
    EXPECT_EQ(got->reader.remaining(), 0);
    EXPECT_FALSE(parser.nextFrame());
}

// The length counts channel, type and flags, so anything below 4 can't be a frame. The four length
// bytes are enough to refuse it, with no wait for a header that would never fit.
TEST(FrameParser, ShortLengthIsRefusedAtOnce) {
    for (uint8_t len : {0, 1, 3}) {
        FrameParser parser(100);
        parser.append(Bytes{0, 0, 0, len});
        EXPECT_EQ(wireErrorOf([&] { parser.nextFrame(); }),
                  WireError::invalidValue("frame length " + std::to_string(len)));
    }
}

TEST(FrameParser, LimitsByFlag) {
    struct Case {
        const char* name;
        uint32_t length;
        std::optional<uint16_t> flags;  // nullopt: only the 4 length bytes are buffered
        std::optional<WireError> error;  // nullopt: accepted (waits for the body)
    };
    // The limits are 100 for plain and 200 for encrypted frames, both inclusive. A length of 150
    // lies between them, so only the flags can settle it; 300 breaks both and needs no flags.
    // 0xFFFE sets every bit except the encrypted one and is therefore treated as plain.
    const Case cases[] = {
        {"150 encrypted passes", 150, FrameFlags::encrypted, std::nullopt},
        {"150 plain refused", 150, 0, WireError::frameTooLarge(150, 100)},
        {"150 plain waits for the flags", 150, std::nullopt, std::nullopt},
        {"300 refused from the length alone", 300, std::nullopt, WireError::frameTooLarge(300, 200)},
        {"100 plain passes", 100, 0, std::nullopt},
        {"100 encrypted passes", 100, FrameFlags::encrypted, std::nullopt},
        {"other flag bits do not count", 150, 0xFFFE, WireError::frameTooLarge(150, 100)},
    };
    for (const auto& c : cases) {
        FrameParser parser(100, 200);
        ByteWriter w;
        w.putU32(c.length);
        // Without flags the buffer ends after the length, which tests what the parser decides from
        // those 4 bytes alone.
        if (c.flags) {
            w.putU8(0);
            w.putU8(0x0C);
            w.putU16(*c.flags);
        }
        parser.append(w.data());
        if (c.error) {
            EXPECT_EQ(wireErrorOf([&] { parser.nextFrame(); }), *c.error) << c.name;
        } else {
            // Accepted means neither an exception nor a frame: a length of 150 needs 154 bytes,
            // and at most 8 are there.
            EXPECT_NO_THROW(EXPECT_FALSE(parser.nextFrame())) << c.name;
        }
    }
}

// Fed one byte at a time, each refusal comes at the first byte that makes it
// decidable: from the length alone when it breaks both limits, from the flags
// when it lies between them; nothing is consumed before that.
TEST(FrameParser, RefusalComesAsSoonAsTheHeaderDecidesIt) {
    struct Case {
        const char* name;
        Bytes header;
        size_t decidedAt;  // number of bytes buffered when the parser throws
        WireError error;
    };
    // The lengths are written out as bytes: 0x012C is 300. That row has the encrypted bit set, yet
    // it is refused after 4 bytes because the flag couldn't save it.
    const Case cases[] = {
        {"length 3", {0, 0, 0, 3, 0, 0x0D, 0, 0}, 4, WireError::invalidValue("frame length 3")},
        {"300 above both", {0, 0, 0x01, 0x2C, 0, 0x0D, 0, 1}, 4, WireError::frameTooLarge(300, 200)},
        {"150 plain", {0, 0, 0, 150, 0, 0x0D, 0, 0}, 8, WireError::frameTooLarge(150, 100)},
        {"150 other bits only", {0, 0, 0, 150, 0, 0x0D, 0x80, 0x02}, 8, WireError::frameTooLarge(150, 100)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FrameParser parser(100, 200);
        for (size_t i = 0; i < c.header.size(); ++i) {
            parser.append(ByteView(&c.header[i], 1));
            // i + 1 bytes are buffered at this point. For "150 plain" the first 7 must give
            // nothing, and the eighth completes the flags and brings the refusal.
            if (i + 1 < c.decidedAt) {
                EXPECT_FALSE(parser.nextFrame()) << "after " << i + 1 << " bytes";
                continue;
            }
            EXPECT_EQ(wireErrorOf([&] { parser.nextFrame(); }), c.error);
            // The offending frame stays at the front: asking again gives the same answer.
            EXPECT_EQ(parser.bufferedBytes(), i + 1);
            EXPECT_EQ(wireErrorOf([&] { parser.nextFrame(); }), c.error);
            // The outcome is settled, so any header bytes still left, as in the rows decided at 4,
            // are not fed.
            break;
        }
    }
}

TEST(FrameParser, LimitsAreReadAtEachCall) {
    FrameParser parser(10);
    Bytes f = frame(ChannelID::control, MessageType::clipboard, 0, Bytes(20, 1));
    parser.append(f);
    // The length is 20 + 4 = 24, above the limit of 10. The frame stays buffered after the
    // exception, so it can still come out once the limits are raised, without being appended
    // again.
    EXPECT_THROW(parser.nextFrame(), WireError);
    parser.maximumFrameLength = 100;
    parser.maximumEncryptedFrameLength = 100;
    EXPECT_TRUE(parser.nextFrame());
}

// The peer-end probe goes between any two frames of a session: a reader
// skips it whole, wherever the stream is cut.
TEST(FrameParser, TheSkippedFrameIsSkippedWhereverTheStreamIsCut) {
    // The stream holds four probes: one in front, two in a row in the middle and one at the end.
    // This covers a skip before any frame, a repeated skip and a skip with nothing after it.
    const Bytes probe = Framing::skippedFrame();
    Bytes stream = probe;
    const Bytes first = frame(ChannelID::control, MessageType::heartbeat, 0, {1});
    const Bytes second = frame(ChannelID::input, MessageType::textInput, 1, {2, 3});
    stream.insert(stream.end(), first.begin(), first.end());
    stream.insert(stream.end(), probe.begin(), probe.end());
    stream.insert(stream.end(), probe.begin(), probe.end());
    stream.insert(stream.end(), second.begin(), second.end());
    stream.insert(stream.end(), probe.begin(), probe.end());
    // Every piece size is tried, from single bytes up to the whole stream in one append.
    for (size_t cut = 1; cut <= stream.size(); ++cut) {
        FrameParser parser(100);
        std::vector<MessageType> got;
        for (size_t at = 0; at < stream.size(); at += cut) {
            parser.append(Bytes(stream.begin() + static_cast<std::ptrdiff_t>(at),
                                stream.begin() + static_cast<std::ptrdiff_t>(std::min(stream.size(), at + cut))));
            while (auto next = parser.nextFrame()) got.push_back(next->header.type);
        }
        EXPECT_EQ(got, (std::vector<MessageType>{MessageType::heartbeat, MessageType::textInput})) << "cut " << cut;
    }
}

TEST(FrameParser, UnknownChannelOrTypeIsSkipped) {
    Bytes stream = frame(ChannelID::control, MessageType::hello, 0, {1});
    // Overwriting the header after encoding yields a channel that ChannelID doesn't name, while
    // the length stays right.
    stream[4] = 7;  // channel byte 7
    Bytes unknownType = frame(ChannelID::control, MessageType::hello, 0, {2});
    unknownType[5] = 0x33;
    Bytes good = frame(ChannelID::control, MessageType::heartbeat, 0, {3});
    stream.insert(stream.end(), unknownType.begin(), unknownType.end());
    stream.insert(stream.end(), good.begin(), good.end());
    FrameParser parser(100);
    parser.append(stream);
    // A single call must pass over both unknown frames and return the heartbeat. An empty result
    // for a skipped frame would make callers stop too early.
    auto got = parser.nextFrame();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->header.type, MessageType::heartbeat);
    EXPECT_EQ(got->reader.getU8(), 3);
    EXPECT_FALSE(parser.nextFrame());
    EXPECT_EQ(parser.bufferedBytes(), 0u);
}

// A large frame read in full-size reads, the last of which also holds what
// follows it (a heartbeat right behind a long text, the start of a pointer
// record): the parser's buffer never grows past the frame plus one read, and
// the frame leaves in that buffer, not in a copy.
TEST(FrameParser, ALargeFrameLeavesInTheBufferItWasReadInto) {
    struct Case {
        const char* name;
        size_t payload;     // of the large frame
        size_t smallAhead;  // small frames in front of it
        size_t behind;      // bytes of what follows that come in the same stream
    };
    constexpr size_t read = 65'536;
    const Bytes heartbeat = frame(ChannelID::control, MessageType::heartbeat, 0, {1, 2, 3, 4, 5, 6, 7, 8});
    const Bytes pointer = frame(ChannelID::pointer, MessageType::pointerPosition, 0, Bytes(12, 9));
    // A payload of 1,000,003 gives a frame of 1,000,011 bytes, which ends inside the 16th read. In
    // the last row the 8 header bytes bring the frame to exactly 131,072, two full reads, so
    // whatever follows arrives only in the third.
    const Case cases[] = {
        {"a heartbeat and a pointer record behind it", 1'000'003, 0, heartbeat.size() + pointer.size()},
        {"the first 3 bytes of a heartbeat behind it", 1'000'003, 0, 3},
        {"small frames ahead, a heartbeat behind", 1'000'003, 5, heartbeat.size() + pointer.size()},
        {"nothing behind it in its last read", 2 * read - 8, 0, heartbeat.size() + pointer.size()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes stream;
        for (size_t i = 0; i < c.smallAhead; ++i) {
            const Bytes small = frame(ChannelID::control, MessageType::heartbeat, 0, {static_cast<uint8_t>(i)});
            stream.insert(stream.end(), small.begin(), small.end());
        }
        const Bytes large = frame(ChannelID::control, MessageType::textInput, FrameFlags::encrypted,
                                  Bytes(c.payload, 'q'));
        stream.insert(stream.end(), large.begin(), large.end());
        const size_t largeEnd = stream.size();
        Bytes following = heartbeat;
        following.insert(following.end(), pointer.begin(), pointer.end());
        stream.insert(stream.end(), following.begin(), following.begin() + static_cast<std::ptrdiff_t>(c.behind));
        // Where the read that ends the large frame ends.
        const size_t lastReadEnd = std::min(stream.size(), (largeEnd + read - 1) / read * read);
        // In the first row the stream is 1,000,011 + 36 bytes long and ends before the 16th read
        // is full, so 36 bytes share the read that completes the large frame.
        const size_t behindInLastRead = lastReadEnd - largeEnd;
        // Guards the table itself: if the header size or the read size changed, a row might no
        // longer produce the situation its name promises.
        if (std::string(c.name).starts_with("nothing")) {
            ASSERT_EQ(behindInLastRead, 0u);
        } else {
            ASSERT_GT(behindInLastRead, 0u);
        }

        FrameParser parser(Framing::maximumFrameLength);
        std::vector<MessageType> got;
        size_t mostHeld = 0;
        bool largeSeen = false;
        const uint8_t* grown = nullptr;  // the buffer once it holds the large frame's size
        for (size_t at = 0; at < stream.size(); at += read) {
            const auto end = std::min(stream.size(), at + read);
            parser.append(ByteView(stream).subspan(at, end - at));
            // Measured right after the append and before any frame is taken out, when the buffer
            // is at its fullest.
            mostHeld = std::max(mostHeld, parser.capacity());
            // Once the buffer has room for the large frame, further appends must not move it. The
            // pointer was stored on an earlier pass, so this compares across at least one append.
            if (!largeSeen && grown) {
                EXPECT_EQ(parser.buffered().data(), grown) << "the buffer grew again for the read that ends the frame";
            }
            if (!largeSeen && !grown && parser.capacity() >= large.size()) grown = parser.buffered().data();
            while (true) {
                // Must be taken before nextFrame, which gives the buffer away together with the
                // large frame; afterwards the parser's buffer is a different one.
                const uint8_t* front = parser.buffered().data();
                auto next = parser.nextFrame();
                if (!next) break;
                got.push_back(next->header.type);
                if (next->header.type != MessageType::textInput) continue;
                largeSeen = true;
                const Bytes& bytes = next->reader.bytes();
                EXPECT_EQ(bytes, large);
                EXPECT_EQ(bytes.data(), front) << "the frame was copied out of the buffer";
                // The room for one extra read may stay with the frame, since the last read can
                // bring bytes that belong to what follows.
                EXPECT_LE(bytes.capacity(), large.size() + read);
                // What follows it has a buffer of its own, of its own size.
                EXPECT_EQ(parser.bufferedBytes(), end - largeEnd);
                EXPECT_LE(parser.capacity(), read);
            }
        }
        EXPECT_TRUE(largeSeen);
        EXPECT_LE(mostHeld, large.size() + read) << "the buffer grew past the frame and one read";
        std::vector<MessageType> expected(c.smallAhead, MessageType::heartbeat);
        expected.push_back(MessageType::textInput);
        // A following record counts only if all its bytes are in the stream: the heartbeat takes
        // 16, both together 36. With 3 bytes behind, neither is expected, and those 3 must still
        // be waiting in the parser at the end.
        if (c.behind >= heartbeat.size()) expected.push_back(MessageType::heartbeat);
        if (c.behind >= heartbeat.size() + pointer.size()) expected.push_back(MessageType::pointerPosition);
        EXPECT_EQ(got, expected);
        EXPECT_EQ(parser.bufferedBytes(), c.behind < heartbeat.size() ? c.behind : 0u);
    }
}

TEST(FrameParser, ChannelIsPassedOnAsReceived) {
    // The parser does not check the channel byte against the type's channel.
    FrameParser parser(100);
    // hello is a control message, but both values are known, so the frame is not skipped.
    // Comparing channel and type is left to whoever receives the header. The unused-looking flag
    // 0x8000 arrives unchanged as well.
    parser.append(frame(ChannelID::video, MessageType::hello, 0x8000, {}));
    auto got = parser.nextFrame();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->header, (FrameHeader{ChannelID::video, MessageType::hello, 0x8000}));
}

}  // namespace
}  // namespace tavelo
