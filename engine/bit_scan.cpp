#include "engine/bit_scan.h"

#include <cstring>

#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
#endif

namespace tw::engine::bits {

std::size_t edgesPlain(const std::uint8_t* bits, std::size_t bytes, std::size_t bitCount,
                       std::uint64_t before, std::uint16_t* out) {
    return edgesOf<false>(bits, bytes, bitCount, before, out);
}

#if defined(__GNUC__) && defined(__x86_64__)

bool haveBitInstructions() {
    return __builtin_cpu_supports("popcnt") && __builtin_cpu_supports("bmi");
}

bool haveWideVectors() {
    return haveBitInstructions() && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512cd");
}

__attribute__((target("popcnt,bmi"))) std::size_t edgesWithBitInstructions(const std::uint8_t* bits,
                                                                           std::size_t bytes,
                                                                           std::size_t bitCount,
                                                                           std::uint64_t before,
                                                                           std::uint16_t* out) {
    return edgesOf<true>(bits, bytes, bitCount, before, out);
}

namespace {

// The compiler's own vector types, as its 512-bit built-ins take them.
using Q8 = long long __attribute__((vector_size(64)));
using U8 = unsigned long long __attribute__((vector_size(64)));
using D16 = int __attribute__((vector_size(64)));
using W16 = short __attribute__((vector_size(32)));
using UW16 = unsigned short __attribute__((vector_size(32)));

#define TW_WIDE_TARGET __attribute__((target("avx512f,avx512cd,popcnt,bmi")))

TW_WIDE_TARGET [[gnu::always_inline]] inline U8 leadingZeros(U8 x) {
    return (U8)__builtin_ia32_vplzcntq_512_mask((Q8)x, Q8{}, 0xFF);
}

// The top bit shifted right by each lane's count: the highest set bit for a count of leading
// zeros, nothing for 64.
TW_WIDE_TARGET [[gnu::always_inline]] inline U8 topBit(U8 zeros) {
    return (U8)__builtin_ia32_psrlv8di_mask((Q8)(U8{} + (std::uint64_t{1} << 63)), (Q8)zeros, Q8{}, 0xFF);
}

}  // namespace

// Eight words a step. Each word gives its first and last change and, with those two cleared, the
// first and last of the rest: four slots, in ascending order, of which the empty ones (leading
// zero count 64) are squeezed out before the store. A step in which some word has five or more
// changes, rare in a real bitmap, goes word by word instead.
TW_WIDE_TARGET std::size_t edgesWide(const std::uint8_t* bits, std::size_t bytes, std::size_t bitCount,
                                     std::uint64_t before, std::uint16_t* out) {
    const std::size_t groups = std::min(bitCount / 64, bytes / 8) / 8;
    std::uint16_t* o = out;
    const Q8 keepAll = {};
    const D16 noEdge = D16{} + 64;
    // Dwords (first of a, first of b) for each of the eight words...
    const D16 pairs = {0, 16, 2, 18, 4, 20, 6, 22, 8, 24, 10, 26, 12, 28, 14, 30};
    // ...then the four slots of words 0-3 and of words 4-7.
    const Q8 lowWords = {0, 8, 1, 9, 2, 10, 3, 11};
    const Q8 highWords = {4, 12, 5, 13, 6, 14, 7, 15};
    // A slot's position is its word's first cluster + 63 - the leading zeros of its bit.
    D16 base0 = {63, 63, 63, 63, 127, 127, 127, 127, 191, 191, 191, 191, 255, 255, 255, 255};
    D16 base1 = base0 + 256;
    U8 previous = U8{} + (before << 63);
    for (std::size_t g = 0; g < groups; ++g) {
        U8 w;
        std::memcpy(&w, bits + g * 64, 64);
        // Word i - 1 beside word i, for the carry into bit 0.
        const U8 prior = (U8)__builtin_ia32_alignq512_mask((Q8)w, (Q8)previous, 7, keepAll, 0xFF);
        previous = w;
        const U8 t = w ^ ((w << 1) | (prior >> 63));
        const U8 first = t & -t;
        const U8 z0 = leadingZeros(first);
        const U8 t1 = t ^ first;
        const U8 z3 = leadingZeros(t1);
        const U8 t2 = t1 ^ topBit(z3);
        const U8 second = t2 & -t2;
        const U8 z1 = leadingZeros(second);
        const U8 t3 = t2 ^ second;
        const U8 z2 = leadingZeros(t3);
        const U8 rest = t3 ^ topBit(z2);
        if (__builtin_ia32_ptestmq512((Q8)rest, (Q8)rest, 0xFF) != 0) [[unlikely]] {
            std::uint64_t carry = g == 0 ? before : platform::getLe64(bits + g * 64 - 8) >> 63;
            for (std::size_t i = g * 8; i < g * 8 + 8; ++i) {
                const std::uint64_t a = platform::getLe64(bits + i * 8);
                o = emitBits<true>(a ^ ((a << 1) | carry), static_cast<std::uint32_t>(i * 64), o);
                carry = a >> 63;
            }
        } else {
            const D16 a = __builtin_ia32_vpermt2vard512_mask(pairs, (D16)z0, (D16)z1, 0xFFFF);
            const D16 b = __builtin_ia32_vpermt2vard512_mask(pairs, (D16)z2, (D16)z3, 0xFFFF);
            const D16 s0 = (D16)__builtin_ia32_vpermt2varq512_mask(lowWords, (Q8)a, (Q8)b, 0xFF);
            const D16 s1 = (D16)__builtin_ia32_vpermt2varq512_mask(highWords, (Q8)a, (Q8)b, 0xFF);
            const unsigned short k0 = __builtin_ia32_cmpd512_mask(s0, noEdge, 4, 0xFFFF);
            const unsigned short k1 = __builtin_ia32_cmpd512_mask(s1, noEdge, 4, 0xFFFF);
            const W16 e0 = __builtin_ia32_pmovdw512_mask(
                __builtin_ia32_compresssi512_mask(base0 - s0, D16{}, k0), W16{}, 0xFFFF);
            const W16 e1 = __builtin_ia32_pmovdw512_mask(
                __builtin_ia32_compresssi512_mask(base1 - s1, D16{}, k1), W16{}, 0xFFFF);
            std::memcpy(o, &e0, sizeof e0);
            o += __builtin_popcount(k0);
            std::memcpy(o, &e1, sizeof e1);
            o += __builtin_popcount(k1);
        }
        base0 += 512;
        base1 += 512;
    }
    const std::uint64_t carry = groups == 0 ? before : platform::getLe64(bits + groups * 64 - 8) >> 63;
    o += edgesFrom<true>(bits, bytes, bitCount, carry, o, groups * 8);
    return static_cast<std::size_t>(o - out);
}

namespace {

// For each mask of eight 16-bit lanes, the byte shuffle that brings the lanes it names to the
// front, in order, and zeros after them.
struct LaneSqueeze {
    alignas(16) std::uint8_t bytes[256][16];
    constexpr LaneSqueeze() : bytes() {
        for (unsigned m = 0; m < 256; ++m) {
            unsigned at = 0;
            for (unsigned lane = 0; lane < 8; ++lane) {
                if (((m >> lane) & 1) == 0) continue;
                bytes[m][at++] = static_cast<std::uint8_t>(2 * lane);
                bytes[m][at++] = static_cast<std::uint8_t>(2 * lane + 1);
            }
            while (at < 16) bytes[m][at++] = 0x80;
        }
    }
};
constexpr LaneSqueeze kLaneSqueeze;

#define TW_SHORT_TARGET __attribute__((target("avx2,popcnt,bmi")))

// The position of the one set bit of each dword, as the exponent of its value converted to a
// float (exact for a power of two; the top bit converts to -2^31, whose exponent is the same),
// plus base; what an empty dword gives is left open.
TW_SHORT_TARGET [[gnu::always_inline]] inline __m256i bitPositions(__m256i single, __m256i base) {
    const __m256i exponent = _mm256_srli_epi32(_mm256_castps_si256(_mm256_cvtepi32_ps(single)), 23);
    return _mm256_add_epi32(_mm256_and_si256(exponent, _mm256_set1_epi32(0xFF)), base);
}

}  // namespace

// Four words a step, each as two dwords. Every dword gives its lowest change and the lowest of
// the rest: sixteen 16-bit slots in ascending order, of which the empty ones are squeezed out
// with a byte shuffle per half before the store. A step in which some dword has three or more
// changes, rare in a real bitmap, goes word by word instead. The first 16 steps choose how the
// window goes on: word by word where more than four of them had such a dword (faster there), and
// past steps without a change where at least 14 of them had none (a branch that is then taken
// nearly always, which it would not be on a volume of shorter runs).
namespace {

struct ShortScan {
    const std::uint8_t* bits;
    std::uint64_t before;
    std::uint16_t* o;
    __m256i base;
    __m256i previous;  // lane 0: the word before the step (only its top bit counts)
    std::size_t dense = 0;  // steps that went word by word
    std::size_t quiet = 0;  // steps without a change

    // One step; kSkip: return at once from a step without a change; kCount: count such steps.
    template <bool kSkip, bool kCount>
    TW_SHORT_TARGET [[gnu::always_inline]] inline void step(std::size_t g) {
        const __m256i zero = _mm256_setzero_si256();
        const __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bits + g * 32));
        // Word i - 1 beside word i, for the carry into bit 0.
        const __m256i rotated = _mm256_permute4x64_epi64(w, _MM_SHUFFLE(2, 1, 0, 3));
        const __m256i prior = _mm256_blend_epi32(rotated, previous, 0x03);
        previous = rotated;
        const __m256i t =
            _mm256_xor_si256(w, _mm256_or_si256(_mm256_slli_epi64(w, 1), _mm256_srli_epi64(prior, 63)));
        const __m256i at = base;
        base = _mm256_add_epi32(base, _mm256_set1_epi32(256));
        if constexpr (kSkip) {
            if (_mm256_testz_si256(t, t)) return;
        }
        if constexpr (kCount) quiet += static_cast<std::size_t>(_mm256_testz_si256(t, t));
        const __m256i first = _mm256_and_si256(t, _mm256_sub_epi32(zero, t));
        const __m256i rest = _mm256_xor_si256(t, first);
        const __m256i second = _mm256_and_si256(rest, _mm256_sub_epi32(zero, rest));
        const __m256i more = _mm256_xor_si256(rest, second);
        if (!_mm256_testz_si256(more, more)) [[unlikely]] {
            ++dense;
            std::uint64_t carry = g == 0 ? before : platform::getLe64(bits + g * 32 - 8) >> 63;
            for (std::size_t i = g * 4; i < g * 4 + 4; ++i) {
                const std::uint64_t a = platform::getLe64(bits + i * 8);
                o = emitBits<true>(a ^ ((a << 1) | carry), static_cast<std::uint32_t>(i * 64), o);
                carry = a >> 63;
            }
            return;
        }
        // Slot 2j: the first change of dword j, slot 2j + 1: its second.
        const __m256i slots =
            _mm256_blend_epi16(bitPositions(first, at), _mm256_slli_epi32(bitPositions(second, at), 16), 0xAA);
        const __m256i empty =
            _mm256_blend_epi16(_mm256_cmpeq_epi32(first, zero), _mm256_cmpeq_epi32(second, zero), 0xAA);
        const unsigned full = ~static_cast<unsigned>(_mm256_movemask_epi8(_mm256_packs_epi16(empty, zero)));
        const unsigned m0 = full & 0xFF;
        const unsigned m1 = (full >> 16) & 0xFF;
        const __m128i low = _mm_shuffle_epi8(_mm256_castsi256_si128(slots),
                                             _mm_load_si128(reinterpret_cast<const __m128i*>(kLaneSqueeze.bytes[m0])));
        const __m128i high = _mm_shuffle_epi8(_mm256_extracti128_si256(slots, 1),
                                              _mm_load_si128(reinterpret_cast<const __m128i*>(kLaneSqueeze.bytes[m1])));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o), low);
        o += __builtin_popcount(m0);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o), high);
        o += __builtin_popcount(m1);
    }
};

}  // namespace

TW_SHORT_TARGET std::size_t edgesShort(const std::uint8_t* bits, std::size_t bytes, std::size_t bitCount,
                                       std::uint64_t before, std::uint16_t* out) {
    const std::size_t groups = std::min(bitCount / 64, bytes / 8) / 4;
    // A slot's position: 32 for each dword before it, plus the exponent of its bit less 127.
    ShortScan s{.bits = bits,
                .before = before,
                .o = out,
                .base = _mm256_setr_epi32(-127, 32 - 127, 64 - 127, 96 - 127, 128 - 127, 160 - 127, 192 - 127,
                                          224 - 127),
                .previous = _mm256_set_epi64x(0, 0, 0, static_cast<long long>(before << 63))};
    std::size_t g = 0;
    for (; g < std::min<std::size_t>(groups, 16); ++g) s.template step<false, true>(g);
    if (s.dense <= 4) {
        if (s.quiet >= 14)
            for (; g < groups; ++g) s.template step<true, false>(g);
        else
            for (; g < groups; ++g) s.template step<false, false>(g);
    }
    const std::uint64_t carry = g == 0 ? before : platform::getLe64(bits + g * 32 - 8) >> 63;
    s.o += edgesFrom<true>(bits, bytes, bitCount, carry, s.o, g * 4);
    return static_cast<std::size_t>(s.o - out);
}

bool haveShortVectors() {
    return haveBitInstructions() && __builtin_cpu_supports("avx2");
}

std::size_t findEdges(const std::uint8_t* bits, std::size_t bytes, std::size_t bitCount, std::uint64_t before,
                      std::uint16_t* out) {
    if (haveWideVectors()) return edgesWide(bits, bytes, bitCount, before, out);
    if (haveShortVectors()) return edgesShort(bits, bytes, bitCount, before, out);
    if (haveBitInstructions()) return edgesWithBitInstructions(bits, bytes, bitCount, before, out);
    return edgesPlain(bits, bytes, bitCount, before, out);
}

#else

bool haveBitInstructions() {
    return false;
}
bool haveWideVectors() {
    return false;
}
std::size_t edgesWithBitInstructions(const std::uint8_t* bits, std::size_t bytes, std::size_t bitCount,
                                     std::uint64_t before, std::uint16_t* out) {
    return edgesPlain(bits, bytes, bitCount, before, out);
}
std::size_t edgesWide(const std::uint8_t* bits, std::size_t bytes, std::size_t bitCount, std::uint64_t before,
                      std::uint16_t* out) {
    return edgesPlain(bits, bytes, bitCount, before, out);
}
std::size_t edgesShort(const std::uint8_t* bits, std::size_t bytes, std::size_t bitCount, std::uint64_t before,
                       std::uint16_t* out) {
    return edgesPlain(bits, bytes, bitCount, before, out);
}
bool haveShortVectors() {
    return false;
}
std::size_t findEdges(const std::uint8_t* bits, std::size_t bytes, std::size_t bitCount, std::uint64_t before,
                      std::uint16_t* out) {
    return edgesPlain(bits, bytes, bitCount, before, out);
}

#endif

}  // namespace tw::engine::bits
