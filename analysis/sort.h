// The sort of the FragmentedList by its count text.
#pragma once

#include <cstdint>
#include <functional>
#include <random>

#include "engine/volume_state.h"

namespace tw::analysis {

struct Workbench;

// Exchanges rows a and b in both columns.
void SwapRows(engine::FragmentedRows& list, std::int32_t a, std::int32_t b);

// Randomised quicksort of rows min..max, ascending by count text (code unit by code unit), the
// path column moving along. Yields once per partition. The recursion goes into the smaller part
// and loops on the larger, so its depth stays logarithmic even when most keys are equal.
void Quicksort(engine::FragmentedRows& list, std::int32_t min, std::int32_t max, std::mt19937& random,
               const std::function<void()>& yield);
// The same with the Workbench's generator and toolkit yield.
void Quicksort(Workbench& wb, engine::FragmentedRows& list, std::int32_t min, std::int32_t max);

}  // namespace tw::analysis
