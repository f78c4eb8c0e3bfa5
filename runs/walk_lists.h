// How the runs read the lists they walk.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tw::runs {

// Elements a run walks in a candidate list: 0 .. last index - 1, since the element at the last
// index is always an empty one. A list that was never filled (released and not grown, as the
// prefetch list is when the prefetch folder lies on another drive) has no last index and is
// walked and counted as empty.
inline std::int32_t walkCount(const std::vector<std::string>& list) {
    return list.empty() ? 0 : static_cast<std::int32_t>(list.size() - 1);
}

// The element at i, or an empty text when the list has become shorter since the walk began.
inline std::string elementAt(const std::vector<std::string>& list, std::int32_t i) {
    return i >= 0 && static_cast<std::size_t>(i) < list.size() ? list[static_cast<std::size_t>(i)]
                                                               : std::string();
}

}  // namespace tw::runs
