/*
 * Turns a stream of video datagrams, which may arrive late, twice or not at all, into whole
 * frames. Both add overloads pass through addDatagram, which files the payload under its frame,
 * tries parity recovery and then runs release; expire runs release alone, so held frames can also
 * time out without new data. The floor, the id of the last frame released, skipped or given up,
 * ties the steps together: datagrams at or below it are refused, and held frames are ordered by
 * their distance after it.
 */
#include "core/deck/VideoReassembler.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "core/video/VideoSlicer.h"
#include "core/wire/SequenceNumber.h"

namespace tavelo {

namespace {

// Half of the 32-bit id range, so that ids just before and just after the first one received both
// order correctly.
constexpr uint32_t halfIdSpace = 0x8000'0000u;

// Big-endian: the bytes 0x01 0x2C read as 300.
uint16_t readU16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

uint32_t readU32(const uint8_t* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

// XORs whole 8-byte words first and then the rest, so 13 bytes take one word and five single
// steps. The memcpy calls allow buffers of any alignment.
void xorInto(uint8_t* dst, const uint8_t* src, size_t n) {
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t a;
        uint64_t b;
        std::memcpy(&a, dst + i, 8);
        std::memcpy(&b, src + i, 8);
        a ^= b;
        std::memcpy(dst + i, &a, 8);
    }
    for (; i < n; ++i) dst[i] ^= src[i];
}

// True for frames that may be released despite a gap before them, and that end the wait for a key
// frame.
bool isKeyLike(VideoFrameType type, uint8_t flags) {
    return type == VideoFrameType::key || (flags & VideoSliceFlags::recoveryPoint) != 0;
}

}  // namespace

// With a window of 0 the unsigned test span < reorderWindow_ could not hold, and an incomplete
// oldest frame would be given up on every pass.
VideoReassembler::VideoReassembler(uint32_t reorderWindow, int maxFrames, double maxHold)
    : reorderWindow_(std::max<uint32_t>(reorderWindow, 1)), maxFrames_(std::max(maxFrames, 1)), maxHold_(maxHold) {}

bool VideoReassembler::hasHeldFrames() const {
    return std::any_of(frames_.begin(), frames_.end(), [](const Partial& f) { return f.complete(); });
}

bool VideoReassembler::atOrBelowFloor(uint32_t frameId) const {
    return hasFloor_ && sequenceDistance(frameId, floor_) <= 0;
}

// Dropping the frames at or below the new floor keeps orderKey usable: its unsigned difference
// would turn an id just before the floor into a huge key.
void VideoReassembler::setFloor(uint32_t frameId) {
    floor_ = frameId;
    hasFloor_ = true;
    std::erase_if(frames_, [this](const Partial& f) { return atOrBelowFloor(f.frameId); });
}

std::vector<VideoReassembler::Frame> VideoReassembler::add(const VideoDatagram& datagram, double now) {
    return addDatagram(datagram, now);
}

std::vector<VideoReassembler::Frame> VideoReassembler::add(VideoDatagram&& datagram, double now) {
    return addDatagram(std::move(datagram), now);
}

std::vector<VideoReassembler::Frame> VideoReassembler::expire(double now) { return release(now); }

template <class D>
std::vector<VideoReassembler::Frame> VideoReassembler::addDatagram(D&& datagram, double now) {
    if (atOrBelowFloor(datagram.frameId)) return {};
    // A frame with no slices would count as complete at once but have no completedAt, which
    // release reads for complete frames.
    if (datagram.sliceCount == 0) return {};
    if (!hasFloor_ && !hasBase_) {
        // Gives the first id the key 0x80000000. If id 5 comes first, a late id 4 gets 0x7FFFFFFF
        // and still sorts before it.
        base_ = datagram.frameId - halfIdSpace;
        hasBase_ = true;
    }

    auto it = std::find_if(frames_.begin(), frames_.end(),
                           [&](const Partial& f) { return f.frameId == datagram.frameId; });
    if (it == frames_.end()) {
        Partial created;
        created.frameId = datagram.frameId;
        created.frameType = datagram.frameType;
        created.timestamp = datagram.captureTimestampNanos;
        // A parity datagram may be the first to arrive for a frame; its parity mark belongs to the
        // datagram and must not show in the released frame's flags.
        created.flags = static_cast<uint8_t>(datagram.flags & ~VideoSliceFlags::parity);
        created.slices.resize(datagram.sliceCount);
        created.filled.resize(datagram.sliceCount, false);
        frames_.push_back(std::move(created));
        it = frames_.end() - 1;
    }
    Partial& frame = *it;

    // Datagrams that disagree with the frame's first slice count, or that come after it is
    // complete, are ignored, but the release pass below still runs.
    if (frame.slices.size() == datagram.sliceCount && !frame.complete()) {
        if ((datagram.flags & VideoSliceFlags::parity) != 0) {
            const bool known = std::any_of(frame.parity.begin(), frame.parity.end(), [&](const ParityEntry& e) {
                return e.sliceIndex == datagram.sliceIndex;
            });
            const Bytes& payload = datagram.payload;
            if (!known && payload.size() >= VideoSlicer::parityHeaderBytes) {
                ParityEntry entry;
                // In a parity datagram the slice index is the number of the parity group, not a
                // place in the frame.
                entry.sliceIndex = datagram.sliceIndex;
                entry.groupCount = readU16(payload.data());
                entry.sliceBytes = readU16(payload.data() + 2);
                entry.frameBytes = readU32(payload.data() + 4);
                entry.xorBytes.assign(payload.begin() + static_cast<std::ptrdiff_t>(VideoSlicer::parityHeaderBytes),
                                      payload.end());
                frame.parity.push_back(std::move(entry));
            }
        } else if (datagram.sliceIndex < frame.slices.size() && !frame.filled[datagram.sliceIndex]) {
            // The size is read before the next line, which moves the payload out when the datagram
            // is an rvalue.
            frame.byteCount += datagram.payload.size();
            frame.slices[datagram.sliceIndex] = std::forward<D>(datagram).payload;
            frame.filled[datagram.sliceIndex] = true;
            ++frame.received;
        }
        // Tried after slices as well as parity, since either can leave a group with exactly one
        // gap.
        if (!frame.complete() && !frame.parity.empty()) recoverFromParity(frame);
        if (frame.complete() && !frame.completedAt) frame.completedAt = now;
    }
    return release(now);
}

// Group g of n covers the slices g, g + n, g + 2n and so on: group 1 of 3 in a frame of 8 slices
// covers 1, 4 and 7. The parity bytes XORed with the slices present give the missing one, so a
// group with two gaps is left for later datagrams.
void VideoReassembler::recoverFromParity(Partial& frame) {
    const size_t places = frame.slices.size();
    for (const ParityEntry& entry : frame.parity) {
        if (entry.groupCount < 1 || entry.sliceIndex >= entry.groupCount) continue;
        const auto step = static_cast<size_t>(entry.groupCount);
        size_t missing = places;
        int missingCount = 0;
        for (auto i = static_cast<size_t>(entry.sliceIndex); i < places && missingCount < 2; i += step) {
            if (!frame.filled[i]) {
                missing = i;
                ++missingCount;
            }
        }
        if (missingCount != 1) continue;
        // The last slice holds what remains: with 3 slices of 1000 bytes and a frame of 2500 it is
        // 2500 - 2 * 1000 = 500 bytes. Sizes that give a negative length or more than the parity
        // bytes cover are skipped.
        const int64_t length = missing == places - 1
                                   ? entry.frameBytes - entry.sliceBytes * static_cast<int64_t>(places - 1)
                                   : entry.sliceBytes;
        if (length < 0 || length > static_cast<int64_t>(entry.xorBytes.size())) continue;

        const auto bytes = static_cast<size_t>(length);
        Bytes rebuilt(entry.xorBytes.begin(), entry.xorBytes.begin() + static_cast<std::ptrdiff_t>(bytes));
        for (auto i = static_cast<size_t>(entry.sliceIndex); i < places; i += step) {
            if (i == missing) continue;
            const Bytes& member = frame.slices[i];
            // A member shorter than the rebuilt slice counts as padded with zeros, which leave the
            // XOR unchanged.
            xorInto(rebuilt.data(), member.data(), std::min(member.size(), bytes));
        }
        frame.slices[missing] = std::move(rebuilt);
        frame.filled[missing] = true;
        ++frame.received;
        frame.byteCount += bytes;
    }
    if (frame.complete()) frame.parity.clear();
}

VideoReassembler::Frame VideoReassembler::assemble(Partial&& frame) {
    Frame out;
    out.frameId = frame.frameId;
    out.frameType = frame.frameType;
    out.captureTimestampNanos = frame.timestamp;
    out.flags = frame.flags;
    out.data.reserve(frame.byteCount);
    for (const Bytes& slice : frame.slices) out.data.insert(out.data.end(), slice.begin(), slice.end());
    return out;
}

// Every pass removes at least one held frame or leaves the loop, so the loop ends.
std::vector<VideoReassembler::Frame> VideoReassembler::release(double now) {
    std::vector<Frame> out;
    while (!frames_.empty()) {
        // Jump ahead to the newest complete key frame (or recovery point while damaged).
        std::optional<size_t> best;
        for (size_t i = 0; i < frames_.size(); ++i) {
            const Partial& f = frames_[i];
            if (!f.complete()) continue;
            const bool usable = f.frameType == VideoFrameType::key ||
                                (needsKeyframe_ && (f.flags & VideoSliceFlags::recoveryPoint) != 0);
            if (usable && (!best || orderKey(f.frameId) > orderKey(frames_[*best].frameId))) best = i;
        }
        if (best) {
            // Taken before setFloor, because keys are measured from the current floor and change
            // when it moves.
            const uint32_t bestKey = orderKey(frames_[*best].frameId);
            Partial taken = std::move(frames_[*best]);
            std::erase_if(frames_, [&](const Partial& f) { return orderKey(f.frameId) <= bestKey; });
            setFloor(taken.frameId);
            needsKeyframe_ = false;
            out.push_back(assemble(std::move(taken)));
            continue;
        }

        size_t oldest = 0;
        uint32_t newestKey = orderKey(frames_[0].frameId);
        for (size_t i = 1; i < frames_.size(); ++i) {
            const uint32_t key = orderKey(frames_[i].frameId);
            if (key < orderKey(frames_[oldest].frameId)) oldest = i;
            newestKey = std::max(newestKey, key);
        }
        // With a window of 8 and oldest id 10, id 17 gives a span of 7 and is within limits; id 18
        // gives 8 and is not.
        const uint32_t span = newestKey - orderKey(frames_[oldest].frameId);
        const bool withinLimits = span < reorderWindow_ && frames_.size() <= static_cast<size_t>(maxFrames_);
        Partial& head = frames_[oldest];

        if (head.complete()) {
            // A delta frame that does not directly follow the floor has lost its predecessor. It
            // waits up to maxHold_ for it while the limits allow, then marks the stream damaged.
            // Before the first floor there is no predecessor to wait for.
            if (hasFloor_ && !needsKeyframe_ && !isKeyLike(head.frameType, head.flags) &&
                head.frameId != floor_ + 1) {
                if (withinLimits && now - *head.completedAt < maxHold_) break;
                needsKeyframe_ = true;
            }
            Partial taken = std::move(head);
            frames_.erase(frames_.begin() + static_cast<std::ptrdiff_t>(oldest));
            // The floor moves even when the frame is then discarded because a key frame is still
            // needed.
            setFloor(taken.frameId);
            if (isKeyLike(taken.frameType, taken.flags)) {
                needsKeyframe_ = false;
                out.push_back(assemble(std::move(taken)));
            } else if (!needsKeyframe_) {
                out.push_back(assemble(std::move(taken)));
            }
            continue;
        }

        // An incomplete oldest frame blocks the complete ones behind it, so it is the waiting time
        // of those that decides when to give it up.
        const bool heldTooLong = std::any_of(frames_.begin(), frames_.end(), [&](const Partial& f) {
            return f.complete() && now - *f.completedAt >= maxHold_;
        });
        if (withinLimits && !heldTooLong) break;
        const uint32_t id = head.frameId;
        frames_.erase(frames_.begin() + static_cast<std::ptrdiff_t>(oldest));
        // Late slices of the abandoned frame are then refused by addDatagram; the test keeps the
        // floor from moving backwards.
        if (!(hasFloor_ && sequenceDistance(floor_, id) >= 0)) setFloor(id);
        needsKeyframe_ = true;
    }
    return out;
}

}  // namespace tavelo
