// The names of a volume's tree for lookups: one flat open-addressing table of (hash, item) pairs,
// built once when the volume opens. The table keeps no names: a hash only narrows the search, and
// the caller's test tells whether an item stored under it is the one looked for, so unequal
// names of one hash are told apart there. Where several items pass that test (one name listed
// twice in a directory), the first one added is found.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tw::platform::ntfs {

class NameTable {
  public:
    // Room for count items without growing.
    void reserve(std::size_t count) {
        std::size_t capacity = 16;
        while (capacity < count * 2) capacity *= 2;
        if (capacity > slots_.size()) rebuild(capacity);
    }

    // item is never 0 (0 marks an empty slot).
    void add(std::uint64_t hash, std::uint64_t item) {
        if ((count_ + 1) * 2 > slots_.size()) rebuild(slots_.empty() ? 16 : slots_.size() * 2);
        place(Slot{hash, item});
        ++count_;
    }

    // The smallest item added under hash for which matches(item) holds; 0 when none does.
    template <class Matches>
    std::uint64_t find(std::uint64_t hash, Matches&& matches) const {
        if (slots_.empty()) return 0;
        const std::size_t mask = slots_.size() - 1;
        std::uint64_t found = 0;
        // Items of one hash may lie in any order along the probe run (growing moves them), so the
        // whole run is looked at and the earliest match kept.
        for (std::size_t i = static_cast<std::size_t>(hash) & mask; slots_[i].item != 0; i = (i + 1) & mask) {
            const Slot& s = slots_[i];
            if (s.hash == hash && (found == 0 || s.item < found) && matches(s.item)) found = s.item;
        }
        return found;
    }

    std::size_t size() const { return count_; }

  private:
    struct Slot {
        std::uint64_t hash = 0;
        std::uint64_t item = 0;
    };

    void place(const Slot& slot) {
        const std::size_t mask = slots_.size() - 1;
        std::size_t i = static_cast<std::size_t>(slot.hash) & mask;
        while (slots_[i].item != 0) i = (i + 1) & mask;
        slots_[i] = slot;
    }

    void rebuild(std::size_t capacity) {
        std::vector<Slot> old(capacity);
        old.swap(slots_);
        for (const Slot& s : old)
            if (s.item != 0) place(s);
    }

    std::vector<Slot> slots_;  // a power of two long, at most half full
    std::size_t count_ = 0;
};

}  // namespace tw::platform::ntfs
