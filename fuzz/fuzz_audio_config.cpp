// Feeds arbitrary bytes to the codec-configuration readers of the audio bridge:
// the esds unwrapper and the AudioSpecificConfig reader must never fail, what the
// unwrapper finds must survive wrapping and unwrapping again, and an accepted
// AAC-LC config must be one the two-byte form reproduces.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "host/audio/AudioSpecificConfig.h"
#include "host/audio/MicCodecConfig.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tavelo;
    const ByteView input(data, size);
    if (const auto asc = MicCodecConfig::audioSpecificConfig(input)) {
        if (asc->empty() || asc->size() > size) std::abort();
        if (MicCodecConfig::audioSpecificConfig(MicCodecConfig::esds(*asc)) != asc) std::abort();
    }
    for (const auto& config : {AudioSpecificConfig::extractFromMagicCookie(input), AudioSpecificConfig::parse(input)}) {
        if (!config) continue;
        if (config->channels < 1 || config->channels > AudioSpecificConfig::maximumChannels) std::abort();
        const auto bytes = config->bytes();
        if (AudioSpecificConfig::parse(bytes) != config) std::abort();
    }
    return 0;
}
