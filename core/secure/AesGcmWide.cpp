#include "core/secure/AesGcmWide.h"

#include <cpuid.h>
#include <immintrin.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

// Every function that touches the wide registers carries this attribute; the
// rest of the program is built for the baseline processor, and available()
// decides at run time whether any of it may be called.
#define TAVELO_WIDE __attribute__((target("avx512f,avx512bw,avx512vl,vaes,vpclmulqdq,aes,pclmul,ssse3,sse4.1")))
// The helpers are inlined into the two entry points, so that the blocks of a
// step stay in registers and no call clears the upper halves in between.
#define TAVELO_WIDE_INLINE TAVELO_WIDE __attribute__((always_inline)) inline

#if defined(__GNUC__) && !defined(__clang__)
// GCC's intrinsic headers leave the unused lanes of some broadcasts and
// extractions undefined on purpose, then warn about them once inlined.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace tavelo {

namespace {

using Schedule = AesGcmWide::Schedule;

// GHASH works on bit-reflected blocks: each block's 16 bytes are reversed
// before it enters the carry-less multiplier, as in Intel's white paper on
// carry-less multiplication for GCM.
TAVELO_WIDE_INLINE __m128i reverseMask() { return _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15); }

TAVELO_WIDE_INLINE __m128i reverse(__m128i x) { return _mm_shuffle_epi8(x, reverseMask()); }

// Reduces a 256-bit carry-less product (hi:lo) of two reflected operands
// modulo x^128 + x^7 + x^2 + x + 1. The product of reflected operands is one
// bit short, hence the shift first.
TAVELO_WIDE_INLINE __m128i reduce(__m128i lo, __m128i hi) {
    __m128i t7 = _mm_srli_epi32(lo, 31);
    __m128i t8 = _mm_srli_epi32(hi, 31);
    lo = _mm_slli_epi32(lo, 1);
    hi = _mm_slli_epi32(hi, 1);
    __m128i t9 = _mm_srli_si128(t7, 12);
    t8 = _mm_slli_si128(t8, 4);
    t7 = _mm_slli_si128(t7, 4);
    lo = _mm_or_si128(lo, t7);
    hi = _mm_or_si128(_mm_or_si128(hi, t8), t9);

    t7 = _mm_xor_si128(_mm_xor_si128(_mm_slli_epi32(lo, 31), _mm_slli_epi32(lo, 30)), _mm_slli_epi32(lo, 25));
    t8 = _mm_srli_si128(t7, 4);
    t7 = _mm_slli_si128(t7, 12);
    lo = _mm_xor_si128(lo, t7);
    __m128i t2 = _mm_xor_si128(_mm_xor_si128(_mm_srli_epi32(lo, 1), _mm_srli_epi32(lo, 2)), _mm_srli_epi32(lo, 7));
    t2 = _mm_xor_si128(t2, t8);
    lo = _mm_xor_si128(lo, t2);
    return _mm_xor_si128(hi, lo);
}

TAVELO_WIDE_INLINE __m128i multiply(__m128i a, __m128i b) {
    __m128i lo = _mm_clmulepi64_si128(a, b, 0x00);
    __m128i hi = _mm_clmulepi64_si128(a, b, 0x11);
    __m128i mid = _mm_xor_si128(_mm_clmulepi64_si128(a, b, 0x10), _mm_clmulepi64_si128(a, b, 0x01));
    lo = _mm_xor_si128(lo, _mm_slli_si128(mid, 8));
    hi = _mm_xor_si128(hi, _mm_srli_si128(mid, 8));
    return reduce(lo, hi);
}

TAVELO_WIDE_INLINE __m128i foldLanes(__m512i x) {
    const __m256i half = _mm256_xor_si256(_mm512_castsi512_si256(x), _mm512_extracti64x4_epi64(x, 1));
    return _mm_xor_si128(_mm256_castsi256_si128(half), _mm256_extracti128_si256(half, 1));
}

// Folds up to 16 reflected blocks into the hash state `x` at once:
// x' = (x + B0)·H^m + B1·H^(m-1) + … + B(m-1)·H, with one reduction. Block i
// sits in lane i % 4 of blocks[i / 4]; lanes past block m-1 are ignored.
template <size_t groups>
TAVELO_WIDE_INLINE __m128i hashBlocks(const Schedule& s, __m128i x, const __m512i* blocks, size_t m) {
    const uint8_t* powers = s.powers[16 - m];  // H^m first
    __m512i lo = _mm512_setzero_si512();
    __m512i mid = _mm512_setzero_si512();
    __m512i hi = _mm512_setzero_si512();
    #pragma GCC unroll 16
    for (size_t g = 0; g < groups; ++g) {
        const size_t lanes = std::min<size_t>(4, m - 4 * g);
        const auto mask = static_cast<__mmask8>((1u << (2 * lanes)) - 1);
        const __m512i h =
            lanes == 4 ? _mm512_loadu_si512(powers + 64 * g) : _mm512_maskz_loadu_epi64(mask, powers + 64 * g);
        __m512i b = blocks[g];
        if (g == 0) b = _mm512_xor_si512(b, _mm512_zextsi128_si512(x));
        lo = _mm512_xor_si512(lo, _mm512_clmulepi64_epi128(b, h, 0x00));
        hi = _mm512_xor_si512(hi, _mm512_clmulepi64_epi128(b, h, 0x11));
        mid = _mm512_ternarylogic_epi64(mid, _mm512_clmulepi64_epi128(b, h, 0x10),
                                        _mm512_clmulepi64_epi128(b, h, 0x01), 0x96);  // three-way xor
    }
    __m128i l = foldLanes(lo);
    __m128i h = foldLanes(hi);
    const __m128i md = foldLanes(mid);
    l = _mm_xor_si128(l, _mm_slli_si128(md, 8));
    h = _mm_xor_si128(h, _mm_srli_si128(md, 8));
    return reduce(l, h);
}

TAVELO_WIDE_INLINE __m128i encryptBlock(const Schedule& s, __m128i block) {
    block = _mm_xor_si128(block, _mm_load_si128(reinterpret_cast<const __m128i*>(s.roundKeys[0])));
    #pragma GCC unroll 16
    for (int r = 1; r < 14; ++r) {
        block = _mm_aesenc_si128(block, _mm_load_si128(reinterpret_cast<const __m128i*>(s.roundKeys[r])));
    }
    return _mm_aesenclast_si128(block, _mm_load_si128(reinterpret_cast<const __m128i*>(s.roundKeys[14])));
}

// Encrypts `groups` (1 to 4) registers of four blocks each.
TAVELO_WIDE_INLINE void encryptGroups(const Schedule& s, __m512i* x, size_t groups) {
    const __m512i k0 = _mm512_broadcast_i32x4(_mm_load_si128(reinterpret_cast<const __m128i*>(s.roundKeys[0])));
    #pragma GCC unroll 16
    for (size_t g = 0; g < groups; ++g) x[g] = _mm512_xor_si512(x[g], k0);
    #pragma GCC unroll 16
    for (int r = 1; r < 14; ++r) {
        const __m512i k = _mm512_broadcast_i32x4(_mm_load_si128(reinterpret_cast<const __m128i*>(s.roundKeys[r])));
        #pragma GCC unroll 16
        for (size_t g = 0; g < groups; ++g) x[g] = _mm512_aesenc_epi128(x[g], k);
    }
    const __m512i last = _mm512_broadcast_i32x4(_mm_load_si128(reinterpret_cast<const __m128i*>(s.roundKeys[14])));
    #pragma GCC unroll 16
    for (size_t g = 0; g < groups; ++g) x[g] = _mm512_aesenclast_epi128(x[g], last);
}

// AES-256 key expansion with the AES-NI key generation assist.
TAVELO_WIDE_INLINE __m128i spread(__m128i key) {
    key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
    key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
    return _mm_xor_si128(key, _mm_slli_si128(key, 4));
}

template <int rcon>
TAVELO_WIDE_INLINE void expandPair(__m128i& even, __m128i& odd, uint8_t* evenOut, uint8_t* oddOut) {
    even = _mm_xor_si128(spread(even), _mm_shuffle_epi32(_mm_aeskeygenassist_si128(odd, rcon), 0xFF));
    _mm_store_si128(reinterpret_cast<__m128i*>(evenOut), even);
    if (oddOut == nullptr) return;
    odd = _mm_xor_si128(spread(odd), _mm_shuffle_epi32(_mm_aeskeygenassist_si128(even, 0), 0xAA));
    _mm_store_si128(reinterpret_cast<__m128i*>(oddOut), odd);
}

TAVELO_WIDE void expandKey(const uint8_t* key, Schedule& s) {
    __m128i even = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key));
    __m128i odd = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key + 16));
    _mm_store_si128(reinterpret_cast<__m128i*>(s.roundKeys[0]), even);
    _mm_store_si128(reinterpret_cast<__m128i*>(s.roundKeys[1]), odd);
    expandPair<0x01>(even, odd, s.roundKeys[2], s.roundKeys[3]);
    expandPair<0x02>(even, odd, s.roundKeys[4], s.roundKeys[5]);
    expandPair<0x04>(even, odd, s.roundKeys[6], s.roundKeys[7]);
    expandPair<0x08>(even, odd, s.roundKeys[8], s.roundKeys[9]);
    expandPair<0x10>(even, odd, s.roundKeys[10], s.roundKeys[11]);
    expandPair<0x20>(even, odd, s.roundKeys[12], s.roundKeys[13]);
    expandPair<0x40>(even, odd, s.roundKeys[14], nullptr);

    const __m128i h = reverse(encryptBlock(s, _mm_setzero_si128()));
    __m128i power = h;
    for (int k = 1; k <= 16; ++k) {
        _mm_store_si128(reinterpret_cast<__m128i*>(s.powers[16 - k]), power);
        power = multiply(power, h);
    }
}

// H itself, the last of the powers.
TAVELO_WIDE_INLINE __m128i hashKey(const Schedule& s) {
    return _mm_load_si128(reinterpret_cast<const __m128i*>(s.powers[15]));
}

TAVELO_WIDE_INLINE __m128i hashAad(const Schedule& s, const uint8_t* aad, size_t length) {
    const __m128i h = hashKey(s);
    __m128i x = _mm_setzero_si128();
    while (length > 0) {
        const size_t n = std::min<size_t>(16, length);
        const auto mask = static_cast<__mmask16>((1u << n) - 1);
        x = multiply(_mm_xor_si128(x, reverse(_mm_maskz_loadu_epi8(mask, aad))), h);
        aad += n;
        length -= n;
    }
    return x;
}

enum class Direction { seal, open };

// One step of the CTR keystream and the hash over `groups` registers (up to 16
// blocks) at `offset`; `length` is where the message ends. On sealing the hash
// covers what is written, on opening what is read. The group count is fixed at
// compile time so that the blocks stay in registers.
template <Direction direction, size_t groups, bool full = false>
TAVELO_WIDE_INLINE __m128i step(const Schedule& s, __m512i& counters, __m128i x, const uint8_t* in, size_t offset,
                                size_t length, uint8_t* out) {
    const __m512i reverse512 = _mm512_broadcast_i32x4(reverseMask());
    const __m512i four = _mm512_set_epi32(0, 0, 0, 4, 0, 0, 0, 4, 0, 0, 0, 4, 0, 0, 0, 4);
    __m512i stream[groups];
    #pragma GCC unroll 16
    for (size_t g = 0; g < groups; ++g) {
        stream[g] = _mm512_shuffle_epi8(counters, reverse512);
        counters = _mm512_add_epi32(counters, four);
    }
    encryptGroups(s, stream, groups);

    __m512i hashed[groups];
    #pragma GCC unroll 16
    for (size_t g = 0; g < groups; ++g) {
        const size_t at = offset + 64 * g;
        const size_t n = full ? 64 : std::min<size_t>(64, length - at);
        const __mmask64 mask = ~__mmask64{0} >> (64 - n);  // n is 1 to 64
        const __m512i input = _mm512_maskz_loadu_epi8(mask, in + at);
        const __m512i output = _mm512_xor_si512(input, stream[g]);
        _mm512_mask_storeu_epi8(out + at, mask, output);
        // The last block's bytes past the end count as zeros.
        const __m512i text = direction == Direction::seal ? _mm512_maskz_mov_epi8(mask, output) : input;
        hashed[g] = _mm512_shuffle_epi8(text, reverse512);
    }
    const size_t blocks = full ? 16 : std::min<size_t>(16, (length - offset + 15) / 16);
    return hashBlocks<groups>(s, x, hashed, blocks);
}

// The whole message, 16 blocks at a time. Returns the tag's GHASH part before
// the lengths block.
template <Direction direction>
TAVELO_WIDE __m128i run(const Schedule& s, __m128i counterBlock, __m128i x, const uint8_t* in, size_t length,
                        uint8_t* out) {
    // Counters live reflected, so that the big-endian 32-bit counter at the
    // block's end is the low little-endian word of each lane.
    __m512i counters = _mm512_add_epi32(_mm512_broadcast_i32x4(reverse(counterBlock)),
                                        _mm512_set_epi32(0, 0, 0, 4, 0, 0, 0, 3, 0, 0, 0, 2, 0, 0, 0, 1));
    size_t offset = 0;
    for (; offset + 256 <= length; offset += 256) {
        x = step<direction, 4, true>(s, counters, x, in, offset, length, out);
    }
    const size_t rest = length - offset;
    if (rest > 192) return step<direction, 4>(s, counters, x, in, offset, length, out);
    if (rest > 128) return step<direction, 3>(s, counters, x, in, offset, length, out);
    if (rest > 64) return step<direction, 2>(s, counters, x, in, offset, length, out);
    if (rest > 0) return step<direction, 1>(s, counters, x, in, offset, length, out);
    return x;
}

template <Direction direction>
TAVELO_WIDE void crypt(const Schedule& s, const uint8_t* nonce, const uint8_t* aad, size_t aadLength,
                       const uint8_t* in, size_t length, uint8_t* out, uint8_t* tag) {
    alignas(16) uint8_t first[16] = {};
    std::memcpy(first, nonce, AesGcmWide::nonceBytes);
    first[15] = 1;
    const __m128i counterBlock = _mm_load_si128(reinterpret_cast<const __m128i*>(first));

    __m128i x = hashAad(s, aad, aadLength);
    x = run<direction>(s, counterBlock, x, in, length, out);
    const __m128i lengths = _mm_set_epi64x(static_cast<long long>(aadLength * 8), static_cast<long long>(length * 8));
    x = multiply(_mm_xor_si128(x, lengths), hashKey(s));
    const __m128i full = _mm_xor_si128(reverse(x), encryptBlock(s, counterBlock));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(tag), full);
}

}  // namespace

bool AesGcmWide::available() {
    static const bool supported = [] {
        unsigned a = 0, b = 0, c = 0, d = 0;
        if (__get_cpuid(1, &a, &b, &c, &d) == 0) return false;
        // PCLMULQDQ, SSSE3, SSE4.1, AES; OSXSAVE
        const bool basics = (c & (1u << 1)) && (c & (1u << 9)) && (c & (1u << 19)) && (c & (1u << 25));
        const bool osSaves = (c & (1u << 27)) != 0;
        if (!basics || !osSaves) return false;
        unsigned lo = 0, hi = 0;
        __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
        if ((lo & 0xE6u) != 0xE6u) return false;  // the system saves the SSE, AVX and all AVX-512 registers
        if (__get_cpuid_count(7, 0, &a, &b, &c, &d) == 0) return false;
        const bool avx512 = (b & (1u << 16)) && (b & (1u << 30)) && (b & (1u << 31));  // F BW VL
        const bool wide = (c & (1u << 9)) && (c & (1u << 10));                           // VAES VPCLMULQDQ
        return avx512 && wide;
    }();
    return supported;
}

TAVELO_WIDE AesGcmWide::AesGcmWide(const uint8_t* key) { expandKey(key, schedule_); }

AesGcmWide::~AesGcmWide() { OPENSSL_cleanse(&schedule_, sizeof schedule_); }

TAVELO_WIDE void AesGcmWide::seal(const uint8_t* nonce, const uint8_t* aad, size_t aadLength, const uint8_t* in,
                                  size_t length, uint8_t* out, uint8_t* tag) const {
    crypt<Direction::seal>(schedule_, nonce, aad, aadLength, in, length, out, tag);
}

TAVELO_WIDE bool AesGcmWide::open(const uint8_t* nonce, const uint8_t* aad, size_t aadLength, const uint8_t* in,
                                  size_t length, uint8_t* out, const uint8_t* tag) const {
    alignas(16) uint8_t computed[tagBytes];
    crypt<Direction::open>(schedule_, nonce, aad, aadLength, in, length, out, computed);
    const bool authentic = CRYPTO_memcmp(computed, tag, tagBytes) == 0;
    OPENSSL_cleanse(computed, sizeof computed);
    if (!authentic && length > 0) OPENSSL_cleanse(out, length);
    return authentic;
}

}  // namespace tavelo
