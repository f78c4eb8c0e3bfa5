// The command line as Windows hands it over: one text, the program's path first. The program
// options are read from its words (split as the system's own splitter does), but the job line is
// the rest of the text exactly as it stands: its blanks, quotes and empty words are the job's.
#pragma once

#include <cstddef>
#include <string>

namespace tw::platform::win32 {

// The text after the program path and after the first `skipWords` argument words, with the
// blanks and tabs that lead it removed. The program path ends at its closing quote when it starts
// with one (the next word may follow at once), else at the first blank or tab; an argument word ends at a blank or tab outside
// quotes, where 2n backslashes before a quote are n backslashes and the quote opens or closes,
// and 2n+1 make it a quote of the word.
std::u16string commandLineTail(const std::u16string& line, std::size_t skipWords);

}  // namespace tw::platform::win32
