// Drives the receiving side of a message channel with arbitrary input:
//   first byte even: the rest is a raw reliable stream, fed in small pieces, with
//     a cipher installed part way, and also offered as datagrams;
//   first byte odd: the rest describes clipboard chunks that a peer seals with the
//     session key, so the chunk joining behind authentication is reached.
// Only messages and state reports may come out; a joined clipboard is never
// larger than the chunk decoder allows.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/channel/MessageChannel.h"
#include "base/runtime/VirtualScheduler.h"

namespace {

using namespace tavelo;

class InputTransport : public Transport {
public:
    void setOnReliableBytes(BytesHandler handler) override { onReliable = std::move(handler); }
    void setOnDatagramBytes(BytesHandler handler) override { onDatagram = std::move(handler); }
    void setOnState(StateHandler) override {}
    bool supportsDatagrams() const override { return true; }
    int64_t reliableBacklogBytes() const override { return 0; }
    void sendReliable(Bytes) override {}
    void sendDatagram(Bytes) override {}
    void start() override {}
    void stop() override {}
    void detachDatagramLane() override {}
    BytesHandler onReliable;
    BytesHandler onDatagram;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    auto scheduler = VirtualScheduler::create();
    auto transport = std::make_shared<InputTransport>();
    auto channel = MessageChannel::create(transport, *scheduler);
    channel->setOnMessage([](const FrameHeader& header, ByteReader& reader) {
        if (header.type == MessageType::clipboard && header.flags == 0 &&
            reader.remaining() > static_cast<int64_t>(ClipboardChunk::maximumTotalBytes))
            std::abort();
        (void)reader.getRemaining();
    });
    channel->setOnState([](const TransportState&) {});
    const Bytes key(32, 0x42);
    const ByteView input(data + 1, size - 1);

    if ((data[0] & 1) == 0) {
        const size_t piece = 1 + data[0] % 13;
        const size_t keyAt = input.size() * ((data[0] >> 4) & 0x7) / 8;
        for (size_t i = 0; i < input.size(); i += piece) {
            if (i >= keyAt && !channel->cipher()) channel->installCipher(std::make_shared<SessionCipher>(key, false));
            transport->onReliable(Bytes(input.begin() + static_cast<std::ptrdiff_t>(i),
                                        input.begin() + static_cast<std::ptrdiff_t>(std::min(i + piece, input.size()))));
        }
        transport->onDatagram(Bytes(input.begin(), input.end()));
        return 0;
    }

    channel->installCipher(std::make_shared<SessionCipher>(key, false));
    SessionCipher peer(key, true);
    // Each chunk: serial, index, count, total (scaled), data length (scaled), filler byte.
    for (size_t i = 0; i + 6 <= input.size(); i += 6) {
        ClipboardChunk chunk;
        chunk.serial = input[i] % 3;
        chunk.index = input[i + 1] % 8;
        chunk.count = input[i + 2] % 8;
        chunk.totalBytes = static_cast<uint32_t>(input[i + 3]) * 1024;
        chunk.data = Bytes(static_cast<size_t>(input[i + 4]) * 256, input[i + 5]);
        ByteWriter writer;
        chunk.encodePayload(writer);
        Bytes frame = Framing::encodeReliableRaw(ChannelID::control, MessageType::clipboardChunk,
                                                 FrameFlags::encrypted, peer.seal(writer.data(), SessionCipher::Stream::reliable));
        transport->onReliable(std::move(frame));
    }
    return 0;
}
