// The whole road in one process: the job line "/drv C: /d" on a fresh fragmented FAT image, checked
// afterwards with the independent FAT tools.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>

#include "platform/fat/open_volume.h"
#include "tests/frontend/app_fixture.h"

namespace {

// Runs a command of fixed words and paths made by this test; returns its exit status.
int run(const std::string& command) {
    const int rc = std::system((command + " >/dev/null 2>&1").c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

std::string output(const std::string& command) {
    std::string text;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buf[512];
        while (std::fgets(buf, sizeof buf, p) != nullptr) text += buf;
        pclose(p);
    }
    return text;
}

void writeRandom(const std::string& path, std::size_t size, unsigned seed) {
    std::mt19937 gen(seed);
    std::ofstream f(path, std::ios::binary);
    for (std::size_t i = 0; i < size; ++i) f.put(static_cast<char>(gen()));
}

struct FatJobTest : tw::testing::AppFixture {
    std::string dir;
    std::string image;
    void SetUp() override {
        if (run("command -v mkfs.fat && command -v mcopy && command -v fsck.fat") != 0) {
            GTEST_SKIP() << "mkfs.fat, mtools and fsck.fat are needed";
        }
        char pattern[] = "/tmp/tw_frontend_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        image = dir + "/disk.img";
        setenv("MTOOLS_SKIP_CHECK", "1", 1);
        ASSERT_EQ(run("mkfs.fat -C " + image + " 8192"), 0);
        // Forty small files, every second one deleted, then a big file that fills the holes.
        for (int i = 1; i <= 40; ++i) {
            const std::string f = dir + "/f" + std::to_string(i);
            writeRandom(f, 6000, static_cast<unsigned>(i));
            ASSERT_EQ(run("mcopy -i " + image + " " + f + " ::/f" + std::to_string(i)), 0);
        }
        for (int i = 2; i <= 40; i += 2) ASSERT_EQ(run("mdel -i " + image + " ::/f" + std::to_string(i)), 0);
        writeRandom(dir + "/big", 200000, 99);
        ASSERT_EQ(run("mcopy -i " + image + " " + dir + "/big ::/big"), 0);
        ASSERT_GT(countRuns(), 5u);
    }
    void TearDown() override {
        if (!dir.empty()) run("rm -rf " + dir);
    }
    // The runs of big in mshowfat's "<a-b> <c-d>" listing.
    std::size_t countRuns() {
        const std::string chains = output("mshowfat -i " + image + " ::/big");
        std::size_t n = 0;
        for (char ch : chains) n += ch == '<';
        return n;
    }
};

TEST_F(FatJobTest, CommandLineDefragLeavesTheImageDefragmentedAndClean) {
    std::string error;
    auto volume = tw::platform::fat::openFatVolume(image, &error);
    ASSERT_NE(volume, nullptr) << error;
    api.mount('C', std::move(volume));
    tw::frontend::App& program = make();
    EXPECT_EQ(program.Main("/drv C: /d"), tw::frontend::kExitDone);
    EXPECT_TRUE(tk.boxes().empty()) << tk.boxes()[0].prompt;
    app.reset();
    api.unmountAll();

    EXPECT_EQ(run("fsck.fat -n " + image), 0);
    EXPECT_EQ(countRuns(), 1u);
    ASSERT_EQ(run("mcopy -o -i " + image + " ::/big " + dir + "/big.back"), 0);
    EXPECT_EQ(run("cmp " + dir + "/big " + dir + "/big.back"), 0);
    ASSERT_EQ(run("mcopy -o -i " + image + " ::/f1 " + dir + "/f1.back"), 0);
    EXPECT_EQ(run("cmp " + dir + "/f1 " + dir + "/f1.back"), 0);
}

}  // namespace
