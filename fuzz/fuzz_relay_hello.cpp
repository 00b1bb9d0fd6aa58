// Feeds arbitrary JSON to the relay hello verifier and the rejection parser: no
// input may crash them, and only a hello object without signed members is unsigned.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/relay/RelayHelloSigning.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tavelo;
    if (size < 8) return 0;
    uint64_t now = 0;
    for (size_t i = 0; i < 8; ++i) now = (now << 8) | data[i];
    const auto json = nlohmann::json::parse(data + 8, data + size, nullptr, false);
    if (json.is_discarded()) return 0;

    const auto verdict = RelayHelloSigning::verify(json, now);
    if (json.is_object()) {
        const bool anySigned = json.contains("pubkey") || json.contains("ts") || json.contains("sig");
        if ((verdict == RelayHelloVerdict::unsignedHello) == anySigned) std::abort();
    } else if (verdict != RelayHelloVerdict::malformed) {
        std::abort();
    }

    if (auto rejection = RelayHelloRejection::parse(json)) {
        if (isAccepted(rejection->verdict)) std::abort();
        if (rejection->relayTime && rejection->verdict != RelayHelloVerdict::clockSkew) std::abort();
        (void)rejection->clockOffsetSeconds(now);
    }
    return 0;
}
