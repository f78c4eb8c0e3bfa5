// Allocation bitmaps kept as 64-bit words (bit i of word i / 64 is cluster i, set = in use), read
// out in the byte form of the volume-bitmap call.
#pragma once

#include <algorithm>
#include <bit>
#include <cstring>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tw::platform {

// Writes (count + 7) / 8 bytes for the clusters from startLcn on, least significant bit first.
// Clusters before 0, past total or past count read as zero. From a start at or after cluster 0
// the bytes go out eight at a time, one word (or two halves) each.
inline void copyBitmapBytes(const std::vector<std::uint64_t>& words, std::int64_t total,
                            std::int64_t startLcn, std::int64_t count, std::uint8_t* out) {
    if (count <= 0 || out == nullptr) return;
    const std::int64_t bytes = (count + 7) / 8;
    const std::int64_t limit = std::min<std::int64_t>(total, static_cast<std::int64_t>(words.size()) * 64);
    if (startLcn >= 0) {
        const int shift = static_cast<int>(startLcn % 64);
        std::size_t w = static_cast<std::size_t>(startLcn / 64);
        for (std::int64_t j = 0; j < bytes; j += 8, ++w) {
            const std::int64_t c = startLcn + 8 * j;
            // The bits of this chunk that lie inside the volume and the count.
            const std::int64_t valid = std::min<std::int64_t>({64, limit - c, count - 8 * j});
            std::uint64_t v = 0;
            if (valid > 0) {
                v = words[w] >> shift;
                if (shift != 0 && w + 1 < words.size()) v |= words[w + 1] << (64 - shift);
                if (valid < 64) v &= (std::uint64_t{1} << valid) - 1;
            }
            const std::int64_t n = std::min<std::int64_t>(8, bytes - j);
            if (n == 8 && std::endian::native == std::endian::little) {
                std::memcpy(out + j, &v, 8);
                continue;
            }
            for (std::int64_t b = 0; b < n; ++b) out[j + b] = static_cast<std::uint8_t>(v >> (8 * b));
        }
        return;
    }
    for (std::int64_t j = 0; j < bytes; ++j) {
        const std::int64_t c = startLcn + 8 * j;
        std::uint8_t b = 0;
        const auto w = static_cast<std::size_t>(c / 64);
        if (c >= 0 && c < total && w < words.size()) {
            const int shift = static_cast<int>(c % 64);
            std::uint64_t v = words[w] >> shift;
            if (shift > 56 && w + 1 < words.size()) v |= words[w + 1] << (64 - shift);
            b = static_cast<std::uint8_t>(v);
            const std::int64_t valid = std::min<std::int64_t>({8, total - c, count - 8 * j});
            if (valid < 8) b &= static_cast<std::uint8_t>((1u << valid) - 1);
        }
        out[j] = b;
    }
}

}  // namespace tw::platform
