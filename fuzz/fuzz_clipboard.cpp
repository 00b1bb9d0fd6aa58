// Feeds arbitrary bytes to the clipboard and text decoders: only records or
// WireError may come out, and whatever decodes must respect its limits and
// encode back to the bytes it was read from.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/wire/ClipboardMessages.h"

namespace {

// Runs check only on a record that decoded. A WireError ends the attempt quietly; any other
// exception leaves the function and stops the fuzzer.
template <class M, class Check>
void tryDecode(tavelo::ByteView input, Check check) {
    using namespace tavelo;
    try {
        ByteReader reader(input);
        M message = M::decode(reader);
        check(message, reader);
    } catch (const WireError&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tavelo;
    const ByteView input(data, size);

    tryDecode<Clipboard>(input, [](const Clipboard& c, const ByteReader&) {
        auto limit = ClipboardPolicy::maximumBytes(c.mime);
        // A missing limit fails too, so decode must refuse every type the policy gives no limit
        // for.
        if (!limit || static_cast<int64_t>(c.payload.size()) > *limit) std::abort();
        for (char ch : c.mime) {
            if (ch >= 'A' && ch <= 'Z') std::abort();
        }
    });
    tryDecode<ClipboardChunk>(input, [&](const ClipboardChunk& c, const ByteReader&) {
        // Indexes count from zero: with a count of 3, index 2 passes and index 3 aborts.
        if (c.count == 0 || c.index >= c.count || c.count > ClipboardChunk::maximumCount ||
            static_cast<int64_t>(c.data.size()) > ClipboardChunk::chunkBytes)
            std::abort();
        // The comparison is with the whole input, so bytes left over after the chunk would show up
        // as a mismatch.
        if (encodedPayload(c) != Bytes(input.begin(), input.end())) std::abort();
    });
    // Nothing is checked on the record; the decoder just has to return or throw WireError.
    tryDecode<ClipboardCommand>(input, [](const ClipboardCommand&, const ByteReader&) {});
    tryDecode<ClipboardResult>(input, [](const ClipboardResult& r, const ByteReader&) {
        if (!isValidUtf8(r.message)) std::abort();
    });
    tryDecode<TextInput>(input, [](const TextInput& t, const ByteReader&) {
        if (!isValidUtf8(t.text)) std::abort();
    });
    // fromEncoded takes the bytes themselves instead of a reader, so this case can't go through
    // tryDecode.
    try {
        auto file = ClipboardFilePayload::fromEncoded(input);
        if (file.encoded() != Bytes(input.begin(), input.end())) std::abort();
    } catch (const WireError&) {
    }
    return 0;
}
