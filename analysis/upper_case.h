// Upper-case folding of UTF-8 text for the comparisons that ignore case (the exclusion patterns).
// The mapping is a fixed table, independent of the process locale, so a pattern excludes the same
// files on every system: ASCII, Latin-1 Supplement, Latin Extended-A, Greek and Cyrillic letters
// are mapped to their simple upper-case forms; every other code point stays as it is.
#pragma once

#include <cstdint>
#include <string>

namespace tw::analysis {

// The simple upper-case form of one code point (the code point itself when it has none here).
std::uint32_t upperCodePoint(std::uint32_t c);

// The text with every letter folded. Bytes that are not well-formed UTF-8 are kept unchanged, one
// by one, so no input is lost or rejected.
std::string upperUtf8(const std::string& text);

}  // namespace tw::analysis
