#include "engine/bit_scan.h"

#include <cstring>

namespace tw::engine::bits {

std::size_t edgesPlain(const std::uint8_t* bits, std::size_t bytes, std::size_t bitCount,
                       std::uint64_t before, std::uint16_t* out) {
    return edgesOf<false>(bits, bytes, bitCount, before, out);
}

void runsPlain(const std::uint16_t* edges, std::size_t pairs, std::uint32_t origin, std::int32_t high,
               std::uint8_t* out) {
    for (std::size_t r = 0; r < pairs; ++r, edges += 2, out += 12) {
        const std::int32_t record[3] = {static_cast<std::int32_t>(origin + edges[0]), high,
                                        static_cast<std::int32_t>(edges[1] - edges[0])};
        std::memcpy(out, record, sizeof record);
    }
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

// Eight runs a step: sixteen edges widened to dwords, the lengths taken beside the starts, and
// the three fields laid out by two permutes into 96 bytes.
TW_WIDE_TARGET void runsWide(const std::uint16_t* edges, std::size_t pairs, std::uint32_t origin,
                             std::int32_t high, std::uint8_t* out) {
    // Dword i of the output: below 16 from the starts (dword 2r: start of run r), from 16 on from
    // the lengths (dword 2r: length of run r, dword 2r + 1: the high half).
    const D16 first = {0, 17, 16, 2, 19, 18, 4, 21, 20, 6, 23, 22, 8, 25, 24, 10};
    const D16 second = {27, 26, 12, 29, 28, 14, 31, 30, 0, 0, 0, 0, 0, 0, 0, 0};
    const D16 lengthLanes = {-1, 0, -1, 0, -1, 0, -1, 0, -1, 0, -1, 0, -1, 0, -1, 0};
    const D16 highLanes = (D16{} + high) & ~lengthLanes;
    const D16 shift = D16{} + static_cast<std::int32_t>(origin);
    std::size_t r = 0;
    for (; r + 8 <= pairs; r += 8) {
        UW16 e;
        std::memcpy(&e, edges + 2 * r, sizeof e);
        const D16 wide = __builtin_convertvector(e, D16);
        const D16 ends = (D16)((U8)wide >> 32);
        const D16 lengths = ((ends - wide) & lengthLanes) | highLanes;
        const D16 starts = wide + shift;
        const D16 a = __builtin_ia32_vpermt2vard512_mask(first, starts, lengths, 0xFFFF);
        const D16 b = __builtin_ia32_vpermt2vard512_mask(second, starts, lengths, 0xFFFF);
        std::memcpy(out + 12 * r, &a, 64);
        std::memcpy(out + 12 * r + 64, &b, 32);
    }
    runsPlain(edges + 2 * r, pairs - r, origin, high, out + 12 * r);
}

void writeRuns(const std::uint16_t* edges, std::size_t pairs, std::uint32_t origin, std::int32_t high,
               std::uint8_t* out) {
    if (haveWideVectors()) return runsWide(edges, pairs, origin, high, out);
    runsPlain(edges, pairs, origin, high, out);
}

std::size_t findEdges(const std::uint8_t* bits, std::size_t bytes, std::size_t bitCount, std::uint64_t before,
                      std::uint16_t* out) {
    if (haveWideVectors()) return edgesWide(bits, bytes, bitCount, before, out);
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
std::size_t findEdges(const std::uint8_t* bits, std::size_t bytes, std::size_t bitCount, std::uint64_t before,
                      std::uint16_t* out) {
    return edgesPlain(bits, bytes, bitCount, before, out);
}
void runsWide(const std::uint16_t* edges, std::size_t pairs, std::uint32_t origin, std::int32_t high,
              std::uint8_t* out) {
    runsPlain(edges, pairs, origin, high, out);
}
void writeRuns(const std::uint16_t* edges, std::size_t pairs, std::uint32_t origin, std::int32_t high,
               std::uint8_t* out) {
    runsPlain(edges, pairs, origin, high, out);
}

#endif

}  // namespace tw::engine::bits
