// The contiguity report of the built program on fresh fragmented FAT images, held against the
// images' own construction and against mtools (mshowfat) and fsck.fat reading the same bytes: the
// rows, the totals, the JSON document parsed back by python3, the exit status before and after a
// Defrag, a folder given with /dir, a dirty volume, and not one byte of the image changed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/fat_tools.h"
#include "tests/support/fat_image.h"

namespace tw::testing {
namespace {

// One line of the report's table. A directory's path ends in a backslash, which is how the tests
// tell it from a file.
struct Row {
    long long fragments = 0, firstCluster = 0, size = 0;
    std::string path;
};

struct TextReport {
    std::vector<Row> rows;
    // The tests read this with at(), so a total missing from the report throws and fails the test
    // instead of passing as 0.
    std::map<std::string, long long> totals;  // "files" -> 12, ...
};

// Reads the report in two states: the table heading switches row reading on, and a known total
// switches it off. Lines that fit neither are skipped, so headings and warnings do no harm.
TextReport parseText(const std::string& text) {
    TextReport r;
    std::istringstream in(text);
    std::string line;
    bool inRows = false;
    while (std::getline(in, line)) {
        if (line.rfind("fragments  first cluster", 0) == 0) {
            inRows = true;
            continue;
        }
        // Without a colon, substr takes the whole line, which could equal a key; that is why the
        // test below asks for the colon too. A row has a colon in its path, but the text in front
        // of it starts with figures and matches no key.
        const std::size_t colon = line.find(':');
        bool total = false;
        for (const char* k : {"files", "directories", "unreadable", "fragmented", "fragments", "free clusters",
                              "largest free run"})
            total = total || line.substr(0, colon) == k;
        if (colon != std::string::npos && total) {
            inRows = false;
            // "free clusters: 120" is stored as 120 under "free clusters"; stoll skips the blanks
            // in front of the number.
            r.totals[line.substr(0, colon)] = std::stoll(line.substr(colon + 1));
            continue;
        }
        // A row is 40 columns of figures and then the path, so fewer than 41 characters cannot
        // hold one.
        if (!inRows || line.size() < 41) continue;
        Row row;
        std::istringstream fields(line.substr(0, 40));
        fields >> row.fragments >> row.firstCluster >> row.size;
        // Cut by column and not read as a word, so blanks within the path survive.
        row.path = line.substr(40);
        r.rows.push_back(row);
    }
    return r;
}

// "C:\a\b" or "C:\a\b\" (a directory) -> "::/a/b".
std::string mtoolsPath(std::string path) {
    // The length check spares the root: "C:\" keeps its backslash and becomes "::/". "C:\a\b\"
    // loses the last one, is cut to "a\b" and ends as "::/a/b".
    if (path.size() > 3 && path.back() == '\\') path.pop_back();
    std::string out = "::/" + path.substr(3);
    std::replace(out.begin(), out.end(), '\\', '/');
    return out;
}

// The chain of a path as mshowfat prints it: "<2-4> <8-10>" -> its pieces.
std::vector<std::pair<long long, long long>> chainOf(const std::string& image, const std::string& path) {
    const ToolResult r = runTool({"mshowfat", "-i", image, path});
    std::vector<std::pair<long long, long long>> pieces;
    // Takes the text between each pair of brackets. "<2-4>" gives {2, 4}; "<12>" has no dash and
    // gives {12, 12}, so both ends are inclusive. The path must already be in mtools form, as
    // mtoolsPath makes it.
    for (std::size_t at = r.output.find('<'); at != std::string::npos; at = r.output.find('<', at + 1)) {
        const std::size_t end = r.output.find('>', at);
        const std::string piece = r.output.substr(at + 1, end - at - 1);
        const std::size_t dash = piece.find('-');
        const long long first = std::stoll(piece.substr(0, dash));
        pieces.push_back({first, dash == std::string::npos ? first : std::stoll(piece.substr(dash + 1))});
    }
    return pieces;
}

// fsck.fat -n -v: "<image>: 8 files, 37/16223 clusters" (its "files" are files and directories).
struct FsckCount {
    // -1 marks a count that was not read, so a summary line that is missing cannot pass for an
    // empty volume.
    long long items = -1, used = -1, total = -1;
};
FsckCount fsckCount(const std::string& image) {
    const ToolResult r = runTool({"fsck.fat", "-n", "-v", image});
    FsckCount c;
    // Searched from the back, because the summary comes after the verbose details.
    const std::size_t at = r.output.rfind(image + ": ");
    if (at == std::string::npos) return c;
    // The 2 steps over the colon and blank. For "8 files, 37/16223 clusters" this gives items 8,
    // used 37 and total 16223, hence 16186 free.
    std::sscanf(r.output.c_str() + at + image.size() + 2, "%lld files, %lld/%lld clusters", &c.items, &c.used, &c.total);
    return c;
}

// Further options go behind the volume; without any, the limit is the program's default.
ToolResult report(const std::string& image, const std::vector<std::string>& more = {}) {
    std::vector<std::string> argv = {tidewellProgram(), "--report", "--volume", "C:=" + image};
    argv.insert(argv.end(), more.begin(), more.end());
    return runTool(argv);
}

// The parameter is the FAT width given to FatImage.
class Report : public ::testing::TestWithParam<int> {};

TEST_P(Report, SaysWhatTheToolsReadAndWritesNothing) {
    std::string why;
    if (!e2eReady(&why)) GTEST_SKIP() << why;
    FatImage img(GetParam());
    ASSERT_EQ(img.error(), "");
    // Taken before the program first runs, as the reference for the check that the image is
    // unchanged. It holds only until the Defrag further down, which rewrites the image.
    const std::vector<std::uint8_t> before = readBytesOf(img.image());

    const ToolResult run = runTool({tidewellProgram(), "--report", "--volume", "C:=" + img.image()});
    EXPECT_EQ(run.status, 10) << "fragmented files are over the limit of one\n" << run.output;
    EXPECT_TRUE(readBytesOf(img.image()) == before) << "the report wrote to the image";
    const TextReport text = parseText(run.output);

    // Every row as mshowfat reads the item: its pieces, and its first cluster counted from the
    // first data cluster (FAT cluster 2); most fragments first.
    ASSERT_FALSE(text.rows.empty()) << run.output;
    for (std::size_t i = 0; i < text.rows.size(); ++i) {
        const Row& row = text.rows[i];
        const auto chain = chainOf(img.image(), mtoolsPath(row.path));
        EXPECT_EQ(row.fragments, static_cast<long long>(chain.size())) << row.path;
        // Stops the test here, since front() on an empty chain is undefined.
        ASSERT_FALSE(chain.empty()) << row.path;
        EXPECT_EQ(row.firstCluster, chain.front().first - 2) << row.path;
        // Rows with equal counts may stand in either order; only a rise from one row to the next
        // fails.
        if (i > 0) {
            EXPECT_LE(row.fragments, text.rows[i - 1].fragments) << "sorted, most fragments first";
        }
    }
    // Every file the image was made with in more than one piece is listed, with its size.
    for (const ImageFile& f : img.files()) {
        // "/big0.dat" becomes "C:/big0.dat" and then "C:\big0.dat", the form the report prints.
        const std::string path = "C:" + std::string(f.path);
        std::string windows = path;
        std::replace(windows.begin(), windows.end(), '/', '\\');
        const auto it = std::find_if(text.rows.begin(), text.rows.end(), [&](const Row& r) { return r.path == windows; });
        const int pieces = img.fragments(f.path);
        // Holds both ways: a file in pieces must be listed and a file in one piece must not. The
        // size is compared only when a row was found, as the iterator is not valid otherwise.
        EXPECT_EQ(it != text.rows.end(), pieces > 1) << windows;
        if (it != text.rows.end()) {
            EXPECT_EQ(it->size, static_cast<long long>(f.content.size())) << windows;
        }
    }
    // The totals: the construction's files and its four directories, fsck.fat's clusters.
    EXPECT_EQ(text.totals.at("files"), static_cast<long long>(img.files().size()));
    // These are the directories the FatImage constructor makes. The root is not among them, and
    // the comparison with fsck.fat's item count below relies on that as well.
    EXPECT_EQ(text.totals.at("directories"), 4);
    EXPECT_EQ(text.totals.at("fragmented"), static_cast<long long>(text.rows.size()));
    long long fragments = 0;
    // The total is the sum over the listed rows, so items in one piece add nothing to it.
    for (const Row& r : text.rows) fragments += r.fragments;
    EXPECT_EQ(text.totals.at("fragments"), fragments);
    const FsckCount fsck = fsckCount(img.image());
    EXPECT_EQ(fsck.items, text.totals.at("files") + text.totals.at("directories"));
    EXPECT_EQ(text.totals.at("free clusters"), fsck.total - fsck.used);
    EXPECT_GT(text.totals.at("largest free run"), 0);
    EXPECT_LE(text.totals.at("largest free run"), text.totals.at("free clusters"));

    // A limit no file exceeds: status 0, same rows.
    const ToolResult again = report(img.image());
    const ToolResult wide =
        runTool({tidewellProgram(), "--report", "--max-fragments", "1000", "--volume", "C:=" + img.image()});
    EXPECT_EQ(wide.status, 0) << wide.output;
    EXPECT_EQ(parseText(wide.output).rows.size(), text.rows.size());
    EXPECT_EQ(again.output, run.output) << "the same report twice";

    // After a Defrag every file is in one piece, and the report says so with status 0.
    const ToolResult defrag = runTool({tidewellProgram(), "--console", "--volume", "C:=" + img.image(), "/drv", "C:", "/d"});
    // Stops on failure, as the figures after the pass mean nothing if the pass did not finish.
    ASSERT_EQ(defrag.status, 0) << defrag.output;
    const ToolResult after = report(img.image());
    EXPECT_EQ(after.status, 0) << after.output;
    const TextReport afterText = parseText(after.output);
    for (const Row& r : afterText.rows)
        EXPECT_EQ(r.path.back(), '\\') << "only directories may be left in pieces: " << r.path;
    // The same number of files as before shows that the pass lost none from the report.
    EXPECT_EQ(afterText.totals.at("files"), text.totals.at("files"));
}

TEST_P(Report, JsonIsOneDocumentWithTheSameFigures) {
    std::string why;
    if (!e2eReady(&why)) GTEST_SKIP() << why;
    if (!haveTools({"python3"})) GTEST_SKIP() << "python3 reads the JSON back";
    FatImage img(GetParam());
    ASSERT_EQ(img.error(), "");
    // The text report names the drive and the JSON one leaves it to the default; both must give
    // the same figures.
    const ToolResult text = report(img.image(), {"/drv", "C:"});
    const std::string json = img.folder() + "/report.json";
    // A shell is needed for the redirection, since runTool would mix standard error into the
    // document. Program, image and target arrive as $0, $1 and $2, so their characters need no
    // escaping. The echo hands on the program's exit status, which the shell's own status would
    // hide.
    const ToolResult run = runTool({"sh", "-c", "\"$0\" --report=json --volume C:=\"$1\" > \"$2\"; echo status=$?",
                                    tidewellProgram(), img.image(), json});
    EXPECT_NE(run.output.find("status=10"), std::string::npos) << run.output;
    // python3 prints the figures back in the text report's words, one per line.
    const ToolResult parsed = runTool(
        {"python3", "-c",
         "import json,sys\n"
         "d=json.load(open(sys.argv[1]))\n"
         "t=d['totals']\n"
         "assert d['root']=='C:\\\\' and d['max_fragments']==1 and d['within_limit'] is False\n"
         "assert d['dirty'] is False and d['cluster_bytes']>0 and d['total_clusters']>0\n"
         "assert d['files_over_limit']==sum(1 for i in d['fragmented'] if i['type']=='file')\n"
         "for i in d['fragmented']: print('%d %d %d %s%s' % (i['fragments'], i['first_cluster'], i['size'], "
         "i['path'], '\\\\' if i['type']=='directory' else ''))\n"
         "for k in ['files','directories','fragmented','fragments','free_clusters','largest_free_run']:\n"
         "  print('%s: %d' % (k.replace('_',' '), t[k]))\n",
         json});
    // json.load refuses text after the document, and a failed assert makes python3 exit with an
    // error, so this status covers the syntax and the checks in the script together.
    ASSERT_EQ(parsed.status, 0) << parsed.output << readFile(json);
    const TextReport t = parseText(text.output);
    // Rebuilt from the text report in the order the script prints: the rows first, then the
    // totals. The keys here must stay in step with the script's list, where "free_clusters" is
    // printed as "free clusters".
    std::string expected;
    for (const Row& r : t.rows)
        expected += std::to_string(r.fragments) + " " + std::to_string(r.firstCluster) + " " + std::to_string(r.size) +
                    " " + r.path + "\n";
    for (const char* k : {"files", "directories", "fragmented", "fragments", "free clusters", "largest free run"})
        expected += std::string(k) + ": " + std::to_string(t.totals.at(k)) + "\n";
    EXPECT_EQ(parsed.output, expected);
}

// A pass in the console ends with the figures from before it beside a fresh count, held against
// the report made before and after the pass.
TEST_P(Report, APassInTheConsoleEndsWithTheFiguresBeforeAndNow) {
    std::string why;
    if (!e2eReady(&why)) GTEST_SKIP() << why;
    FatImage img(GetParam());
    ASSERT_EQ(img.error(), "");
    // Has to be read before the pass, which changes the image these figures describe.
    const TextReport before = parseText(report(img.image()).output);
    const ToolResult run = runTool({tidewellProgram(), "--console", "--volume", "C:=" + img.image(), "/drv", "C:", "/d"});
    ASSERT_EQ(run.status, 0) << run.output;
    const TextReport after = parseText(report(img.image()).output);

    const std::size_t table = run.output.find("figures             before         now\n");
    ASSERT_NE(table, std::string::npos) << run.output;
    // rfind gives npos, the largest value, when there is no map at all, so this also fails if the
    // map was never drawn.
    EXPECT_LT(run.output.rfind("map: "), table) << "the figures close the pass";
    std::map<std::string, std::pair<long long, long long>> rows;
    std::istringstream in(run.output.substr(table));
    std::string line;
    // Drops the heading, so the loop starts at the first row.
    std::getline(in, line);
    // Six rows, each with a name in the first 14 columns and two numbers after it. Stopping at six
    // leaves the stream at the line that sums up the pass.
    for (int i = 0; i < 6 && std::getline(in, line); ++i) {
        long long b = 0, n = 0;
        ASSERT_EQ(std::sscanf(line.c_str() + 14, "%lld %lld", &b, &n), 2) << line;
        std::string name = line.substr(0, 14);
        // Removes the padding: "dirs" followed by ten blanks becomes "dirs".
        name.erase(name.find_last_not_of(' ') + 1);
        rows[name] = {b, n};
    }
    // A row that was not printed is created here as {0, 0} and shows up as a difference from the
    // report's figures.
    EXPECT_EQ(rows["files"], std::make_pair(before.totals.at("files"), after.totals.at("files")));
    EXPECT_EQ(rows["dirs"], std::make_pair(before.totals.at("directories"), after.totals.at("directories")));
    EXPECT_EQ(rows["fragmented"], std::make_pair(before.totals.at("fragmented"), after.totals.at("fragmented")));
    EXPECT_EQ(rows["fragments"], std::make_pair(before.totals.at("fragments"), after.totals.at("fragments")));
    // For the free clusters only the count after the pass is compared.
    EXPECT_EQ(rows["free clusters"].second, after.totals.at("free clusters"));
    ASSERT_TRUE(std::getline(in, line));
    long long clusters = 0, items = 0, contiguous = 0;
    double seconds = -1;
    std::string singular = line;
    // The count may be followed by "item" or "items", and one sscanf format has to fit both. The
    // replacement no longer contains the searched word, so the loop ends.
    for (std::size_t at; (at = singular.find(" items ")) != std::string::npos;) singular.replace(at, 7, " item ");
    // Four conversions mean that the words between the numbers matched too, since sscanf stops at
    // the first difference.
    ASSERT_EQ(std::sscanf(singular.c_str(), "pass: %lf s, %lld clusters of %lld item moved, %lld", &seconds, &clusters,
                          &items, &contiguous),
              4)
        << line;
    EXPECT_GE(seconds, 0.0);
    EXPECT_GT(clusters, 0);
    EXPECT_GE(items, contiguous);
    // The items made contiguous are the drop in fragmented ones: 5 before and 1 after must read 4.
    EXPECT_EQ(contiguous, before.totals.at("fragmented") - after.totals.at("fragmented")) << line;
}

// The suffix makes the test names end in FAT16 and FAT32 instead of an index.
INSTANTIATE_TEST_SUITE_P(Fat, Report, ::testing::Values(16, 32),
                         [](const ::testing::TestParamInfo<int>& info) { return "FAT" + std::to_string(info.param); });

TEST(ReportOptions, AFolderADirtyVolumeAndWhatIsRefused) {
    std::string why;
    if (!e2eReady(&why)) GTEST_SKIP() << why;
    FatImage img(16);
    ASSERT_EQ(img.error(), "");
    const std::string folder = "C:\\Long directory name for testing\\Nested level one";
    const ToolResult inFolder = report(img.image(), {"/dir", folder});
    const TextReport t = parseText(inFolder.output);
    std::size_t files = 0;
    // Counts by prefix, so files in deeper directories belong to the folder too, as they do in the
    // report.
    for (const ImageFile& f : img.files())
        if (f.path.rfind("/Long directory name for testing/Nested level one/", 0) == 0) ++files;
    EXPECT_EQ(t.totals.at("files"), static_cast<long long>(files)) << inFolder.output;
    // Only "two" lies below the folder; the folder itself is not counted.
    EXPECT_EQ(t.totals.at("directories"), 1) << inFolder.output;
    for (const Row& r : t.rows) EXPECT_EQ(r.path.rfind(folder + "\\", 0), 0u) << r.path;
    EXPECT_NE(inFolder.output.find("Contiguity report of " + folder + "\\ "), std::string::npos) << inFolder.output;

    // A volume marked dirty is reported as it stands, with a warning, and stays as it was.
    const std::size_t cleanRows = parseText(report(img.image()).output).rows.size();
    // Once changed and written back, this copy is the reference for the rest of the test,
    // including the refused calls at the end.
    std::vector<std::uint8_t> bytes = readBytesOf(img.image());
    bytes[37] |= 1;  // FAT16: the dirty flag of the boot sector
    writeBytesTo(img.image(), bytes);
    const ToolResult dirty = report(img.image());
    // 10 is the status for files over the limit, so the dirty flag adds a warning without changing
    // the result.
    EXPECT_EQ(dirty.status, 10) << dirty.output;
    EXPECT_NE(dirty.output.find("warning: C: needs a disk check"), std::string::npos) << dirty.output;
    EXPECT_EQ(parseText(dirty.output).rows.size(), cleanRows);
    EXPECT_TRUE(readBytesOf(img.image()) == bytes) << "the dirty bit is left as it was";

    // argv leaves out the program, which the loop puts in front.
    struct Case {
        const char* name;
        std::vector<std::string> argv;
        int status;
    };
    const Case cases[] = {
        {"a pass with the report", {"--report", "--volume", "C:=" + img.image(), "/d"}, 1},
        {"a format that is not known", {"--report=xml", "--volume", "C:=" + img.image()}, 1},
        {"no limit", {"--report", "--max-fragments", "0", "--volume", "C:=" + img.image()}, 1},
        {"a word that is no option", {"--report", "--volume", "C:=" + img.image(), "/zz"}, 2},
        {"a folder that is not there", {"--report", "--volume", "C:=" + img.image(), "/dir", "C:\\nothing here"}, 8},
        {"a file named as the folder", {"--report", "--volume", "C:=" + img.image(), "/dir", "C:\\big0.dat"}, 8},
        {"an image that is not there", {"--report", "--volume", "C:=" + img.folder() + "/none.img"}, 5},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv = {tidewellProgram()};
        argv.insert(argv.end(), c.argv.begin(), c.argv.end());
        const ToolResult r = runTool(argv);
        EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.output;
        // In the cases with status 8 the folder is the last word, and the message has to name it.
        // A new case with this status must keep the folder last.
        if (c.status == 8) {
            EXPECT_NE(r.output.find(c.argv.back()), std::string::npos) << c.name << "\n" << r.output;
        }
    }
    EXPECT_TRUE(readBytesOf(img.image()) == bytes) << "nothing written by any of them";
}

// A file of exactly N fragments is within --max-fragments N and over N - 1: the limit counts
// fragments, not the breaks between them.
TEST(ReportOptions, AFileOfExactlyTheLimitIsWithinIt) {
    std::string why;
    if (!e2eReady(&why)) GTEST_SKIP() << why;
    TempDir dir;
    const std::string image = dir.file("many.img");
    // The fixture gets one number of extents per file: MANY0.DAT is to have 2 and MANY1.DAT 5.
    makeManyExtentFixture(image, {2, 5});
    // mshowfat's word on the pieces, independent of the program.
    auto pieces = [&](const std::string& path) {
        const std::vector<std::uint32_t> chain = showFat(image, path);
        int runs = chain.empty() ? 0 : 1;
        // Adds one wherever a cluster does not follow its predecessor: 3, 4, 5, 9, 10 has one such
        // break and so two runs.
        for (std::size_t i = 1; i < chain.size(); ++i) runs += chain[i] != chain[i - 1] + 1;
        return runs;
    };
    // Checked first, because the expected results below are worked out from exactly 2 and 5
    // pieces.
    ASSERT_EQ(pieces("MANY0.DAT"), 2);
    ASSERT_EQ(pieces("MANY1.DAT"), 5);
    const std::vector<std::uint8_t> before = readBytesOf(image);
    struct Case {
        int limit;
        int status;
        int over;
    };
    // With files of 2 and 5 pieces, limit 5 leaves none over, 4 and 2 leave only the larger one,
    // and 1 leaves both. Status 10 goes with any count above zero.
    for (const Case c : {Case{5, 0, 0}, Case{4, 10, 1}, Case{6, 0, 0}, Case{2, 10, 1}, Case{1, 10, 2}}) {
        SCOPED_TRACE("--max-fragments " + std::to_string(c.limit));
        const ToolResult text = report(image, {"--max-fragments", std::to_string(c.limit)});
        EXPECT_EQ(text.status, c.status) << text.output;
        const ToolResult json =
            runTool({tidewellProgram(), "--report=json", "--max-fragments", std::to_string(c.limit), "--volume",
                     "C:=" + image});
        EXPECT_EQ(json.status, c.status) << json.output;
        // The comma closes the number, so an expected 1 cannot match a longer figure such as 10.
        EXPECT_NE(json.output.find("\"files_over_limit\": " + std::to_string(c.over) + ","), std::string::npos)
            << json.output;
        EXPECT_NE(json.output.find(std::string("\"within_limit\": ") + (c.over == 0 ? "true" : "false")),
                  std::string::npos)
            << json.output;
    }
    // Compared once after the loop, so it covers the text and JSON runs of all the limits.
    EXPECT_TRUE(readBytesOf(image) == before) << "the report wrote to the image";
}

}  // namespace
}  // namespace tw::testing
