#pragma once

#include <span>

namespace tavelo {

// Sums over one frame of Float32 samples.

// The sum of the squares in double precision: sample i goes into lane i % 8 over
// whole groups of eight, the rest into lane 0, and the lanes are added pairwise
// ((0 + 1) + (2 + 3)) + ((4 + 5) + (6 + 7)). A finite square never overflows a
// double, so the sum is finite exactly when every sample is.
double sumOfSquares(std::span<const float> samples);

}  // namespace tavelo
