// The word-at-a-time kernels of the free-run scan, kept apart so that both forms of the edge
// search can be held against each other in tests.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>

#include "platform/records.h"

namespace tw::engine::bits {

// Word i of a bitmap of `bytes` bytes, least significant bit first; a partial last word reads its
// missing bytes as zero, so nothing past the buffer is touched.
inline std::uint64_t bitmapWord(const std::uint8_t* bits, std::size_t bytes, std::size_t i) {
    const std::size_t at = i * 8;
    if (at + 8 <= bytes) return platform::getLe64(bits + at);
    std::uint64_t w = 0;
    for (std::size_t b = at; b < bytes; ++b) w |= static_cast<std::uint64_t>(bits[b]) << (8 * (b - at));
    return w;
}

// Set bits of a word without a library call: the build targets processors without a popcount
// instruction, where std::popcount becomes a function call.
inline unsigned countBits(std::uint64_t x) {
    x -= (x >> 1) & 0x5555555555555555ull;
    x = (x & 0x3333333333333333ull) + ((x >> 2) & 0x3333333333333333ull);
    x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0Full;
    return static_cast<unsigned>((x * 0x0101010101010101ull) >> 56);
}

// Writes the positions (0 .. bitCount - 1) where a bit differs from the one before it; before is
// the bit ahead of bit 0. Two positions are written for every word whether it has them or not
// and the output moves on by the true count, so the loop does not branch on the data; out needs
// 64 slots of slack past the largest count.
template <bool kBitInstructions>
[[gnu::always_inline]] inline std::size_t edgesOf(const std::uint8_t* bits, std::size_t bytes,
                                                  std::size_t bitCount, std::uint64_t before,
                                                  std::uint16_t* out) {
    std::size_t count = 0;
    auto word = [&](std::uint64_t used, std::size_t index, unsigned valid) {
        std::uint64_t t = used ^ ((used << 1) | before);
        before = used >> 63;
        if (valid < 64) t &= (std::uint64_t{1} << valid) - 1;
        unsigned n;
#if defined(__GNUC__)
        if constexpr (kBitInstructions)
            n = static_cast<unsigned>(__builtin_popcountll(t));
        else
#endif
            n = countBits(t);
        const std::uint16_t base = static_cast<std::uint16_t>(index * 64);
        std::uint16_t* o = out + count;
        o[0] = static_cast<std::uint16_t>(base + std::countr_zero(t));
        t &= t - 1;
        o[1] = static_cast<std::uint16_t>(base + std::countr_zero(t));
        t &= t - 1;
        for (unsigned j = 2; j < n; ++j) {
            o[j] = static_cast<std::uint16_t>(base + std::countr_zero(t));
            t &= t - 1;
        }
        count += n;
    };
    const std::size_t whole = std::min(bitCount / 64, bytes / 8);
    for (std::size_t i = 0; i < whole; ++i) word(platform::getLe64(bits + i * 8), i, 64);
    if (whole * 64 < bitCount)
        word(bitmapWord(bits, bytes, whole), whole, static_cast<unsigned>(bitCount - whole * 64));
    return count;
}

}  // namespace tw::engine::bits
