/*
 * Hands the video sender's calls on to the session's message channel. Slices arrive already
 * encoded, so each one is wrapped as a videoSlice record that writes its bytes out unchanged.
 */
#include "host/video/VideoLink.h"

#include <algorithm>

#include "core/channel/MessageChannel.h"

namespace tavelo {

namespace {

// A videoSlice record whose payload the slicer has already encoded. Send-only.
struct EncodedVideoSlice {
    TAVELO_WIRE_RECORD(videoSlice);
    ByteView bytes;

    void encodePayload(ByteWriter& w) const { w.putData(bytes); }
    static EncodedVideoSlice decode(ByteReader&) { throw WireError::unsupported("encoded video slice"); }
    bool operator==(const EncodedVideoSlice& other) const { return std::ranges::equal(bytes, other.bytes); }
};

}  // namespace

MessageChannelVideoLink::MessageChannelVideoLink(std::shared_ptr<MessageChannel> channel)
    : channel_(std::move(channel)) {}

bool MessageChannelVideoLink::supportsDatagrams() const { return channel_->supportsDatagrams(); }

int64_t MessageChannelVideoLink::reliableBacklogBytes() const { return channel_->reliableBacklogBytes(); }

void MessageChannelVideoLink::sendFormat(const VideoFormat& format) { channel_->send(format); }

void MessageChannelVideoLink::sendSlices(const EncodedVideoFrame& frame, size_t first, size_t count) {
    // The end is clamped to the frame, so a range running past it sends only what exists: with 10
    // datagrams, first 8 and count 4 sends 8 and 9.
    const size_t end = std::min(frame.count(), first + count);
    for (size_t i = first; i < end; ++i) channel_->send(EncodedVideoSlice{frame.datagram(i)});
}

}  // namespace tavelo
