// Small text helpers of the front end: case folding of ASCII letters (options, drive roots and
// folder keys are ASCII) and the blank trimming the job texts use.
#pragma once

#include <string>

namespace tw::frontend {

std::string lowerCase(std::string s);
std::string upperCase(std::string s);

// Removes leading and trailing blanks (only the blank character, as the job texts use it).
std::string TrimBlanks(const std::string& text);
// Removes trailing blanks only.
std::string trimTrailingBlanks(std::string s);

}  // namespace tw::frontend
