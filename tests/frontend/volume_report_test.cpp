// The two forms of the contiguity report written from known figures: the text's rows and totals,
// and a JSON document whose strings stay valid whatever bytes the volume's names hold.
#include "frontend/volume_report.h"

#include <gtest/gtest.h>

namespace tw::testing {
namespace {

// The figures are set by hand and have to agree with each other: fragments of 5 and 2 make 7, and
// the most is 5. With a limit of 2 just the first entry counts as over it, since exactly 2 is
// still within. The quotes in its path are there for the JSON form, which must escape them, while
// the text form copies them as they are.
frontend::ContiguityReport sample() {
    frontend::ContiguityReport r;
    r.root = "C:\\";
    r.fileSystem = "FAT32";
    r.maxFragments = 2;
    analysis::VolumeFigures& f = r.figures;
    f.files = 10;
    f.directories = 3;
    f.fragmented = {{.path = "C:\\a \"b\".dat", .directory = false, .size = 9000, .fragments = 5, .firstCluster = 7},
                    {.path = "C:\\Sub", .directory = true, .size = 1024, .fragments = 2, .firstCluster = 40}};
    f.fragments = 7;
    f.mostFragments = 5;
    f.totalClusters = 1000;
    f.freeClusters = 600;
    f.largestFreeRun = 500;
    f.clusterBytes = 512;
    r.filesOverLimit = 1;
    return r;
}

TEST(ContiguityReport, TextListsRowsThenTotals) {
    // The directory's row ends in a backslash that its stored path does not have. An unreadable
    // count of zero gets no line.
    const std::string text = frontend::ReportText(sample());
    EXPECT_EQ(text,
              "Contiguity report of C:\\ (FAT32, 1000 clusters of 512 bytes)\n"
              "fragments  first cluster          size  path\n"
              "        5              7          9000  C:\\a \"b\".dat\n"
              "        2             40          1024  C:\\Sub\\\n"
              "files:            10\n"
              "directories:      3\n"
              "fragmented:       2\n"
              "fragments:        7\n"
              "free clusters:    600\n"
              "largest free run: 500\n"
              "1 file has more than 2 fragments.\n");
    // Only the list of fragmented entries is emptied, and the copy still holds the sample's total
    // of 7 fragments, so the text is searched for single lines and not compared as a whole.
    frontend::ContiguityReport none = sample();
    none.figures.fragmented.clear();
    none.filesOverLimit = 0;
    none.maxFragments = 1;
    none.figures.unreadable = 2;
    const std::string clean = frontend::ReportText(none);
    EXPECT_NE(clean.find("No file or directory is in more than one piece.\n"), std::string::npos) << clean;
    EXPECT_NE(clean.find("unreadable:       2\n"), std::string::npos) << clean;
    // With items unread, no claim is made for the volume as a whole.
    EXPECT_NE(clean.find("Every file read is within 1 fragment; 2 items could not be read.\n"), std::string::npos)
        << clean;
    // With nothing unread the sentence may speak for every file. The limit of 1 also calls for the
    // singular word fragment.
    none.figures.unreadable = 0;
    EXPECT_NE(frontend::ReportText(none).find("Every file is within 1 fragment.\n"), std::string::npos);
}

TEST(ContiguityReport, JsonStringsEscapeAndReplaceWhatIsNotUtf8) {
    struct Case {
        std::string text;
        std::string json;
    };
    // Bad input is replaced byte by byte, so the replacements match the bytes in number: E9 gives
    // one, C0 AF two, the surrogate ED A0 80 three, F4 90 80 80, which lies above the Unicode
    // range, four, and the cut-off E2 82 two. Valid text of two, three or four bytes a character
    // passes unchanged. The NUL is added as a single character, because a literal would end there.
    const Case cases[] = {
        {"C:\\a", "\"C:\\\\a\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {std::string("tab\tnul") + '\0' + "\x7f", "\"tab\\u0009nul\\u0000\\u007f\""},
        {"café 日本 \xF0\x9F\x98\x80", "\"café 日本 \xF0\x9F\x98\x80\""},
        {"bad \xE9 \xC0\xAF \xED\xA0\x80 \xF4\x90\x80\x80 \xE2\x82", "\"bad \\ufffd \\ufffd\\ufffd \\ufffd\\ufffd\\ufffd \\ufffd\\ufffd\\ufffd\\ufffd \\ufffd\\ufffd\""},
    };
    for (const Case& c : cases) EXPECT_EQ(frontend::JsonString(c.text), c.json) << c.text;
    const std::string json = frontend::ReportJson(sample());
    EXPECT_NE(json.find("{\"path\": \"C:\\\\a \\\"b\\\".dat\", \"type\": \"file\", \"size\": 9000, \"fragments\": 5, "
                        "\"first_cluster\": 7}"),
              std::string::npos)
        << json;
    // The closing brace is part of the search, so these two members must come last. One file over
    // the limit is what makes the verdict false.
    EXPECT_NE(json.find("\"files_over_limit\": 1,\n  \"within_limit\": false\n}"), std::string::npos) << json;
}

}  // namespace
}  // namespace tw::testing
