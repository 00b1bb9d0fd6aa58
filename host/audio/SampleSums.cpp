/*
 * Squares and adds the samples of one span. One template serves both the single and the double
 * precision entry point, so the two add in the same order.
 */
#include "host/audio/SampleSums.h"

#include <cstddef>

namespace tavelo {

namespace {

// Eight partial sums keep the additions independent of each other.
template <typename Real>
Real laneSum(std::span<const float> samples) {
    Real lanes[8] = {};
    const size_t count = samples.size();
    const float* s = samples.data();
    size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        for (size_t k = 0; k < 8; ++k) {
            const Real x = s[i + k];
            lanes[k] += x * x;
        }
    }
    // Of 11 samples, 8 to 10 end up here; an empty span skips both loops and gives 0.
    for (; i < count; ++i) {
        const Real x = s[i];
        lanes[0] += x * x;
    }
    return ((lanes[0] + lanes[1]) + (lanes[2] + lanes[3])) + ((lanes[4] + lanes[5]) + (lanes[6] + lanes[7]));
}

}  // namespace

float floatSumOfSquares(std::span<const float> samples) { return laneSum<float>(samples); }

double sumOfSquares(std::span<const float> samples) { return laneSum<double>(samples); }

}  // namespace tavelo
