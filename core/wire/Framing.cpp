#include "core/wire/Framing.h"

#include <algorithm>
#include <cassert>
#include <string>

namespace tavelo {

namespace Framing {

void putReliableHeader(ByteWriter& writer, ChannelID channel, MessageType type, uint16_t flags, size_t payloadBytes) {
    assert(payloadBytes + 4 <= 0xFFFFFFFFull);
    writer.putU32(static_cast<uint32_t>(payloadBytes + 4));
    writer.putU8(rawValue(channel));
    writer.putU8(rawValue(type));
    writer.putU16(flags);
}

Bytes encodeReliableRaw(ChannelID channel, MessageType type, uint16_t flags, ByteView payload) {
    ByteWriter writer(payload.size() + 8);
    putReliableHeader(writer, channel, type, flags, payload.size());
    writer.putData(payload);
    return std::move(writer).data();
}

Bytes skippedFrame() {
    // Length 4 (the header's channel, type and flags, no payload); 0x3F is
    // the last code of the control range, which no record has.
    return Bytes{0, 0, 0, 4, rawValue(ChannelID::control), 0x3F, 0, 0};
}

Bytes encodeDatagramRaw(ChannelID channel, MessageType type, ByteView payload) {
    ByteWriter writer(payload.size() + 2);
    writer.putU8(rawValue(channel));
    writer.putU8(rawValue(type));
    writer.putData(payload);
    return std::move(writer).data();
}

ParsedFrame parseDatagram(Bytes&& datagram) {
    if (datagram.size() < 2) throw WireError::truncated();
    auto channel = channelFromRaw(datagram[0]);
    if (!channel) throw WireError::unknownType(datagram[0]);
    auto type = messageTypeFromRaw(datagram[1]);
    if (!type) throw WireError::unknownType(datagram[1]);
    return ParsedFrame{FrameHeader{*channel, *type, 0},
                       ByteReader(std::make_shared<const Bytes>(std::move(datagram)), 2)};
}

ParsedFrame parseDatagram(ByteView datagram) { return parseDatagram(Bytes(datagram.begin(), datagram.end())); }

}  // namespace Framing

void FrameParser::append(ByteView chunk) {
    // Drop the consumed prefix before growing, so the buffer holds at most one
    // partial frame plus the new chunk.
    if (start_ > 0 && (start_ == buffer_.size() || start_ >= buffer_.size() / 2)) {
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
        start_ = 0;
    }
    const size_t needed = buffer_.size() + chunk.size();
    if (needed > buffer_.capacity()) {
        // Doubling, but never past the end of the frame being read when that
        // end is known and within the limits: a large frame is then held in
        // a buffer of its own size, not one rounded up to twice that.
        size_t target = std::max(needed, buffer_.capacity() * 2);
        if (buffer_.size() - start_ >= 4) {
            const uint8_t* p = buffer_.data() + start_;
            const int64_t length = (int64_t{p[0]} << 24) | (int64_t{p[1]} << 16) | (int64_t{p[2]} << 8) | int64_t{p[3]};
            const auto frameEnd = start_ + 4 + static_cast<size_t>(length);
            if (length <= std::max(maximumFrameLength, maximumEncryptedFrameLength) && frameEnd >= needed) {
                target = std::min(target, frameEnd);
            }
        }
        buffer_.reserve(target);
    }
    buffer_.insert(buffer_.end(), chunk.begin(), chunk.end());
}

FrameParser::StepOutcome FrameParser::nextRawFrame(std::optional<ParsedFrame>& out) {
    out.reset();
    const size_t available = buffer_.size() - start_;
    if (available < 4) return StepOutcome::needMoreBytes;
    const uint8_t* p = buffer_.data() + start_;
    const int64_t length = (int64_t{p[0]} << 24) | (int64_t{p[1]} << 16) | (int64_t{p[2]} << 8) | int64_t{p[3]};
    if (length <= 3) throw WireError::invalidValue("frame length " + std::to_string(length));

    const int64_t smaller = std::min(maximumFrameLength, maximumEncryptedFrameLength);
    const int64_t larger = std::max(maximumFrameLength, maximumEncryptedFrameLength);
    if (length > smaller) {
        if (length > larger) throw WireError::frameTooLarge(length, larger);
        if (available < 8) return StepOutcome::needMoreBytes;
        const uint16_t flags = static_cast<uint16_t>((p[6] << 8) | p[7]);
        const int64_t limit = (flags & FrameFlags::encrypted) ? maximumEncryptedFrameLength : maximumFrameLength;
        if (length > limit) throw WireError::frameTooLarge(length, limit);
    }
    if (available < static_cast<size_t>(length) + 4) return StepOutcome::needMoreBytes;

    const size_t total = static_cast<size_t>(length) + 4;
    Bytes frame;
    if (start_ == 0 && total == buffer_.size()) {
        frame = std::move(buffer_);  // the common case: exactly one frame buffered
        buffer_.clear();
    } else {
        frame.assign(buffer_.begin() + static_cast<std::ptrdiff_t>(start_),
                     buffer_.begin() + static_cast<std::ptrdiff_t>(start_ + total));
        start_ += total;
        if (start_ == buffer_.size()) {
            buffer_.clear();
            start_ = 0;
        }
    }

    auto channel = channelFromRaw(frame[4]);
    auto type = messageTypeFromRaw(frame[5]);
    if (!channel || !type) return StepOutcome::skipped;
    const uint16_t flags = static_cast<uint16_t>((frame[6] << 8) | frame[7]);
    out.emplace(ParsedFrame{FrameHeader{*channel, *type, flags},
                            ByteReader(std::make_shared<const Bytes>(std::move(frame)), 8)});
    return StepOutcome::frame;
}

std::optional<ParsedFrame> FrameParser::nextFrame() {
    std::optional<ParsedFrame> out;
    while (true) {
        switch (nextRawFrame(out)) {
            case StepOutcome::frame: return out;
            case StepOutcome::needMoreBytes: return std::nullopt;
            case StepOutcome::skipped: continue;
        }
    }
}

}  // namespace tavelo
