/*
 * Sends one frame and its format through the link, then compares what the far end decodes with
 * datagrams built separately by the slicer.
 */
#include "host/video/VideoLink.h"

#include <gtest/gtest.h>

#include "core/net/LoopbackTransport.h"
#include "core/channel/MessageChannel.h"
#include "base/runtime/VirtualScheduler.h"

namespace tavelo {
namespace {

// The link over a sealed channel pair: the deck receives the slices as
// videoSlice records and the format on the control channel.
TEST(MessageChannelVideoLink, DeliversSlicesAndFormatThroughASealedChannel) {
    auto scheduler = VirtualScheduler::create();
    auto [a, b] = LoopbackTransport::pair(*scheduler);
    auto host = MessageChannel::create(a, *scheduler);
    auto deck = MessageChannel::create(b, *scheduler);
    std::vector<VideoDatagram> slices;
    std::vector<VideoFormat> formats;
    // A record has one type, so at most one branch decodes and the reader is consumed once.
    deck->setOnMessage([&](const FrameHeader& header, ByteReader& reader) {
        if (header.type == MessageType::videoSlice) slices.push_back(VideoDatagram::decode(reader));
        if (header.type == MessageType::videoFormat) formats.push_back(VideoFormat::decode(reader));
    });
    // Both ends share one key and take opposite flags.
    const Bytes key(32, 0x11);
    host->installCipher(std::make_shared<SessionCipher>(key, false));
    deck->installCipher(std::make_shared<SessionCipher>(key, true));
    host->start();
    deck->start();
    scheduler->runUntilIdle();

    MessageChannelVideoLink link(host);
    EXPECT_TRUE(link.supportsDatagrams());
    EXPECT_EQ(link.reliableBacklogBytes(), 0);
    const VideoSlicer slicer;
    Bytes unit(3000);
    // The bytes repeat every 256, which does not divide 1,200, so slices of that size start
    // differently and swapped payloads would show.
    for (size_t i = 0; i < unit.size(); ++i) unit[i] = static_cast<uint8_t>(i * 13);
    EncodedVideoFrame frame;
    slicer.encodeFrame(unit, {42, VideoFrameType::key, 7, 0}, 2, frame);
    const VideoFormat format{VideoCodec::hevc, 3, {1}, {2}, {3}, 0};
    link.sendFormat(format);
    link.sendSlices(frame, 0, 2);
    // With 1,200-byte slices, 3,000 bytes give three data slices and, in groups of two, two parity
    // slices; this call asks for indices 2 to 11 and sends 2 to 4.
    link.sendSlices(frame, 2, 10);  // clamped to the frame's end
    scheduler->runUntilIdle();

    ASSERT_EQ(formats.size(), 1u);
    EXPECT_EQ(formats[0], format);
    auto want = slicer.slice(unit, 42, VideoFrameType::key, 7, 0);
    auto parity = slicer.parity(want, 2);
    // Parity goes last, since the comparison also checks arrival order.
    want.insert(want.end(), parity.begin(), parity.end());
    EXPECT_EQ(slices, want);
}

}  // namespace
}  // namespace tavelo
