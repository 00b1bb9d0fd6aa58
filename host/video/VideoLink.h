#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "core/video/VideoSlicer.h"
#include "core/wire/VideoMessages.h"

namespace tavelo {

class MessageChannel;

// The video sender's way to the deck. A separate seam so that a batched
// datagram send can replace the one-by-one path without touching the sender.
class VideoLink {
public:
    virtual ~VideoLink() = default;
    // True when the connection has a datagram lane.
    virtual bool supportsDatagrams() const = 0;
    // Bytes handed to the reliable stream and not yet sent.
    virtual int64_t reliableBacklogBytes() const = 0;
    // On the control channel.
    virtual void sendFormat(const VideoFormat& format) = 0;
    // Sends datagrams [first, first + count) of `frame` in order as videoSlice
    // records: on the datagram lane when there is one, else on the reliable stream.
    virtual void sendSlices(const EncodedVideoFrame& frame, size_t first, size_t count) = 0;
};

// The link over the session's message channel, one send per slice.
class MessageChannelVideoLink final : public VideoLink {
public:
    explicit MessageChannelVideoLink(std::shared_ptr<MessageChannel> channel);

    bool supportsDatagrams() const override;
    int64_t reliableBacklogBytes() const override;
    void sendFormat(const VideoFormat& format) override;
    void sendSlices(const EncodedVideoFrame& frame, size_t first, size_t count) override;

private:
    std::shared_ptr<MessageChannel> channel_;
};

}  // namespace tavelo
