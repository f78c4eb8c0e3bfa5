/*
 * Checks that analysis::Quicksort orders FragmentedRows by the text of the count column while each
 * path stays beside its count. The two columns are parallel vectors, so a swap that touched only
 * one would still look sorted; the helpers therefore compare path and count pairs from before and
 * after. Small tables pin down the order, a partial range and the yield callback, and large inputs
 * press on recursion depth and running time.
 */
#include "analysis/sort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

namespace tw::testing {
namespace {

// Paths are numbered by starting position, which makes them unique and lets a test tell rows with
// equal counts apart. An empty count gets an empty path, forming the empty row that a sort must
// bring to the front.
engine::FragmentedRows rowsOf(const std::vector<std::string>& counts) {
    engine::FragmentedRows rows;
    for (std::size_t i = 0; i < counts.size(); ++i) {
        rows.count.push_back(counts[i]);
        rows.path.push_back(counts[i].empty() ? "" : "C:\\f" + std::to_string(i));
    }
    return rows;
}

// Sorted by count text, and every path still beside the count it came with.
void expectSortedWithPaths(const engine::FragmentedRows& before, const engine::FragmentedRows& after) {
    ASSERT_EQ(after.path.size(), before.path.size());
    ASSERT_EQ(after.count.size(), before.count.size());
    EXPECT_TRUE(std::is_sorted(after.count.begin(), after.count.end()));
    // Keyed by path, the maps compare equal whatever order the sort left the rows in, so only a
    // changed pairing, a lost row or a doubled one makes them differ.
    std::multimap<std::string, std::string> want, got;
    for (std::size_t i = 0; i < before.size(); ++i) want.emplace(before.path[i], before.count[i]);
    for (std::size_t i = 0; i < after.size(); ++i) got.emplace(after.path[i], after.count[i]);
    EXPECT_TRUE(want == got) << "a path lost its count";
}

// The seed is fixed so that a failure repeats with the same random choices. Quicksort takes an
// inclusive upper bound, hence size() - 1, and the callback counts how often the sort yields.
void sortAll(engine::FragmentedRows& rows, std::int64_t* yields = nullptr) {
    std::mt19937 random(42);
    std::int64_t n = 0;
    analysis::Quicksort(rows, 0, static_cast<std::int32_t>(rows.size()) - 1, random, [&n] { ++n; });
    if (yields) *yields = n;
}

TEST(Quicksort, OrdersByCountTextWithTheEmptyRowFirst) {
    struct Case {
        const char* name;
        std::vector<std::string> counts;
        std::vector<std::string> sorted;
    };
    // Counts are compared as strings: " 10" comes before " 123" because '0' < '2', and both come
    // before " 9" because '1' < '9'. The empty string precedes them all.
    const Case cases[] = {
        {"text order, not number order", {" 9", " 123", " 10", ""}, {"", " 10", " 123", " 9"}},
        {"only the empty row", {""}, {""}},
        {"two rows reversed", {" 3", " 2"}, {" 2", " 3"}},
        {"duplicates", {" 2", " 5", "", " 2", " 5", " 2"}, {"", " 2", " 2", " 2", " 5", " 5"}},
        {"sorted already", {"", " 2", " 3", " 4"}, {"", " 2", " 3", " 4"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        engine::FragmentedRows rows = rowsOf(c.counts);
        const engine::FragmentedRows before = rows;
        std::int64_t yields = 0;
        sortAll(rows, &yields);
        EXPECT_EQ(rows.count, c.sorted);
        expectSortedWithPaths(before, rows);
        EXPECT_GE(yields, 1);
    }
}

TEST(Quicksort, SortsAPartOnly) {
    engine::FragmentedRows rows = rowsOf({" 9", " 8", " 7", " 6", " 5"});
    std::mt19937 random(1);
    // Both bounds are inclusive: rows 1 to 3 become " 6", " 7", " 8", while " 9" and " 5" stay put
    // although they are out of order. A null yield callback must be accepted.
    analysis::Quicksort(rows, 1, 3, random, nullptr);
    EXPECT_EQ(rows.count, (std::vector<std::string>{" 9", " 6", " 7", " 8", " 5"}));
}

// Inputs that defeat a plain quicksort: a million rows of one count (a volume of files in two
// extents each) and long sorted runs. The sort must finish without deep recursion.
TEST(Quicksort, LargeAdversarialInputs) {
    struct Case {
        const char* name;
        std::size_t rows;
        std::function<std::string(std::size_t)> count;
    };
    // Zero padding to seven digits makes text order agree with number order, for example 42 gives
    // " 0000042". A number of more than seven digits would wrap the unsigned subtraction; the
    // largest used here is 200000.
    const auto number = [](std::size_t i) {
        std::string s = std::to_string(i);
        return " " + std::string(7 - s.size(), '0') + s;
    };
    const Case cases[] = {
        {"a million equal keys", 1000000, [](std::size_t) { return std::string(" 2"); }},
        {"sorted", 200000, number},
        {"reverse sorted", 200000, [&](std::size_t i) { return number(200000 - i); }},
        {"few distinct keys", 300000, [](std::size_t i) { return " " + std::to_string(i % 3 + 2); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        engine::FragmentedRows rows;
        rows.count.reserve(c.rows + 1);
        rows.path.reserve(c.rows + 1);
        for (std::size_t i = 0; i < c.rows; ++i) {
            rows.count.push_back(c.count(i));
            rows.path.push_back(std::to_string(i));
        }
        // The empty row starts at the far end, so the sort has to carry it across the whole range
        // to the front.
        rows.count.emplace_back();
        rows.path.emplace_back();
        std::vector<std::string> expected = rows.count;
        std::sort(expected.begin(), expected.end());
        sortAll(rows);
        ASSERT_EQ(rows.count, expected);
        EXPECT_EQ(rows.path.front(), "");
        // Paths travel with their counts: each path i still carries the count made for i.
        for (std::size_t k = 1; k < rows.size(); k += 997)
            ASSERT_EQ(rows.count[k], c.count(std::stoul(rows.path[k]))) << k;
    }
}

TEST(SwapRows, ExchangesBothColumns) {
    engine::FragmentedRows rows = rowsOf({" 2", " 3"});
    analysis::SwapRows(rows, 0, 1);
    EXPECT_EQ(rows.count, (std::vector<std::string>{" 3", " 2"}));
    EXPECT_EQ(rows.path, (std::vector<std::string>{"C:\\f1", "C:\\f0"}));
}

}  // namespace
}  // namespace tw::testing
