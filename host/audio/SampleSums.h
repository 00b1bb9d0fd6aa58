#pragma once

#include <span>

namespace tavelo {

// Sums over one frame of Float32 samples.

// The sum of the squares in single precision: sample i goes into lane i % 8 over
// whole groups of eight, the rest into lane 0, and the lanes are added pairwise
// ((0 + 1) + (2 + 3)) + ((4 + 5) + (6 + 7)). The lanes share vector registers.
// Non-finite when a sample is, and also when very loud samples (beyond about
// 1e18) overflow it.
float floatSumOfSquares(std::span<const float> samples);

// The same sum in double precision, where no finite sample overflows it: it is
// finite exactly when every sample is.
double sumOfSquares(std::span<const float> samples);

}  // namespace tavelo
