// Reads arbitrary bytes as the stored voice-input recovery record: nothing may
// fail, and whatever reads as a record writes back to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "host/audio/MicVoiceInputRecovery.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tavelo;
    const auto record = MicVoiceInputRecovery::fromJSON(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!record) return 0;
    if (MicVoiceInputRecovery::fromJSON(record->json()) != record) std::abort();
    return 0;
}
