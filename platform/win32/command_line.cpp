#include "platform/win32/command_line.h"

namespace tw::platform::win32 {
namespace {

bool blank(char16_t c) {
    return c == u' ' || c == u'\t';
}

std::size_t skipBlanks(const std::u16string& s, std::size_t at) {
    while (at < s.size() && blank(s[at])) ++at;
    return at;
}

}  // namespace

std::u16string commandLineTail(const std::u16string& line, std::size_t skipWords) {
    std::size_t at = 0;
    // The program path: no backslash rules, only its quotes.
    if (at < line.size() && line[at] == u'"') {
        // A quoted path ends at its closing quote, whatever follows it.
        const std::size_t close = line.find(u'"', at + 1);
        at = close == std::u16string::npos ? line.size() : close + 1;
    } else {
        while (at < line.size() && !blank(line[at])) ++at;
    }
    at = skipBlanks(line, at);
    for (std::size_t word = 0; word < skipWords && at < line.size(); ++word) {
        bool quoted = false;
        while (at < line.size() && (quoted || !blank(line[at]))) {
            if (line[at] == u'\\') {
                std::size_t slashes = 0;
                while (at < line.size() && line[at] == u'\\') {
                    ++slashes;
                    ++at;
                }
                // An odd run makes the quote after it part of the word.
                if (at < line.size() && line[at] == u'"' && slashes % 2 == 1) ++at;
                continue;
            }
            if (line[at] == u'"') {
                // Inside quotes, a doubled quote is one quote of the word and the quotes go on.
                if (quoted && at + 1 < line.size() && line[at + 1] == u'"') {
                    at += 2;
                    continue;
                }
                quoted = !quoted;
            }
            ++at;
        }
        at = skipBlanks(line, at);
    }
    return line.substr(at);
}

}  // namespace tw::platform::win32
