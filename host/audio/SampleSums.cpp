#include "host/audio/SampleSums.h"

#include <cstddef>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tavelo {

double sumOfSquares(std::span<const float> samples) {
    double lanes[8] = {};
    const size_t count = samples.size();
    const float* s = samples.data();
    size_t i = 0;
#if defined(__SSE2__)
    // Lanes (0, 1), (2, 3), (4, 5), (6, 7) in four registers: the same additions
    // in the same order as the loop below.
    __m128d sum01 = _mm_setzero_pd();
    __m128d sum23 = _mm_setzero_pd();
    __m128d sum45 = _mm_setzero_pd();
    __m128d sum67 = _mm_setzero_pd();
    for (; i + 8 <= count; i += 8) {
        const __m128 low = _mm_loadu_ps(s + i);
        const __m128 high = _mm_loadu_ps(s + i + 4);
        const __m128d x01 = _mm_cvtps_pd(low);
        const __m128d x23 = _mm_cvtps_pd(_mm_movehl_ps(low, low));
        const __m128d x45 = _mm_cvtps_pd(high);
        const __m128d x67 = _mm_cvtps_pd(_mm_movehl_ps(high, high));
        sum01 = _mm_add_pd(sum01, _mm_mul_pd(x01, x01));
        sum23 = _mm_add_pd(sum23, _mm_mul_pd(x23, x23));
        sum45 = _mm_add_pd(sum45, _mm_mul_pd(x45, x45));
        sum67 = _mm_add_pd(sum67, _mm_mul_pd(x67, x67));
    }
    _mm_storeu_pd(lanes, sum01);
    _mm_storeu_pd(lanes + 2, sum23);
    _mm_storeu_pd(lanes + 4, sum45);
    _mm_storeu_pd(lanes + 6, sum67);
#endif
    for (; i + 8 <= count; i += 8) {
        for (size_t k = 0; k < 8; ++k) {
            const double x = s[i + k];
            lanes[k] += x * x;
        }
    }
    for (; i < count; ++i) {
        const double x = s[i];
        lanes[0] += x * x;
    }
    return ((lanes[0] + lanes[1]) + (lanes[2] + lanes[3])) + ((lanes[4] + lanes[5]) + (lanes[6] + lanes[7]));
}

}  // namespace tavelo
