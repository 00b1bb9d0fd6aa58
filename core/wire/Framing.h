#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "base/coding/ByteCoding.h"
#include "core/wire/WireProtocol.h"

namespace tavelo {

namespace FrameFlags {
// The payload of this reliable frame is sealed by the session cipher.
inline constexpr uint16_t encrypted = 0x0001;
}  // namespace FrameFlags

struct FrameHeader {
    ChannelID channel = ChannelID::control;
    MessageType type = MessageType::hello;
    uint16_t flags = 0;
    bool operator==(const FrameHeader&) const = default;
};

// A received frame or datagram: its header and a reader positioned at the payload.
struct ParsedFrame {
    FrameHeader header;
    ByteReader reader;
};

namespace Framing {

inline constexpr int64_t reliableHeaderBytes = 8;
inline constexpr int64_t maximumFrameLength = 167'772'160;  // 160 MiB
inline constexpr int64_t maximumUnauthenticatedFrameLength = 65'536;

// length (u32, 4 + payload) | channel | type | flags (u16) | payload
// The header alone, for a payload of `payloadBytes` that the caller appends.
void putReliableHeader(ByteWriter& writer, ChannelID channel, MessageType type, uint16_t flags, size_t payloadBytes);
Bytes encodeReliableRaw(ChannelID channel, MessageType type, uint16_t flags, ByteView payload);

template <WireMessage M>
Bytes encodeReliable(const M& message, uint16_t flags = 0) {
    Bytes payload = encodedPayload(message);
    return encodeReliableRaw(M::channel, M::messageType, flags, payload);
}

// An empty control frame of a type no record has: every frame reader skips
// it whole, so it may be sent at any point between frames, also in an
// encrypted session.
Bytes skippedFrame();

// channel | type | payload; no length, no flags.
Bytes encodeDatagramRaw(ChannelID channel, MessageType type, ByteView payload);

template <WireMessage M>
Bytes encodeDatagram(const M& message) {
    static_assert(!isReliable(M::channel), "control and input records travel only as reliable frames");
    ByteWriter writer(64);
    writer.putU8(rawValue(M::channel));
    writer.putU8(rawValue(M::messageType));
    message.encodePayload(writer);
    return std::move(writer).data();
}

// Throws truncated below 2 bytes and unknownType for an unknown channel or type byte.
ParsedFrame parseDatagram(ByteView datagram);
ParsedFrame parseDatagram(Bytes&& datagram);

}  // namespace Framing

// Cuts reliable frames out of a byte stream. Both limits may change between
// calls; each check reads their current values.
//
// Memory: the buffer grows by doubling with what was received, and for a
// frame larger than the buffer no further than that frame, plus the rest of
// the read that ends it. Such a frame leaves the parser in the buffer it was
// read into, whatever follows it: only the bytes behind it are copied, into a
// buffer of their own. So a large frame costs its own size (and at most one
// read) once, also when the next frame's first bytes came in the same read.
class FrameParser {
public:
    explicit FrameParser(int64_t maximumFrameLength, std::optional<int64_t> maximumEncryptedFrameLength = std::nullopt)
        : maximumFrameLength(maximumFrameLength),
          maximumEncryptedFrameLength(maximumEncryptedFrameLength.value_or(maximumFrameLength)) {}

    int64_t maximumFrameLength;
    int64_t maximumEncryptedFrameLength;

    void append(ByteView chunk);
    size_t bufferedBytes() const { return buffer_.size() - start_; }
    // The bytes not yet cut into frames, where they lie, and the memory the
    // buffer holds.
    ByteView buffered() const { return ByteView(buffer_.data() + start_, buffer_.size() - start_); }
    size_t capacity() const { return buffer_.capacity(); }

    // The next complete frame (reader covers the whole frame, positioned at the
    // payload), or nothing while more bytes are needed. Frames with an unknown
    // channel or type are consumed and skipped.
    std::optional<ParsedFrame> nextFrame();

    // One step, for callers that act between frames.
    enum class StepOutcome { frame, needMoreBytes, skipped };
    StepOutcome nextRawFrame(std::optional<ParsedFrame>& out);

private:
    Bytes buffer_;
    size_t start_ = 0;  // consumed prefix of buffer_, compacted lazily
};

}  // namespace tavelo
