// What the README says about the job line on Linux holds for the built program: the words the
// shell hands over are joined again, the word after /dir quoted, and logged that way.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "tests/e2e/fat_tools.h"

namespace tw::testing {
namespace {

TEST(Readme, TheLoggedJobLineIsRebuiltFromTheWordsAsDocumented) {
    std::string why;
    if (!e2eReady(&why)) GTEST_SKIP() << why;
    const char* source = std::getenv("TIDEWELL_SOURCE_DIR");
    ASSERT_NE(source, nullptr) << "the tests run with TIDEWELL_SOURCE_DIR set";
    FatImage img(12);
    ASSERT_EQ(img.error(), "");
    const std::string logged = "CDM_line arguments: /dbg /dir \"C:\\My Data\"";
    const std::string readme = readFile(std::string(source) + "/README.md");
    EXPECT_NE(readme.find("`" + logged + "`"), std::string::npos) << "the README shows the logged line";

    const ToolResult made = runTool({"mmd", "-i", img.image(), "::/My Data"});
    ASSERT_EQ(made.status, 0) << made.output;
    // The shell has removed the quotes: the directory is one word with its blank.
    const std::string log = img.folder() + "/debug.log";
    const ToolResult run = runTool(
        {tidewellProgram(), "--console", "--log", log, "--volume", "C:=" + img.image(), "/dbg", "/dir", "C:\\My Data"});
    EXPECT_EQ(run.status, 0) << run.output;
    // The log file has the line ends of the host.
    const std::string text = readFile(log);
    EXPECT_TRUE(text.find(logged + "\n") != std::string::npos || text.find(logged + "\r\n") != std::string::npos)
        << text;
}

}  // namespace
}  // namespace tw::testing
