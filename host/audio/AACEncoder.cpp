/*
 * Supplies the parts of an encoder that need no codec library: the texts for its configuration and
 * errors, and the choice of a bit rate from the supported ranges.
 */
#include "host/audio/AACEncoder.h"

#include <cstdlib>
#include <sstream>

namespace tavelo {

std::string AACEncoder::Configuration::description() const {
    std::ostringstream out;
    out << "Configuration(sampleRate: " << sampleRate;
    // The stream prints 48000.0 as "48000", so a whole rate gets its ".0" back here.
    if (sampleRate == static_cast<double>(static_cast<long long>(sampleRate))) out << ".0";
    out << ", channels: " << channels << ", bitrateBitsPerSecond: " << bitrateBitsPerSecond << ")";
    return out.str();
}

AACEncoder::EncoderError::EncoderError(Kind kind, int status) : kind_(kind), status_(status) {
    text_ = kind == Kind::converter ? "converter(" + std::to_string(status) + ")" : "unsupportedFormat";
}

int AACEncoder::clampBitrate(int requested, const std::optional<BitrateRanges>& ranges) {
    if (!ranges || ranges->empty()) return requested;
    std::optional<int> best;
    for (const auto& [minimum, maximum] : *ranges) {
        if (maximum < minimum) continue;
        const int candidate = requested < minimum ? minimum : (requested > maximum ? maximum : requested);
        // Request 100000 with ranges 64000 to 80000 and 128000 to 160000 compares 80000 with
        // 128000 and keeps 80000.
        if (!best || std::llabs(static_cast<long long>(candidate) - requested) <
                         std::llabs(static_cast<long long>(*best) - requested))
            best = candidate;
    }
    return best.value_or(requested);
}

}  // namespace tavelo
