// The kernels of the free-run scan: the edge search (where a cluster differs from the one before
// it), in a plain form that runs everywhere and in forms for processors with bit instructions or
// vectors, chosen at run time, and the run makers that turn edge pairs into records. Kept apart
// so that every form can be held against a plain bit walk in tests.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/volume_state.h"
#include "platform/records.h"

namespace tw::engine::bits {

// Slots past the largest count that the edge search may write to (and then leave out of it).
inline constexpr std::size_t kEdgeSlack = 32;

// Word i of a bitmap of `bytes` bytes, least significant bit first; a partial last word reads its
// missing bytes as zero, so nothing past the buffer is touched.
inline std::uint64_t bitmapWord(const std::uint8_t* bits, std::size_t bytes, std::size_t i) {
    const std::size_t at = i * 8;
    if (at + 8 <= bytes) return platform::getLe64(bits + at);
    std::uint64_t w = 0;
    for (std::size_t b = at; b < bytes; ++b) w |= static_cast<std::uint64_t>(bits[b]) << (8 * (b - at));
    return w;
}

// Index of the lowest set bit; what a zero word gives is left open: the callers write that value
// only into a slot that their count then leaves out. With kBitInstructions the trailing-zero
// instruction is used as it stands (it gives 64 for zero); the plain form sets the top bit so
// that the older bit-scan instruction never sees zero, a case it leaves undefined.
template <bool kBitInstructions>
[[gnu::always_inline]] inline unsigned lowestBit(std::uint64_t x) {
#if defined(__GNUC__) && defined(__x86_64__)
    if constexpr (kBitInstructions) {
        std::uint64_t r;
        asm("tzcnt %1, %0" : "=r"(r) : "r"(x) : "cc");
        return static_cast<unsigned>(r);
    }
#endif
    return static_cast<unsigned>(std::countr_zero(x | (std::uint64_t{1} << 63)));
}

// Writes the positions of the set bits of t, each plus base, from out on; returns the slot after
// the last one. The first slots are written whatever t holds, so the common words (none, one, two
// changes, and with the bit instructions three) take no branch on the data; the branch to the
// loop for the rest is rarely taken. With the bit instructions the count is the processor's
// popcount, which keeps the output pointer off the chain of bit clears; without them it is built
// from the tests already made, as a popcount of shifts and masks costs more than the whole word.
template <bool kBitInstructions>
[[gnu::always_inline]] inline std::uint16_t* emitBits(std::uint64_t t, std::uint32_t base,
                                                      std::uint16_t* out) {
    if constexpr (kBitInstructions) {
#if defined(__GNUC__)
        const unsigned n = static_cast<unsigned>(__builtin_popcountll(t));
#else
        const unsigned n = static_cast<unsigned>(std::popcount(t));
#endif
        out[0] = static_cast<std::uint16_t>(base + lowestBit<true>(t));
        t &= t - 1;
        out[1] = static_cast<std::uint16_t>(base + lowestBit<true>(t));
        t &= t - 1;
        out[2] = static_cast<std::uint16_t>(base + lowestBit<true>(t));
        t &= t - 1;
        if (t != 0) [[unlikely]] {
            std::uint16_t* o = out + 3;
            do {
                *o++ = static_cast<std::uint16_t>(base + lowestBit<true>(t));
                t &= t - 1;
            } while (t != 0);
        }
        return out + n;
    } else {
        std::uint16_t* o = out;
        const std::uint64_t t1 = t & (t - 1);
        std::uint64_t t2 = t1 & (t1 - 1);
        o[0] = static_cast<std::uint16_t>(base + lowestBit<false>(t));
        o[1] = static_cast<std::uint16_t>(base + lowestBit<false>(t1));
        o += static_cast<unsigned>(t != 0) + static_cast<unsigned>(t1 != 0);
        while (t2 != 0) [[unlikely]] {
                *o++ = static_cast<std::uint16_t>(base + lowestBit<false>(t2));
                t2 &= t2 - 1;
            }
        return o;
    }
}

// Writes the positions (first * 64 .. bitCount - 1) where a bit differs from the one before it,
// in ascending order; before is the bit ahead of word `first`. Returns their number. out needs
// kEdgeSlack slots past the largest count (bitCount at most).
template <bool kBitInstructions>
[[gnu::always_inline]] inline std::size_t edgesFrom(const std::uint8_t* bits, std::size_t bytes,
                                                    std::size_t bitCount, std::uint64_t before,
                                                    std::uint16_t* out, std::size_t first) {
    std::uint16_t* o = out;
    const std::size_t whole = std::min(bitCount / 64, bytes / 8);
    std::uint32_t base = static_cast<std::uint32_t>(first * 64);
    // Two words a step: the second one's carry comes from the first without a trip through memory.
    std::size_t i = first;
    for (; i + 2 <= whole; i += 2, base += 128) {
        const std::uint64_t a = platform::getLe64(bits + i * 8);
        const std::uint64_t b = platform::getLe64(bits + i * 8 + 8);
        const std::uint64_t ta = a ^ ((a << 1) | before);
        const std::uint64_t tb = b ^ ((b << 1) | (a >> 63));
        before = b >> 63;
        o = emitBits<kBitInstructions>(ta, base, o);
        o = emitBits<kBitInstructions>(tb, base + 64, o);
    }
    for (; i < whole; ++i, base += 64) {
        const std::uint64_t a = platform::getLe64(bits + i * 8);
        o = emitBits<kBitInstructions>(a ^ ((a << 1) | before), base, o);
        before = a >> 63;
    }
    if (std::max(whole, first) * 64 < bitCount) {
        const std::size_t last = std::max(whole, first);
        const std::uint64_t a = bitmapWord(bits, bytes, last);
        std::uint64_t t = a ^ ((a << 1) | before);
        const std::size_t valid = bitCount - last * 64;
        if (valid < 64) t &= (std::uint64_t{1} << valid) - 1;
        o = emitBits<kBitInstructions>(t, static_cast<std::uint32_t>(last * 64), o);
    }
    return static_cast<std::size_t>(o - out);
}

// The same from bit 0; before is the bit ahead of bit 0.
template <bool kBitInstructions>
[[gnu::always_inline]] inline std::size_t edgesOf(const std::uint8_t* bits, std::size_t bytes,
                                                  std::size_t bitCount, std::uint64_t before,
                                                  std::uint16_t* out) {
    return edgesFrom<kBitInstructions>(bits, bytes, bitCount, before, out, 0);
}

// The forms of the edge search, each with the contract of edgesOf; the scan takes the fastest
// that the processor runs. The plain one runs everywhere; the others only where
// haveBitInstructions(), haveShortVectors() (256 bits) or haveWideVectors() (512 bits, with the
// 16-bit, compress, vector popcount and leading-zero count instructions) says so, and give the
// plain one's output.
std::size_t edgesPlain(const std::uint8_t* bits, std::size_t bytes, std::size_t bitCount,
                       std::uint64_t before, std::uint16_t* out);
std::size_t edgesWithBitInstructions(const std::uint8_t* bits, std::size_t bytes, std::size_t bitCount,
                                     std::uint64_t before, std::uint16_t* out);
std::size_t edgesShort(const std::uint8_t* bits, std::size_t bytes, std::size_t bitCount, std::uint64_t before,
                       std::uint16_t* out);
bool haveShortVectors();
std::size_t edgesWide(const std::uint8_t* bits, std::size_t bytes, std::size_t bitCount, std::uint64_t before,
                      std::uint16_t* out);
// The same without passing over steps that have no change: faster on a bitmap of short runs.
std::size_t edgesWideDense(const std::uint8_t* bits, std::size_t bytes, std::size_t bitCount,
                           std::uint64_t before, std::uint16_t* out);
bool haveBitInstructions();
bool haveWideVectors();
std::size_t findEdges(const std::uint8_t* bits, std::size_t bytes, std::size_t bitCount, std::uint64_t before,
                      std::uint16_t* out);

// The run records of `pairs` edge pairs (start, end) from edges on, {origin + start, high,
// end - start}, written one after the other from out on; the forms as for the edge search, the
// vector ones making eight records (wide) or four (short) a step.
void runsPlain(FreeRun* out, const std::uint16_t* edges, std::size_t pairs, std::uint32_t origin,
               std::int32_t high);
void runsShort(FreeRun* out, const std::uint16_t* edges, std::size_t pairs, std::uint32_t origin,
               std::int32_t high);
void runsWide(FreeRun* out, const std::uint16_t* edges, std::size_t pairs, std::uint32_t origin,
              std::int32_t high);
void makeRuns(FreeRun* out, const std::uint16_t* edges, std::size_t pairs, std::uint32_t origin,
              std::int32_t high);

// Appends the records of `pairs` edge pairs from edges on to list: its slots are grown unwritten
// and then written once.
inline void appendRuns(FreeRunList& list, const std::uint16_t* edges, std::size_t pairs, std::uint32_t origin,
                       std::int32_t high) {
    const std::size_t at = list.size();
    growUnwritten(list, pairs);
    makeRuns(list.data() + at, edges, pairs, origin, high);
}

}  // namespace tw::engine::bits
