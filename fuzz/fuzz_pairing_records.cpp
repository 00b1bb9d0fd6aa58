// Feeds arbitrary bytes to the hello, pairing and session-upkeep decoders. The
// first byte picks the record; the rest is its payload. A decoder may only
// return a record or throw WireError, and a decoded record must survive being
// encoded and decoded again unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/wire/HelloMessages.h"
#include "core/wire/PairingMessages.h"
#include "core/wire/SessionMessages.h"

namespace {

template <class M>
void check(tavelo::ByteView payload) {
    using namespace tavelo;
    M record;
    try {
        ByteReader reader(payload);
        record = M::decode(reader);
        if (reader.pos() > static_cast<int64_t>(payload.size())) std::abort();
    } catch (const WireError&) {
        return;
    }
    const Bytes again = encodedPayload(record);
    ByteReader reader(again);
    if (!(M::decode(reader) == record)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tavelo;
    if (size == 0) return 0;
    const ByteView payload(data + 1, size - 1);
    switch (data[0] % 14) {
        case 0: check<Hello>(payload); break;
        case 1: check<HelloAck>(payload); break;
        case 2: check<PairBegin>(payload); break;
        case 3: check<KXEphemeral>(payload); break;
        case 4: check<KXConfirm>(payload); break;
        case 5: check<PairIdentity>(payload); break;
        case 6: check<PairResult>(payload); break;
        case 7: check<SessionKeys>(payload); break;
        case 8: check<Heartbeat>(payload); break;
        case 9: check<HeartbeatAck>(payload); break;
        case 10: check<BitrateHint>(payload); break;
        case 11: check<RequestKeyframe>(payload); break;
        case 12: check<SessionBusy>(payload); break;
        case 13: check<TakeoverSession>(payload); break;
    }
    return 0;
}
