// Feeds arbitrary bytes to the feature tour progress reader: it must never crash,
// and whatever it accepts must survive an encode and a second read unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/deck/FeatureTourProgress.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using tavelo::FeatureTourProgress;
    try {
        const auto progress = FeatureTourProgress::decode(std::string_view(reinterpret_cast<const char*>(data), size));
        if (!(FeatureTourProgress::decode(progress.encodedJSON()) == progress)) std::abort();
    } catch (const FeatureTourProgress::DecodingError&) {
    }
    return 0;
}
