#include "analysis/sort.h"

#include <utility>

#include "analysis/workbench.h"

namespace tw::analysis {

void SwapRows(engine::FragmentedRows& list, std::int32_t a, std::int32_t b) {
    std::swap(list.path[static_cast<std::size_t>(a)], list.path[static_cast<std::size_t>(b)]);
    std::swap(list.count[static_cast<std::size_t>(a)], list.count[static_cast<std::size_t>(b)]);
}

void Quicksort(engine::FragmentedRows& list, std::int32_t min, std::int32_t max, std::mt19937& random,
               const std::function<void()>& yield) {
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    std::vector<std::string>& key = list.count;
    // Rows equal to the pivot are gathered in the middle and never looked at again, so a list
    // of equal counts is one pass; the smaller outer part is sorted by recursion and the larger
    // by the loop, so the depth stays below log2 of the row count.
    while (true) {
        if (yield) yield();
        if (min >= max) return;
        std::int32_t i =
            static_cast<std::int32_t>((static_cast<double>(max) - min + 1) * uniform(random) + min);
        if (i > max) i = max;  // the product can round up to max + 1
        const std::string med = key[static_cast<std::size_t>(i)];

        // [min, lt) below med, [lt, k) equal, (gt, max] above; [k, gt] not yet seen.
        std::int32_t lt = min, k = min, gt = max;
        while (k <= gt) {
            const std::string& v = key[static_cast<std::size_t>(k)];
            if (v < med) {
                SwapRows(list, lt++, k++);
            } else if (med < v) {
                SwapRows(list, k, gt--);
            } else {
                ++k;
            }
        }
        if (lt - min < max - gt) {
            Quicksort(list, min, lt - 1, random, yield);
            min = gt + 1;
        } else {
            Quicksort(list, gt + 1, max, random, yield);
            max = lt - 1;
        }
    }
}

void Quicksort(Workbench& wb, engine::FragmentedRows& list, std::int32_t min, std::int32_t max) {
    Quicksort(list, min, max, wb.random, [&wb] { wb.yield(); });
}

}  // namespace tw::analysis
