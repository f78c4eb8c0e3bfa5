#include "platform/bitmap_words.h"

#include <gtest/gtest.h>

#include <random>

namespace tw::platform {
namespace {

// Every start (aligned to 8 or not, before 0, across word ends) and count gives the bits one by one.
TEST(BitmapWords, BytesMatchTheBitsOneByOne) {
    std::mt19937_64 rng(7);
    for (std::int64_t total : {1, 7, 64, 65, 130, 1000, 1025}) {
        std::vector<std::uint64_t> words(static_cast<std::size_t>((total + 63) / 64));
        for (auto& w : words) w = rng();
        auto bit = [&](std::int64_t c) {
            return c >= 0 && c < total && ((words[static_cast<std::size_t>(c / 64)] >> (c % 64)) & 1u);
        };
        for (std::int64_t start = -9; start < total + 9; ++start) {
            for (std::int64_t count : {1, 5, 8, 13, 64, 71, 200, 1100}) {
                std::vector<std::uint8_t> out(static_cast<std::size_t>((count + 7) / 8), 0xAA);
                copyBitmapBytes(words, total, start, count, out.data());
                for (std::int64_t i = 0; i < static_cast<std::int64_t>(out.size()) * 8; ++i) {
                    // A byte that begins before cluster 0 reads as zero as a whole.
                    const bool expected = i < count && start + 8 * (i / 8) >= 0 && bit(start + i);
                    ASSERT_EQ(((out[static_cast<std::size_t>(i / 8)] >> (i % 8)) & 1u) != 0, expected)
                        << "total " << total << " start " << start << " count " << count << " bit " << i;
                }
            }
        }
    }
}

}  // namespace
}  // namespace tw::platform
