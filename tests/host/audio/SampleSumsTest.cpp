#include "host/audio/SampleSums.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace tavelo {
namespace {

// A frame of `length` samples of a varying level, with `value` at `at` when given.
std::vector<float> frame(size_t length, size_t at = 0, float value = 0) {
    std::vector<float> samples(length);
    for (size_t i = 0; i < length; ++i) samples[i] = 0.001F * static_cast<float>(i % 17) - 0.008F;
    if (value != 0) samples.at(at) = value;
    return samples;
}

double plainSum(const std::vector<float>& samples) {
    double sum = 0;
    for (float v : samples) sum += static_cast<double>(v) * v;
    return sum;
}

TEST(SampleSums, FiniteFramesOfEveryLengthAddUp) {
    for (size_t length : {0, 1, 7, 8, 9, 480, 512, 1'027}) {
        SCOPED_TRACE(length);
        const auto samples = frame(length);
        const double plain = plainSum(samples);
        EXPECT_NEAR(sumOfSquares(samples), plain, 1e-12);
        EXPECT_NEAR(floatSumOfSquares(samples), plain, 1e-6);
    }
}

// Wherever it sits (in a lane of the groups of eight or in the rest), a
// non-finite sample makes both sums non-finite; a loud finite one overflows only
// the single-precision sum.
TEST(SampleSums, NonFiniteAndLoudSamples) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        size_t at;
        float value;
        bool finiteDouble;
        bool finiteFloat;
    };
    for (const auto& c : {Case{0, inf, false, false}, Case{5, -inf, false, false}, Case{511, nan, false, false},
                          Case{514, nan, false, false}, Case{3, 3e19F, true, false},
                          Case{514, std::numeric_limits<float>::max(), true, false}}) {
        SCOPED_TRACE(testing::Message() << c.at << " " << c.value);
        const auto samples = frame(515, c.at, c.value);
        EXPECT_EQ(std::isfinite(sumOfSquares(samples)), c.finiteDouble);
        EXPECT_EQ(std::isfinite(floatSumOfSquares(samples)), c.finiteFloat);
    }
}

}  // namespace
}  // namespace tavelo
