// Feeds arbitrary bytes to the reliable-frame parser (whole and in chunks) and
// to the datagram parser: only frames or WireError may come out.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/wire/Framing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tavelo;
    if (size == 0) return 0;
    const ByteView input(data, size);
    // First byte picks the limits and the chunk size.
    const int64_t plainLimit = 16 + (data[0] & 0x0F) * 64;
    const int64_t encryptedLimit = 16 + (data[0] >> 4) * 128;
    const size_t chunk = 1 + (data[0] % 7);

    // Whatever the stream, the parser never holds a whole frame's worth of bytes
    // beyond the larger limit: it refuses a frame as soon as its header says it
    // is too long, before waiting for the body.
    const int64_t larger = std::max(plainLimit, encryptedLimit);
    FrameParser parser(plainLimit, encryptedLimit);
    try {
        for (size_t i = 1; i < size; i += chunk) {
            parser.append(input.subspan(i, std::min(chunk, size - i)));
            while (auto frame = parser.nextFrame()) {
                const int64_t length = frame->reader.remaining() + 4;
                const int64_t limit = (frame->header.flags & FrameFlags::encrypted) ? encryptedLimit : plainLimit;
                if (length > limit || frame->reader.pos() != 8) std::abort();
                (void)frame->reader.getRemaining();
            }
            // Waiting for more: what is held is less than one allowed frame.
            if (static_cast<int64_t>(parser.bufferedBytes()) >= larger + 4) std::abort();
        }
    } catch (const WireError& error) {
        // A refusal names a real breach of the limits.
        if (error.kind() == WireError::Kind::frameTooLarge &&
            (error.length() <= error.limit() || (error.limit() != plainLimit && error.limit() != encryptedLimit))) {
            std::abort();
        }
    }

    try {
        auto parsed = Framing::parseDatagram(input);
        if (parsed.reader.pos() != 2 || parsed.reader.remaining() != static_cast<int64_t>(size) - 2 ||
            rawValue(parsed.header.channel) != data[0] || rawValue(parsed.header.type) != data[1] ||
            parsed.header.flags != 0) {
            std::abort();
        }
    } catch (const WireError&) {
    }
    return 0;
}
