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

void runsPlain(FreeRun* out, const std::uint16_t* edges, std::size_t pairs, std::uint32_t origin,
               std::int32_t high) {
    for (std::size_t i = 0; i < pairs; ++i, edges += 2)
        out[i] = FreeRun{static_cast<std::int32_t>(origin + edges[0]), high,
                         static_cast<std::int32_t>(edges[1] - edges[0])};
}

#if defined(__GNUC__) && defined(__x86_64__)

bool haveBitInstructions() {
    return __builtin_cpu_supports("popcnt") && __builtin_cpu_supports("bmi");
}

bool haveWideVectors() {
    return haveBitInstructions() && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
           __builtin_cpu_supports("avx512cd") && __builtin_cpu_supports("avx512vbmi2") &&
           __builtin_cpu_supports("avx512vpopcntdq");
}

__attribute__((target("popcnt,bmi"))) std::size_t edgesWithBitInstructions(const std::uint8_t* bits,
                                                                           std::size_t bytes,
                                                                           std::size_t bitCount,
                                                                           std::uint64_t before,
                                                                           std::uint16_t* out) {
    return edgesOf<true>(bits, bytes, bitCount, before, out);
}

#define TW_WIDE_TARGET \
    __attribute__((target("avx512f,avx512bw,avx512cd,avx512vbmi2,avx512vpopcntdq,popcnt,bmi")))

namespace {

// Lanes 4i .. 4i + 3 of a step's 16-bit slots take word i's lowest change, its second lowest,
// its second highest and its highest. The top two are leading-zero counts z with their bits
// flipped, which the slot's base (the word's first position plus 64) turns into the position:
// base + 64 + ~z is base + 63 - z in 16 bits.
struct WideLanes {
    alignas(64) std::int16_t base[32];
    alignas(64) std::int16_t lowPair[32];   // lowest and second lowest (index 32 and up) into lanes 0, 1
    alignas(64) std::int16_t highPair[32];  // second highest and highest (32 and up) into lanes 2, 3
    alignas(64) std::int16_t count[32];     // the word's change count into its four lanes
    constexpr WideLanes() : base(), lowPair(), highPair(), count() {
        for (int i = 0; i < 8; ++i) {
            for (int k = 0; k < 4; ++k) {
                base[4 * i + k] = static_cast<std::int16_t>(64 * i + (k >= 2 ? 64 : 0));
                count[4 * i + k] = static_cast<std::int16_t>(4 * i);
            }
            lowPair[4 * i] = static_cast<std::int16_t>(4 * i);
            lowPair[4 * i + 1] = static_cast<std::int16_t>(32 + 4 * i);
            highPair[4 * i + 2] = static_cast<std::int16_t>(32 + 4 * i);
            highPair[4 * i + 3] = static_cast<std::int16_t>(4 * i);
        }
    }
};
constexpr WideLanes kWideLanes;

}  // namespace

// Eight words a step, from both ends of each word: its two lowest changes by the popcount of the
// bits below the lowest set bit (then that bit cleared), its two highest by leading-zero counts
// (then the highest cleared). For a word of at most four changes those are all of them, and the
// count of its changes says which of its four lanes hold one (lane k: at least 1, 2, 4, 3); the
// 32 lanes of the step are then in ascending order and the others are squeezed out before the
// store. A step in which some word has five or more changes, rare in a real bitmap, takes up to
// eight of every word instead, and a step with a word of more goes word by word; a step without
// a change, the common one on a volume of ordinary files, writes nothing. kSkip: steps without a
// change are passed over; on a bitmap of short runs, where nearly every step has one, the test
// costs more than it saves. (The zero-masked forms of some instructions: their plain forms start
// from an undefined value, which the compiler warns of.)
//
// The changes of up to 64 steps are found first, in a short loop that only loads, shifts and
// counts, and kept in a 4 KiB block beside a mask of the crowded steps; the layout then works
// from that block. A bitmap read from memory thus has all its loads of a block in flight at once,
// and the branch to the crowded path is taken on a mask already known, not on a count that waits
// for its load: mispredicted there, it threw away the work of every step behind it until the
// load came in, which cost about a fifth of a scan from memory. With kSkip the first loop only
// notes which steps have a change, and those few are found again from words now in the cache.
template <bool kSkip>
TW_WIDE_TARGET std::size_t edgesWideIn(const std::uint8_t* bits, std::size_t bytes, std::size_t bitCount,
                                       std::uint64_t before, std::uint16_t* out) {
    const std::size_t groups = std::min(bitCount / 64, bytes / 8) / 8;
    std::uint16_t* o = out;
    const __m512i ones = _mm512_set1_epi64(-1);  // adding all ones subtracts one (in unsigned lanes)
    const __m512i four = _mm512_set1_epi64(4);
    const __m512i top = _mm512_set1_epi64(static_cast<long long>(std::uint64_t{1} << 63));
    const __m512i flip = _mm512_set1_epi64(static_cast<long long>(0xFFFFFFFF00000000ull));
    const __m512i needed = _mm512_set1_epi64(0x0003000400020001ll);  // changes a lane needs
    const __m512i lowPair = _mm512_load_si512(kWideLanes.lowPair);
    const __m512i highPair = _mm512_load_si512(kWideLanes.highPair);
    const __m512i count = _mm512_load_si512(kWideLanes.count);
    // The first position of each lane's word in a crowded step, lanes 0-31 for words 0-3.
    const __m512i crowdedBase =
        _mm512_set_epi16(192, 192, 192, 192, 192, 192, 192, 192, 128, 128, 128, 128, 128, 128, 128, 128, 64,
                         64, 64, 64, 64, 64, 64, 64, 0, 0, 0, 0, 0, 0, 0, 0);
    const __m512i firstBase = _mm512_load_si512(kWideLanes.base);
    __m512i previous = _mm512_set1_epi64(static_cast<long long>(before << 63));
    constexpr std::size_t kBlock = 64;
    alignas(64) std::uint64_t changed[kBlock * 8];
    alignas(64) __mmask8 busyWords[kBlock] = {};     // the words of step s with a change
    alignas(64) __mmask8 crowdedWords[kBlock] = {};  // the words of step s with five or more
    // Lays out the changes t of step g from o on; crowded: some word of it has five or more.
    const auto layOut = [&](std::size_t g, __m512i t, bool crowded) __attribute__((
        target("avx512f,avx512bw,avx512cd,avx512vbmi2,avx512vpopcntdq,popcnt,bmi"), always_inline)) {
        const __m512i at = _mm512_add_epi16(firstBase, _mm512_set1_epi16(static_cast<short>(g * 512)));
        const __m512i changes = _mm512_popcnt_epi64(t);
        if (crowded) [[unlikely]] {
            // Up to eight changes in every word: the k-th lowest of each word as byte k of its
            // lane, its position 63 less the leading zeros of the bit alone (64 where none);
            // 64 lanes, squeezed and stored in two halves. A word of more goes word by word.
            __m512i r = t;
            __m512i ranks = _mm512_setzero_si512();
#pragma GCC unroll 8
            for (unsigned k = 0; k < 8; ++k) {
                const __m512i next = r & _mm512_add_epi64(r, ones);
                ranks |= _mm512_maskz_slli_epi64(0xFF, _mm512_lzcnt_epi64(r ^ next), 8 * k);
                r = next;
            }
            if (_mm512_test_epi64_mask(r, r) == 0) [[likely]] {
                ranks ^= _mm512_set1_epi8(63);
                const __mmask64 valid = _mm512_cmplt_epu8_mask(ranks, _mm512_set1_epi8(64));
                const __m512i stepBase =
                    _mm512_add_epi16(crowdedBase, _mm512_set1_epi16(static_cast<short>(g * 512)));
                const __m512i low = _mm512_add_epi16(
                    _mm512_cvtepu8_epi16(_mm512_maskz_extracti64x4_epi64(0xF, ranks, 0)), stepBase);
                const __m512i high =
                    _mm512_add_epi16(_mm512_cvtepu8_epi16(_mm512_maskz_extracti64x4_epi64(0xF, ranks, 1)),
                                     _mm512_add_epi16(stepBase, _mm512_set1_epi16(256)));
                const auto lowLanes = static_cast<__mmask32>(valid);
                const auto highLanes = static_cast<__mmask32>(valid >> 32);
                _mm512_storeu_si512(o, _mm512_maskz_compress_epi16(lowLanes, low));
                o += __builtin_popcount(lowLanes);
                _mm512_storeu_si512(o, _mm512_maskz_compress_epi16(highLanes, high));
                o += __builtin_popcount(highLanes);
                return;
            }
            std::uint64_t carry = g == 0 ? before : platform::getLe64(bits + g * 64 - 8) >> 63;
            for (std::size_t i = g * 8; i < g * 8 + 8; ++i) {
                const std::uint64_t a = platform::getLe64(bits + i * 8);
                o = emitBits<true>(a ^ ((a << 1) | carry), static_cast<std::uint32_t>(i * 64), o);
                carry = a >> 63;
            }
            return;
        }
        const __m512i below = _mm512_add_epi64(t, ones);
        const __m512i lowest = _mm512_popcnt_epi64(~t & below);
        const __m512i rest = t & below;
        const __m512i second = _mm512_popcnt_epi64(~rest & _mm512_add_epi64(rest, ones));
        const __m512i highestZeros = _mm512_lzcnt_epi64(t);
        const __m512i secondZeros = _mm512_lzcnt_epi64(t & ~_mm512_maskz_srlv_epi64(0xFF, top, highestZeros));
        // Lanes 0 and 1 of each word from the low pair, 2 and 3 from the high pair with their bits
        // flipped (where flip is set: flip ? ~high : low), in one three-input logic instruction.
        const __m512i slots = _mm512_ternarylogic_epi64(
            _mm512_permutex2var_epi16(lowest, lowPair, second),
            _mm512_permutex2var_epi16(highestZeros, highPair, secondZeros), flip, 0x72);
        const __mmask32 found = _mm512_cmpge_epu16_mask(_mm512_permutexvar_epi16(count, changes), needed);
        const __m512i edges = _mm512_maskz_compress_epi16(found, _mm512_add_epi16(slots, at));
        _mm512_storeu_si512(o, edges);
        o += __builtin_popcount(found);
    };
    for (std::size_t from = 0; from < groups; from += kBlock) {
        const std::size_t steps = std::min(groups - from, kBlock);
        for (std::size_t s = 0; s < steps; ++s) {
            const __m512i w = _mm512_loadu_si512(bits + (from + s) * 64);
            // Word i - 1 beside word i, for the carry into bit 0.
            const __m512i prior = _mm512_maskz_alignr_epi64(0xFF, w, previous, 7);
            previous = w;
            const __m512i t = w ^ _mm512_shldi_epi64(w, prior, 1);
            if constexpr (kSkip) {
                busyWords[s] = _mm512_test_epi64_mask(t, t);
            } else {
                _mm512_store_si512(changed + s * 8, t);
                crowdedWords[s] = _mm512_cmpgt_epu64_mask(_mm512_popcnt_epi64(t), four);
            }
        }
        if constexpr (kSkip) {
            // The few steps with a change, found again from words now in the cache.
            std::uint64_t busy =
                _mm512_test_epi8_mask(_mm512_load_si512(busyWords), _mm512_load_si512(busyWords));
            if (steps < kBlock) busy &= (std::uint64_t{1} << steps) - 1;
            for (; busy != 0; busy &= busy - 1) {
                const auto s = static_cast<std::size_t>(__builtin_ctzll(busy));
                const std::size_t g = from + s;
                const __m512i w = _mm512_loadu_si512(bits + g * 64);
                const __m512i prior =
                    g == 0 ? _mm512_maskz_alignr_epi64(
                                 0xFF, w, _mm512_set1_epi64(static_cast<long long>(before << 63)), 7)
                           : _mm512_loadu_si512(bits + g * 64 - 8);
                const __m512i t = w ^ _mm512_shldi_epi64(w, prior, 1);
                layOut(g, t, _mm512_cmpgt_epu64_mask(_mm512_popcnt_epi64(t), four) != 0);
            }
        } else {
            const std::uint64_t crowded =
                _mm512_test_epi8_mask(_mm512_load_si512(crowdedWords), _mm512_load_si512(crowdedWords));
            for (std::size_t s = 0; s < steps; ++s)
                layOut(from + s, _mm512_load_si512(changed + s * 8), (crowded >> s & 1) != 0);
        }
    }
    const std::uint64_t carry = groups == 0 ? before : platform::getLe64(bits + groups * 64 - 8) >> 63;
    o += edgesFrom<true>(bits, bytes, bitCount, carry, o, groups * 8);
    return static_cast<std::size_t>(o - out);
}

std::size_t edgesWide(const std::uint8_t* bits, std::size_t bytes, std::size_t bitCount, std::uint64_t before,
                      std::uint16_t* out) {
    return edgesWideIn<true>(bits, bytes, bitCount, before, out);
}

std::size_t edgesWideDense(const std::uint8_t* bits, std::size_t bytes, std::size_t bitCount,
                           std::uint64_t before, std::uint16_t* out) {
    return edgesWideIn<false>(bits, bytes, bitCount, before, out);
}

// Eight records a step: the sixteen edges widened to 32 bits give the starts (plus origin, with
// high put beside each) and, less the lane before, the lengths; two two-source permutes lay them
// out as records, 96 bytes in one full and one half store.
TW_WIDE_TARGET void runsWide(FreeRun* out, const std::uint16_t* edges, std::size_t pairs, std::uint32_t origin,
                             std::int32_t high) {
    const __m512i toStart = _mm512_set1_epi32(static_cast<int>(origin));
    const __m512i highs = _mm512_set1_epi32(high);
    // Dword 2i of the starts is record i's start and dword 2i + 1 its high; dword 2i of the
    // lengths is its length. Indices of 16 and up take the lengths.
    const __m512i first = _mm512_setr_epi32(0, 1, 16, 2, 3, 18, 4, 5, 20, 6, 7, 22, 8, 9, 24, 10);
    const __m512i second = _mm512_setr_epi32(11, 26, 12, 13, 28, 14, 15, 30, 0, 0, 0, 0, 0, 0, 0, 0);
    std::size_t i = 0;
    for (; i + 8 <= pairs; i += 8, edges += 16, out += 8) {
        // (The zero-masked forms: the plain ones start from an undefined value, which the
        // compiler warns of.)
        const __m512i wide =
            _mm512_maskz_cvtepu16_epi32(0xFFFF, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(edges)));
        const __m512i starts = _mm512_mask_blend_epi32(0xAAAA, _mm512_add_epi32(wide, toStart), highs);
        const __m512i lengths = _mm512_sub_epi32(_mm512_maskz_srli_epi64(0xFF, wide, 32), wide);
        _mm512_storeu_si512(out, _mm512_permutex2var_epi32(starts, first, lengths));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out) + 2,
                            _mm512_maskz_extracti64x4_epi64(0xF, _mm512_permutex2var_epi32(starts, second, lengths), 0));
    }
    runsPlain(out, edges, pairs - i, origin, high);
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

// One step of the 256-bit edge search over four words, with what it carries to the next.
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

// Four words a step, each as two dwords. Every dword gives its lowest change and the lowest of
// the rest: sixteen 16-bit slots in ascending order, of which the empty ones are squeezed out
// with a byte shuffle per half before the store. A step in which some dword has three or more
// changes, rare in a real bitmap, goes word by word instead. The first 16 steps choose how the
// window goes on: word by word where more than four of them had such a dword (faster there), and
// past steps without a change where at least 14 of them had none (a branch that is then taken
// nearly always, which it would not be on a volume of shorter runs).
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
    for (; g < std::min<std::size_t>(groups, 16); ++g) s.step<false, true>(g);
    if (s.dense <= 4) {
        if (s.quiet >= 14)
            for (; g < groups; ++g) s.step<true, false>(g);
        else
            for (; g < groups; ++g) s.step<false, false>(g);
    }
    const std::uint64_t carry = g == 0 ? before : platform::getLe64(bits + g * 32 - 8) >> 63;
    s.o += edgesFrom<true>(bits, bytes, bitCount, carry, s.o, g * 4);
    return static_cast<std::size_t>(s.o - out);
}

// Four records a step, as the wide form makes eight; the layout is put together from one
// single-source permute of the starts and one of the lengths per store.
TW_SHORT_TARGET void runsShort(FreeRun* out, const std::uint16_t* edges, std::size_t pairs, std::uint32_t origin,
                               std::int32_t high) {
    const __m256i toStart = _mm256_set1_epi32(static_cast<int>(origin));
    const __m256i highs = _mm256_set1_epi32(high);
    const __m256i startsFirst = _mm256_setr_epi32(0, 1, 0, 2, 3, 0, 4, 5);
    const __m256i lengthsFirst = _mm256_setr_epi32(0, 0, 0, 0, 0, 2, 0, 0);
    const __m256i startsSecond = _mm256_setr_epi32(0, 6, 7, 0, 0, 0, 0, 0);
    const __m256i lengthsSecond = _mm256_setr_epi32(4, 0, 0, 6, 0, 0, 0, 0);
    std::size_t i = 0;
    for (; i + 4 <= pairs; i += 4, edges += 8, out += 4) {
        const __m256i wide = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(edges)));
        const __m256i starts = _mm256_blend_epi32(_mm256_add_epi32(wide, toStart), highs, 0xAA);
        const __m256i lengths = _mm256_sub_epi32(_mm256_srli_epi64(wide, 32), wide);
        const __m256i low = _mm256_blend_epi32(_mm256_permutevar8x32_epi32(starts, startsFirst),
                                               _mm256_permutevar8x32_epi32(lengths, lengthsFirst), 0x24);
        const __m256i rest = _mm256_blend_epi32(_mm256_permutevar8x32_epi32(starts, startsSecond),
                                                _mm256_permutevar8x32_epi32(lengths, lengthsSecond), 0x09);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), low);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out) + 2, _mm256_castsi256_si128(rest));
    }
    runsPlain(out, edges, pairs - i, origin, high);
}

bool haveShortVectors() {
    return haveBitInstructions() && __builtin_cpu_supports("avx2");
}

namespace {

// The fastest form this processor runs, asked once: the scan asks for it twice a window.
enum class Form { Plain, Bits, Short, Wide };
Form chosenForm() {
    if (haveWideVectors()) return Form::Wide;
    if (haveShortVectors()) return Form::Short;
    if (haveBitInstructions()) return Form::Bits;
    return Form::Plain;
}

}  // namespace

void makeRuns(FreeRun* out, const std::uint16_t* edges, std::size_t pairs, std::uint32_t origin,
              std::int32_t high) {
    static const Form form = chosenForm();
    if (form == Form::Wide) return runsWide(out, edges, pairs, origin, high);
    if (form == Form::Short) return runsShort(out, edges, pairs, origin, high);
    runsPlain(out, edges, pairs, origin, high);
}

std::size_t findEdges(const std::uint8_t* bits, std::size_t bytes, std::size_t bitCount, std::uint64_t before,
                      std::uint16_t* out) {
    static const Form form = chosenForm();
    if (form == Form::Wide) {
        // The windows of a scan come in order, and the last one's density tells the next one's
        // well: after a window of more than one change for every eight words, the form that
        // does not test for quiet steps.
        static thread_local bool dense = false;
        const std::size_t found = dense ? edgesWideDense(bits, bytes, bitCount, before, out)
                                        : edgesWide(bits, bytes, bitCount, before, out);
        dense = found * 8 > bitCount / 64;
        return found;
    }
    if (form == Form::Short) return edgesShort(bits, bytes, bitCount, before, out);
    if (form == Form::Bits) return edgesWithBitInstructions(bits, bytes, bitCount, before, out);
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
std::size_t edgesWideDense(const std::uint8_t* bits, std::size_t bytes, std::size_t bitCount,
                           std::uint64_t before, std::uint16_t* out) {
    return edgesPlain(bits, bytes, bitCount, before, out);
}
std::size_t edgesShort(const std::uint8_t* bits, std::size_t bytes, std::size_t bitCount, std::uint64_t before,
                       std::uint16_t* out) {
    return edgesPlain(bits, bytes, bitCount, before, out);
}
bool haveShortVectors() {
    return false;
}
void runsShort(FreeRun* out, const std::uint16_t* edges, std::size_t pairs, std::uint32_t origin,
               std::int32_t high) {
    runsPlain(out, edges, pairs, origin, high);
}
void runsWide(FreeRun* out, const std::uint16_t* edges, std::size_t pairs, std::uint32_t origin,
              std::int32_t high) {
    runsPlain(out, edges, pairs, origin, high);
}
void makeRuns(FreeRun* out, const std::uint16_t* edges, std::size_t pairs, std::uint32_t origin,
              std::int32_t high) {
    runsPlain(out, edges, pairs, origin, high);
}
std::size_t findEdges(const std::uint8_t* bits, std::size_t bytes, std::size_t bitCount, std::uint64_t before,
                      std::uint16_t* out) {
    return edgesPlain(bits, bytes, bitCount, before, out);
}

#endif

}  // namespace tw::engine::bits
