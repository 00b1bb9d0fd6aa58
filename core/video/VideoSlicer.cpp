/*
 * Splits an encoded frame into numbered slices and computes XOR parity over interleaved groups of
 * them. There are two routes to the same datagrams: slice() followed by parity() builds separate
 * objects, while encodeFrame() writes headers and payloads straight into one buffer. Both take
 * their counts from sliceCount() and groupCount(), so a change to layout, flags or grouping has to
 * be made in both. The slicer holds only its payload size, and the methods leave it unchanged.
 */
#include "core/video/VideoSlicer.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace tavelo {

namespace {

// dst[i] ^= src[i] for i < n, eight bytes at a time.
void xorInto(uint8_t* dst, const uint8_t* src, size_t n) {
    size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        uint64_t a[4];
        uint64_t b[4];
        // Going through local arrays with memcpy lets dst and src start at any alignment.
        std::memcpy(a, dst + i, 32);
        std::memcpy(b, src + i, 32);
        a[0] ^= b[0];
        a[1] ^= b[1];
        a[2] ^= b[2];
        a[3] ^= b[3];
        std::memcpy(dst + i, a, 32);
    }
    // Handles the tail: 1,200 bytes are 37 blocks of 32 and 16 single bytes.
    for (; i < n; ++i) dst[i] ^= src[i];
}

void putU16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

void putU32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

void putU64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (56 - 8 * i));
}

// The 18-byte videoSlice header, laid out as VideoDatagram::encodePayload does.
void putDatagramHeader(uint8_t* p, const VideoSlicer::FrameFields& f, uint16_t sliceIndex, uint16_t sliceCount,
                       uint8_t flags) {
    // Fields sit at offsets 0, 4, 6, 8, 16 and 17 with no padding, high byte first; the offsets
    // must add up to VideoDatagram::headerBytes, by which encodeFrame advances.
    putU32(p, f.frameId);
    putU16(p + 4, sliceIndex);
    putU16(p + 6, sliceCount);
    putU64(p + 8, f.captureTimestampNanos);
    p[16] = static_cast<uint8_t>(f.frameType);
    p[17] = flags;
}

void putParityHeader(uint8_t* p, size_t groupCount, int sliceBytes, size_t frameBytes) {
    putU16(p, static_cast<uint16_t>(groupCount));
    putU16(p + 2, static_cast<uint16_t>(sliceBytes));
    putU32(p + 4, static_cast<uint32_t>(frameBytes));
}

}  // namespace

VideoSlicer::VideoSlicer(int maxPayload) : maxPayload_(maxPayload) {
    // The lower bound also keeps sliceCount from dividing by zero.
    if (maxPayload < 1 || maxPayload > 0xFFFF) throw std::invalid_argument("slice payload size outside 1...65535");
}

size_t VideoSlicer::sliceCount(size_t bytes) const {
    const auto size = static_cast<size_t>(maxPayload_);
    // Rounds up, so at 1,200 bytes a slice 2,400 bytes need 2 and 2,401 need 3. An empty unit
    // still gets one slice, with an empty payload.
    return std::max<size_t>(1, (bytes + size - 1) / size);
}

size_t VideoSlicer::groupCount(size_t slices, int maxGroupSize) {
    const auto g = static_cast<size_t>(std::max(maxGroupSize, 1));
    // Rounding up keeps each group within the maximum: 10 slices with a size of 4 make 3 groups,
    // {0, 3, 6, 9}, {1, 4, 7} and {2, 5, 8}.
    return (slices + g - 1) / g;
}

void VideoSlicer::checkLimits(size_t bytes) const {
    // Slice indexes and counts are 16-bit on the wire; at 1,200 bytes a slice that allows
    // 78,642,000 bytes.
    if (bytes > 0xFFFF'FFFFull || sliceCount(bytes) > 0xFFFF) {
        throw std::length_error("access unit too large to slice");
    }
}

std::vector<VideoDatagram> VideoSlicer::slice(ByteView accessUnit, uint32_t frameId, VideoFrameType frameType,
                                              uint64_t captureTimestampNanos, uint8_t flags) const {
    checkLimits(accessUnit.size());
    const size_t count = sliceCount(accessUnit.size());
    const auto size = static_cast<size_t>(maxPayload_);
    std::vector<VideoDatagram> slices(count);
    for (size_t i = 0; i < count; ++i) {
        VideoDatagram& d = slices[i];
        d.frameId = frameId;
        d.sliceIndex = static_cast<uint16_t>(i);
        d.sliceCount = static_cast<uint16_t>(count);
        d.captureTimestampNanos = captureTimestampNanos;
        d.frameType = frameType;
        d.flags = static_cast<uint8_t>(flags & ~VideoSliceFlags::parity);
        const size_t begin = std::min(accessUnit.size(), i * size);
        // Shortens the last slice: 2,500 bytes at 1,200 give 1,200, 1,200 and 100.
        const size_t end = std::min(accessUnit.size(), begin + size);
        d.payload.assign(accessUnit.begin() + static_cast<std::ptrdiff_t>(begin),
                         accessUnit.begin() + static_cast<std::ptrdiff_t>(end));
    }
    return slices;
}

std::vector<VideoDatagram> VideoSlicer::parity(std::span<const VideoDatagram> dataSlices, int maxGroupSize) const {
    if (dataSlices.empty()) return {};
    const size_t s = dataSlices.size();
    const size_t groups = groupCount(s, maxGroupSize);
    size_t frameBytes = 0;
    // The total goes into each parity header; with the slice size it tells how long the last slice
    // is, which the zero-extended XOR alone cannot show.
    for (const auto& d : dataSlices) frameBytes += d.payload.size();
    const VideoDatagram& first = dataSlices.front();

    std::vector<VideoDatagram> out(groups);
    for (size_t k = 0; k < groups; ++k) {
        Bytes buffer;
        // The step equals the number of groups, which gives the interleaving. There are never more
        // groups than slices, so each group has at least one member.
        for (size_t i = k; i < s; i += groups) {
            const Bytes& member = dataSlices[i].payload;
            // Growing with zeros acts as the zero extension, since XOR with zero leaves a byte
            // unchanged.
            if (buffer.size() < member.size()) buffer.resize(member.size(), 0);
            xorInto(buffer.data(), member.data(), member.size());
        }
        VideoDatagram& p = out[k];
        p.frameId = first.frameId;
        p.sliceIndex = static_cast<uint16_t>(k);
        // Remains the number of data slices, not of groups; the parity flag is what separates
        // parity index k from data slice k.
        p.sliceCount = first.sliceCount;
        p.captureTimestampNanos = first.captureTimestampNanos;
        p.frameType = first.frameType;
        p.flags = static_cast<uint8_t>(first.flags | VideoSliceFlags::parity);
        p.payload.resize(parityHeaderBytes + buffer.size());
        putParityHeader(p.payload.data(), groups, maxPayload_, frameBytes);
        std::copy(buffer.begin(), buffer.end(), p.payload.begin() + parityHeaderBytes);
    }
    return out;
}

void VideoSlicer::encodeFrame(ByteView accessUnit, const FrameFields& fields, int parityGroupSize,
                              EncodedVideoFrame& out) const {
    checkLimits(accessUnit.size());
    // Comes after the limit check, so a unit rejected there leaves the previous contents of out,
    // whereas the size check further down throws with out already empty.
    out.clear();
    const size_t n = accessUnit.size();
    const auto size = static_cast<size_t>(maxPayload_);
    const size_t count = sliceCount(n);
    // Below 1 means no parity here, while parity() itself would count it as 1.
    const size_t groups = parityGroupSize >= 1 ? groupCount(count, parityGroupSize) : 0;
    const size_t lastBytes = n - (count - 1) * size;  // the last slice (0 for an empty unit)
    const auto header = static_cast<size_t>(VideoDatagram::headerBytes);

    // The longest member of group k is a full slice unless the group holds only the last slice.
    auto groupLength = [&](size_t k) { return k + groups < count ? size : (k == count - 1 ? lastBytes : size); };
    // Sizes everything first so the buffer is allocated once. For 2,500 bytes at 1,200 with group
    // size 2 there are 3 slices and 2 groups: 3 * 18 + 2,500 + 2 * (18 + 8 + 1,200) = 5,006.
    size_t total = count * header + n;
    for (size_t k = 0; k < groups; ++k) total += header + parityHeaderBytes + groupLength(k);
    // Offsets are 32-bit, and headers and parity can push the total past that even when the unit
    // itself fits.
    if (total > 0xFFFF'FFFFull) throw std::length_error("access unit too large to slice");

    out.storage.resize(total);
    out.offsets.resize(count + groups + 1);
    out.dataSliceCount = count;
    // Taken after the resize, which may move the buffer.
    uint8_t* base = out.storage.data();
    size_t pos = 0;

    const uint8_t dataFlags = static_cast<uint8_t>(fields.flags & ~VideoSliceFlags::parity);
    for (size_t i = 0; i < count; ++i) {
        out.offsets[i] = static_cast<uint32_t>(pos);
        putDatagramHeader(base + pos, fields, static_cast<uint16_t>(i), static_cast<uint16_t>(count), dataFlags);
        pos += header;
        const size_t bytes = i + 1 < count ? size : lastBytes;
        // Skipped for an empty unit, whose data pointer may be null; memcpy does not allow that
        // even for zero bytes.
        if (bytes > 0) std::memcpy(base + pos, accessUnit.data() + i * size, bytes);
        pos += bytes;
    }

    const auto parityFlags = static_cast<uint8_t>(dataFlags | VideoSliceFlags::parity);
    for (size_t k = 0; k < groups; ++k) {
        out.offsets[count + k] = static_cast<uint32_t>(pos);
        putDatagramHeader(base + pos, fields, static_cast<uint16_t>(k), static_cast<uint16_t>(count), parityFlags);
        pos += header;
        putParityHeader(base + pos, groups, maxPayload_, n);
        pos += parityHeaderBytes;
        const size_t length = groupLength(k);
        uint8_t* x = base + pos;
        // The first member is copied, the others XORed in; a short member leaves zeros beyond it.
        const size_t firstBytes = k + 1 < count ? size : lastBytes;
        // Group k starts with slice k, so this copy replaces an XOR into a zeroed buffer.
        if (firstBytes > 0) std::memcpy(x, accessUnit.data() + k * size, firstBytes);
        if (firstBytes < length) std::memset(x + firstBytes, 0, length - firstBytes);
        for (size_t i = k + groups; i < count; i += groups) {
            // Only the final slice can be short. A group that reaches this loop has a full first
            // slice, so no member runs past length.
            xorInto(x, accessUnit.data() + i * size, i + 1 < count ? size : lastBytes);
        }
        pos += length;
    }
    // The closing offset gives the last datagram its end, and equals total.
    out.offsets[count + groups] = static_cast<uint32_t>(pos);
}

}  // namespace tavelo
