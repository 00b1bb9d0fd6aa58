// Every record decoder of the catalogue, chosen by the first byte as a message
// type code: only a record or a WireError may come out, and a decoded record
// encodes to bytes that decode and encode to the same bytes again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/wire/MessageCatalog.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tavelo;
    if (size == 0) return 0;
    auto type = messageTypeFromRaw(data[0]);
    if (!type) return 0;
    const ByteView payload(data + 1, size - 1);
    withRecordType(*type, [&]<class R>(std::type_identity<R>) {
        Bytes first;
        try {
            ByteReader reader(payload);
            first = encodedPayload(R::decode(reader));
        } catch (const WireError&) {
            return;
        }
        try {
            ByteReader again(first);
            if (encodedPayload(R::decode(again)) != first) std::abort();
        } catch (const WireError&) {
            std::abort();  // what we encode, we must be able to decode
        }
    });
    return 0;
}
