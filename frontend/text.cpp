/*
 * Folds case and strips blanks on copies, so the caller's string stays as it was.
 */
#include "frontend/text.h"

#include <algorithm>
#include <cctype>

namespace tw::frontend {

std::string lowerCase(std::string s) {
    // The unsigned char parameter keeps bytes from 0x80 up from reaching tolower as negative
    // values, which is undefined.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

std::string upperCase(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
    return s;
}

std::string TrimBlanks(const std::string& text) {
    const auto first = text.find_first_not_of(' ');
    // Text of blanks only has no first character to keep and gives an empty string.
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(' ');
    return text.substr(first, last - first + 1);
}

std::string trimTrailingBlanks(std::string s) {
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

}  // namespace tw::frontend
