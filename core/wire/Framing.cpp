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

namespace {

int64_t lengthAt(const uint8_t* p) {
    return (int64_t{p[0]} << 24) | (int64_t{p[1]} << 16) | (int64_t{p[2]} << 8) | int64_t{p[3]};
}

}  // namespace

void FrameParser::append(ByteView chunk) {
    // Drop the consumed prefix before growing, so the buffer holds at most one
    // partial frame plus the new chunk.
    if (start_ > 0 && (start_ == buffer_.size() || start_ >= buffer_.size() / 2)) {
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
        start_ = 0;
    }
    const size_t unread = buffer_.size() - start_;
    const size_t needed = unread + chunk.size();
    if (buffer_.size() + chunk.size() > buffer_.capacity()) {
        // Doubling (so the buffer grows with what was received, not with
        // what a length claims), but for a frame of half the buffer or more no
        // further than its end and room for one more read of this chunk's
        // size, which the read that ends the frame (with the start of the
        // next one) then finds: a large frame is held in a buffer of its own
        // size and one read, never one rounded up to twice that, and is not
        // moved again by its last read.
        size_t target = std::max(needed, buffer_.capacity() * 2);
        if (unread >= 4) {
            const int64_t length = lengthAt(buffer_.data() + start_);
            const size_t frameBytes = 4 + static_cast<size_t>(length);
            if (length <= std::max(maximumFrameLength, maximumEncryptedFrameLength) &&
                2 * frameBytes >= buffer_.capacity()) {
                target = std::min(target, std::max(needed, frameBytes + chunk.size()));
            }
        }
        // The frame under way goes to the front of the new buffer, so that it
        // can leave the buffer whole once complete.
        Bytes grown;
        grown.reserve(target);
        grown.insert(grown.end(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_), buffer_.end());
        buffer_ = std::move(grown);
        start_ = 0;
    }
    buffer_.insert(buffer_.end(), chunk.begin(), chunk.end());
}

FrameParser::StepOutcome FrameParser::nextRawFrame(std::optional<ParsedFrame>& out) {
    out.reset();
    const size_t available = buffer_.size() - start_;
    if (available < 4) return StepOutcome::needMoreBytes;
    const uint8_t* p = buffer_.data() + start_;
    const int64_t length = lengthAt(p);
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
    const size_t after = available - total;
    Bytes frame;
    if (start_ == 0 && (after == 0 || total >= buffer_.capacity() / 2)) {
        // The frame is the front of the buffer and all of it, or most of the
        // buffer (a large frame, with at most the rest of the read that ended
        // it behind: the start of the next frame): the buffer leaves with the
        // frame, and only what follows it is copied, into a buffer of its own.
        Bytes rest(buffer_.begin() + static_cast<std::ptrdiff_t>(total), buffer_.end());
        frame = std::move(buffer_);
        frame.resize(total);
        buffer_ = std::move(rest);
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
