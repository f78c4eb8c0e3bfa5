/*
 * Runs the parsing of leading program options and the joining of the remaining job words through
 * tables of cases. Each row gives the words as the shell delivers them and the result expected,
 * and one loop per table compares the two. Program options are taken from the front until the
 * first word that is not one, or until "--", and what follows is joined with spaces into the job
 * line. A refused command line is told by its error text alone, with the compared results back at
 * their defaults. The last table checks how many words the options used up, so that the job line
 * can also be found in a raw command line.
 */
#include "frontend/program_options.h"

#include <gtest/gtest.h>

namespace {

using tw::frontend::joinJobLine;
using tw::frontend::parseProgramOptions;
using tw::frontend::ProgramOptions;

TEST(ProgramOptions, PlatformOptionsComeOffBeforeTheJobLine) {
    // The defaults are the result of an empty command line, so a row names only what differs from
    // it. In a row with an error this also demands that nothing read before the error is left
    // over: after "c:=a" and "C:=b" the list of volumes must be empty, although the first one was
    // well formed.
    struct Case {
        std::vector<std::string> args;
        std::string volumes = "";  // "C=path;E=path"
        std::string windowsDir = "";
        bool console = false, help = false, version = false;
        std::string log = "";
        std::string jobLine = "";
        std::string error = "";
    };
    // An option's value may be the next word or follow "=" in the same word, and drive letters
    // come out in upper case. The zeros after "@" mark a boundary: "@0" and "@000" after a path
    // are refused, while "x@0000", with four digits, stays whole as a file name.
    const Case cases[] = {
        {.args = {}},
        {.args = {"--volume", "C:=disk.img", "--volume=e:=/dev/sdb1@2", "/drv", "E:", "/d"},
         .volumes = "C=disk.img;E=/dev/sdb1@2;",
         .jobLine = "/drv E: /d"},
        {.args = {"--console", "--log", "dbg.txt", "--windows-dir", "D:\\WIN", "/o"},
         .windowsDir = "D:\\WIN",
         .console = true,
         .log = "dbg.txt",
         .jobLine = "/o"},
        {.args = {"--help"}, .help = true},
        {.args = {"-h"}, .help = true},
        {.args = {"--console", "-h"}, .console = true, .help = true},
        // Among the job words "-h" is a word like any other (and refused there).
        {.args = {"/d", "-h"}, .jobLine = "/d -h"},
        {.args = {"--version"}, .version = true},
        // Program options only lead; later ones belong to the job line (and are refused there).
        {.args = {"/d", "--console"}, .jobLine = "/d --console"},
        {.args = {"--", "--odd"}, .jobLine = "--odd"},
        {.args = {"--volume", "C:disk.img"}, .error = "--volume takes LETTER:=PATH, not 'C:disk.img'"},
        {.args = {"--volume", "1:=x"}, .error = "--volume takes LETTER:=PATH, not '1:=x'"},
        {.args = {"--volume", "C:="}, .error = "--volume takes LETTER:=PATH, not 'C:='"},
        {.args = {"--volume", "c:=a", "--volume", "C:=b"}, .error = "drive C: is given twice"},
        // Partitions count from 1; "@0" is no partition, and the whole image is the path alone.
        {.args = {"--volume", "C:=card.img@0"},
         .error = "--volume C:=card.img@0: partitions are numbered from 1 (PATH alone is the whole image)"},
        {.args = {"--volume", "C:=card.img@000"},
         .error = "--volume C:=card.img@000: partitions are numbered from 1 (PATH alone is the whole image)"},
        {.args = {"--volume", "C:=card.img@1", "/d"}, .volumes = "C=card.img@1;", .jobLine = "/d"},
        {.args = {"--volume", "C:=card.img@10"}, .volumes = "C=card.img@10;"},
        // Not a partition number: part of the file's name.
        {.args = {"--volume", "C:=@0"}, .volumes = "C=@0;"},
        {.args = {"--volume", "C:=x@0000"}, .volumes = "C=x@0000;"},
        {.args = {"--log"}, .error = "--log needs a value"},
        {.args = {"--windows-dir", "/etc", "/o"},
         .error = "--windows-dir takes a folder on a drive, such as C:\\WINDOWS, not '/etc'"},
        {.args = {"--windows-dir", "C:WINDOWS"},
         .error = "--windows-dir takes a folder on a drive, such as C:\\WINDOWS, not 'C:WINDOWS'"},
        {.args = {"--bogus", "/d"}, .error = "unknown option --bogus"},
    };
    for (const Case& c : cases) {
        const ProgramOptions o = parseProgramOptions(c.args);
        std::string volumes;
        // Each volume ends in ";", the last one too, so the expected strings do the same. The
        // order given on the command line is compared along with the letters and paths.
        for (const auto& v : o.volumes) volumes += std::string(1, v.letter) + "=" + v.source + ";";
        SCOPED_TRACE(c.jobLine + c.error);
        EXPECT_EQ(o.error, c.error);
        EXPECT_EQ(volumes, c.volumes);
        EXPECT_EQ(o.windowsDir, c.windowsDir);
        EXPECT_EQ(o.console, c.console);
        EXPECT_EQ(o.help, c.help);
        EXPECT_EQ(o.version, c.version);
        EXPECT_EQ(o.logFile, c.log);
        EXPECT_EQ(o.jobLine, c.jobLine);
    }
}

TEST(ProgramOptions, JobWordsAreJoinedForTheQuotePrePass) {
    struct Case {
        std::vector<std::string> words;
        std::string line;
    };
    // The value after /dir is quoted even without a space in it, unless it already has quotes or
    // is itself a switch such as "/d". An empty word still keeps its separator, which is why "/d",
    // "", "/o" gives two spaces.
    const Case cases[] = {
        {.words = {"/drv", "C:", "/d"}, .line = "/drv C: /d"},
        {.words = {"/dir", "C:\\My Data", "/d"}, .line = "/dir \"C:\\My Data\" /d"},
        // The shell took the user's quotes away; the value after /dir gets them back.
        {.words = {"-DIR", "C:\\Data"}, .line = "-DIR \"C:\\Data\""},
        {.words = {"/dir", "/d"}, .line = "/dir /d"},
        {.words = {"/dir", "\"C:\\x\""}, .line = "/dir \"C:\\x\""},
        {.words = {"/d", "", "/o"}, .line = "/d  /o"},
        {.words = {"", "/d"}, .line = " /d"},
    };
    for (const Case& c : cases) EXPECT_EQ(joinJobLine(c.words), c.line);
}

TEST(ProgramOptions, ReportFormatAndFragmentLimit) {
    using Report = ProgramOptions::Report;
    struct Case {
        std::vector<std::string> args;
        Report report = Report::None;
        int maxFragments = 1;
        std::string error = "";
    };
    // A bare "--report" means text and must not swallow the word after it, here "--volume". The
    // limit may come before "--report", so whether the two go together can only be judged once the
    // options have been read. The eleven-digit value is refused because it does not fit a 32-bit
    // int.
    const Case cases[] = {
        {.args = {"--volume", "C:=a.img", "/d"}},
        {.args = {"--report", "--volume", "C:=a.img"}, .report = Report::Text},
        {.args = {"--report=text"}, .report = Report::Text},
        {.args = {"--report=json", "--max-fragments", "4"}, .report = Report::Json, .maxFragments = 4},
        {.args = {"--max-fragments=12", "--report"}, .report = Report::Text, .maxFragments = 12},
        {.args = {"--report=xml"}, .error = "--report takes text or json, not 'xml'"},
        {.args = {"--report", "--max-fragments", "0"},
         .error = "--max-fragments takes a whole number from 1 up, not '0'"},
        {.args = {"--max-fragments", "-3"}, .error = "--max-fragments takes a whole number from 1 up, not '-3'"},
        {.args = {"--max-fragments", "2x"}, .error = "--max-fragments takes a whole number from 1 up, not '2x'"},
        {.args = {"--max-fragments", "99999999999"},
         .error = "--max-fragments takes a whole number from 1 up, not '99999999999'"},
        {.args = {"--max-fragments"}, .error = "--max-fragments needs a value"},
        {.args = {"--max-fragments", "5", "/drv", "C:", "/d"}, .error = "--max-fragments goes with --report"},
    };
    for (const Case& c : cases) {
        const ProgramOptions o = parseProgramOptions(c.args);
        SCOPED_TRACE(c.args.empty() ? std::string() : c.args[0] + " " + c.error);
        EXPECT_EQ(o.error, c.error);
        // An error outweighs options that were already accepted: "--report" followed by a limit of
        // 0 must give None, not Text, and the limit must be back at 1.
        EXPECT_EQ(o.report, c.error.empty() ? c.report : Report::None);
        EXPECT_EQ(o.maxFragments, c.error.empty() ? c.maxFragments : 1);
    }
}

}  // namespace

namespace {
// Windows reads the job line from the raw command line after the words the program options took.
TEST(ProgramOptions, SayHowManyWordsTheyTook) {
    using tw::frontend::ProgramOptions;
    struct Case {
        std::vector<std::string> args;
        std::size_t words;
    };
    // A value in a word of its own counts as a word, so "--volume C:=a.img --log x.log" takes 4
    // while "--volume=C:=a.img" takes 1. The "--" counts as well, since the job line starts after
    // it.
    const Case cases[] = {
        {{"/drv", "C:", "/d"}, 0},
        {{"--console", "/d"}, 1},
        {{"--volume", "C:=a.img", "--log", "x.log", "/d"}, 4},
        {{"--volume=C:=a.img", "/d"}, 1},
        {{"--console", "--", "--not-an-option"}, 2},
        {{"--console"}, 1},
    };
    for (const Case& c : cases) {
        const ProgramOptions o = tw::frontend::parseProgramOptions(c.args);
        EXPECT_EQ(o.error, "");
        // The failure text uses the first word, so every row needs at least one.
        EXPECT_EQ(o.programWords, c.words) << c.args.front();
    }
}
}  // namespace
