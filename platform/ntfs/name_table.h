// The names of a volume's tree for lookups: flat open-addressing tables of (hash, item) pairs in
// one array, a small table for each directory (the region of it its entries hash into), made
// when the directory is listed and the number of its entries is known. The tables keep no names
// and only part of each hash: a hash only narrows the search, and the caller's test tells whether
// an item stored under it is the one looked for, so unequal names of one hash are told apart
// there. Where several items pass
// that test (one name listed twice in a directory), the smallest is found: items are numbered as
// they are added, so that is the first one added.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tw::platform::ntfs {

class NameTable {
  public:
    // One directory's table: items base + 0 .. base + count - 1 hash into its slots.
    struct Region {
        std::size_t first = 0;  // its first slot
        std::size_t mask = 0;   // its slot count less one; no slots at all when count is 0
        std::uint64_t base = 0;
        std::size_t count = 0;
    };

    // A table for count items numbered from base (count below 2^32; at most half of its slots
    // are used).
    Region addRegion(std::uint64_t base, std::size_t count) {
        Region r;
        r.base = base;
        r.count = count;
        if (count == 0) return r;
        std::size_t slots = 4;
        while (slots < count * 2) slots *= 2;
        r.first = slots_.size();
        r.mask = slots - 1;
        slots_.resize(slots_.size() + slots);
        return r;
    }

    // item lies in [base, base + count) of the region, each added once.
    void add(const Region& r, std::uint64_t hash, std::uint64_t item) {
        std::size_t i = static_cast<std::size_t>(hash) & r.mask;
        while (slots_[r.first + i].index != 0) i = (i + 1) & r.mask;
        slots_[r.first + i] = Slot{static_cast<std::uint32_t>(hash >> 32), static_cast<std::uint32_t>(item - r.base + 1)};
    }

    // The smallest item of the region added under hash (or a hash that agrees with it in the
    // part kept) for which matches(item) holds; 0 when none does.
    template <class Matches>
    std::uint64_t find(const Region& r, std::uint64_t hash, Matches&& matches) const {
        if (r.count == 0) return 0;
        const auto high = static_cast<std::uint32_t>(hash >> 32);
        std::uint32_t found = 0;
        // Items of one hash lie along its probe run in the order they were added, but a match
        // is looked for over the whole run all the same.
        for (std::size_t i = static_cast<std::size_t>(hash) & r.mask;; i = (i + 1) & r.mask) {
            const Slot& s = slots_[r.first + i];
            if (s.index == 0) break;
            if (s.high == high && (found == 0 || s.index < found) && matches(r.base + s.index - 1)) found = s.index;
        }
        return found == 0 ? 0 : r.base + found - 1;
    }

  private:
    struct Slot {
        std::uint32_t high = 0;   // the hash's upper half (its lower bits chose the slot)
        std::uint32_t index = 0;  // item - base + 1; 0 for an empty slot
    };
    std::vector<Slot> slots_;
};

}  // namespace tw::platform::ntfs
