// The job line on Windows is the raw command line after the program path and the program options,
// as it stands: the blanks and quotes the user typed reach the job options' own reading.
#include "platform/win32/command_line.h"

#include <gtest/gtest.h>

#include <string>

namespace tw::testing {
namespace {

using platform::win32::commandLineTail;

TEST(WindowsCommandLine, TheTailIsTheTextAfterTheProgramAndItsOptionsAsItStands) {
    struct Case {
        const char* name;
        std::u16string line;
        // The number of words dropped after the program path. An option and its separate value
        // count as two: with --volume, its quoted value and --console a skip of 3 leaves /d, and
        // the blank inside the quotes splits nothing. A value glued on with = shares its option's
        // word, so there a skip of 1 is enough.
        std::size_t skip;
        std::u16string tail;
    };
    // Backslashes decide whether a quote counts. In a\"b the quote is plain text, so the blank
    // after it ends the word; in "a\\" the two backslashes leave the last quote real, so it closes
    // the word. Both cases skip 2 words and leave /c.
    const Case cases[] = {
        {"a quoted program path with a blank", uR"("C:\Program Files\Tidewell\tidewell.exe" /drv C: /d)", 0,
         u"/drv C: /d"},
        {"a bare program path", u"tidewell.exe /drv C: /o", 0, u"/drv C: /o"},
        {"a quoted path glued to its first word", uR"("tidewell.exe"/d)", 0, u"/d"},
        {"nothing after the program", u"tidewell.exe", 0, u""},
        {"only blanks after the program", u"tidewell.exe   \t ", 0, u""},
        {"two blanks inside the job stay two", u"tidewell.exe /drv C:  /d", 0, u"/drv C:  /d"},
        {"an unquoted /dir value stays unquoted", u"tidewell.exe /drv C: /dir Games /d", 0,
         u"/drv C: /dir Games /d"},
        {"a quoted /dir value keeps its quotes", uR"(tidewell.exe /dir "My Games" /d)", 0,
         uR"(/dir "My Games" /d)"},
        {"program options come off, with their quoted values",
         uR"(tidewell.exe --volume "C:=D:\img dir\a.img" --console /d)", 3, u"/d"},
        {"a value glued with =", uR"(tidewell.exe --volume="C:=D:\a b.img" /drv C:)", 1, u"/drv C:"},
        {"an escaped quote does not open quotes", uR"(tidewell.exe --log a\"b /c)", 2, u"/c"},
        {"an even run of backslashes before a quote opens quotes", uR"(tidewell.exe --log "a\\" /c)", 2,
         u"/c"},
        {"the closing -- is a word", u"tidewell.exe --console -- /d", 2, u"/d"},
        {"more words skipped than there are", u"tidewell.exe --console", 3, u""},
        {"tabs separate words", u"tidewell.exe\t--console\t/d", 1, u"/d"},
        {"an unclosed program quote takes the whole line", uR"("tidewell.exe /d)", 0, u""},
    };
    // The text must match exactly, so a tail rebuilt from split words would fail on the doubled
    // blank or the kept quotes.
    for (const Case& c : cases) EXPECT_EQ(commandLineTail(c.line, c.skip), c.tail) << c.name;
}

}  // namespace
}  // namespace tw::testing
