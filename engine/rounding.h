// Every conversion of a floating-point value to an integer rounds to the nearest integer, halves
// to even; this is the one place that does it.
#pragma once

#include <cmath>
#include <cstdint>

namespace tw {

// Under the default rounding mode nearbyint rounds halves to even (2.5 -> 2, 3.5 -> 4).
inline std::int64_t roundHalfEven(double v) {
    return static_cast<std::int64_t>(std::nearbyint(v));
}
inline std::int32_t roundHalfEven32(double v) {
    return static_cast<std::int32_t>(std::nearbyint(v));
}

}  // namespace tw
