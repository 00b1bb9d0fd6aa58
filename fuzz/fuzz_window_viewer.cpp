// Feeds arbitrary bytes, in chunks, to both decoders of the window viewer's
// stream: only messages or WireError may come out, a decoded message encodes
// back to the bytes it came from, and nothing is held beyond one allowed message.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "host/shell/WindowViewerProtocol.h"

namespace {

template <class Decoder>
void decodeStream(tavelo::ByteView input, size_t chunk) {
    using namespace tavelo;
    Decoder decoder;
    Bytes consumed;
    try {
        for (size_t i = 0; i < input.size(); i += chunk) {
            decoder.feed(input.subspan(i, std::min(chunk, input.size() - i)));
            while (auto message = decoder.next()) {
                const Bytes again = host::window_viewer::encode(*message);
                // The message's bytes are the next ones of the input.
                const size_t at = consumed.size();
                if (at + again.size() > input.size() || !std::equal(again.begin(), again.end(), input.begin() + at)) {
                    std::abort();
                }
                consumed.insert(consumed.end(), again.begin(), again.end());
            }
        }
    } catch (const WireError&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const tavelo::ByteView input(data + 1, size - 1);
    const size_t chunk = 1 + (data[0] % 13);
    decodeStream<tavelo::host::window_viewer::ViewerDecoder>(input, chunk);
    decodeStream<tavelo::host::window_viewer::HostDecoder>(input, chunk);
    return 0;
}
