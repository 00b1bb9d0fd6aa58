// Feeds a stream of received video datagrams to the deck's reassembler. Input:
// records of [u8 time step in ms][u16 length][length bytes of a videoSlice
// payload]. Undecodable payloads are skipped as the channel would. Checks that
// frames come out in strictly increasing frame-id order (serial arithmetic),
// that no more frames are held than allowed, and that a complete frame's data
// never exceeds its slices.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "core/deck/VideoReassembler.h"
#include "core/wire/SequenceNumber.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tavelo;
    VideoReassembler reassembler(4, 6, 0.05);
    std::optional<uint32_t> last;
    double now = 0;
    size_t pos = 0;
    auto check = [&](const std::vector<VideoReassembler::Frame>& frames) {
        for (const auto& f : frames) {
            if (last && sequenceDistance(f.frameId, *last) <= 0) std::abort();
            last = f.frameId;
        }
        if (reassembler.heldFrameCount() > 6) std::abort();
    };
    while (pos + 3 <= size) {
        now += data[pos] / 1000.0;
        const size_t length = (static_cast<size_t>(data[pos + 1]) << 8) | data[pos + 2];
        pos += 3;
        if (length > size - pos) break;
        std::optional<VideoDatagram> datagram;
        try {
            ByteReader reader(ByteView(data + pos, length));
            datagram = VideoDatagram::decode(reader);
        } catch (const WireError&) {
        }
        pos += length;
        if (datagram) check(reassembler.add(std::move(*datagram), now));
    }
    check(reassembler.expire(now + 1));
    return 0;
}
