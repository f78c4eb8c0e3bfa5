// The built program's Defrag on a volume whose $MFT grew in dozens of pieces between the runs of
// another growing file: afterwards $MFT lies in fewer pieces (as ntfsinfo reads it), the volume
// passes ntfsfix and every file reads back as it was written.
#include <filesystem>

#include "platform/ntfs/ntfs_image_writer.h"
#include "tests/ntfs/ntfs_fixture.h"

namespace tw::testing {
namespace {

std::string readBytesText(const std::string& path) {
    const auto bytes = readBytesOf(path);
    return std::string(bytes.begin(), bytes.end());
}

std::string program() {
    return std::filesystem::absolute("app/tidewell").string();
}

TEST(NtfsMftDefrag, AFragmentedMftEndsInFewerPiecesWithEveryFileIntact) {
    if (!std::filesystem::exists(program())) GTEST_SKIP() << "the program is not built at " << program();
    TempDir dir;
    const std::string image = dir.file("mft.img"), log = dir.file("debug.log");
    std::map<std::string, std::string> content;
    {
        std::string error;
        auto w = platform::ntfs::NtfsImageWriter::format(image, 16u << 20, 4096, "MFT", &error);
        ASSERT_TRUE(w) << error;
        ASSERT_TRUE(w->makeDirectory("/n")) << w->error();
        // Records created between appends to another file, so $MFT grows in pieces between that
        // file's runs.
        std::string grower;
        for (int i = 0; i < 3000; ++i) {
            const std::string path = "/n/f" + std::to_string(i) + ".txt";
            const std::string data = "file " + std::to_string(i);
            ASSERT_TRUE(w->write(path, data)) << w->error();
            content[path] = data;
            if (i % 8 == 7) {
                const std::string piece = patternContent(4096, static_cast<std::uint32_t>(i));
                ASSERT_TRUE(w->append("/grower.bin", piece)) << w->error();
                grower += piece;
            }
        }
        content["/grower.bin"] = grower;
        ASSERT_TRUE(w->close());
    }
    const auto before = ntfsInfoRuns(image, "/$MFT");
    ASSERT_GE(before.size(), 12u) << "the fixture's $MFT is not in enough pieces to be moved";

    const CommandResult run =
        runCommand({program(), "--console", "--log", log, "--volume", "C:=" + image, "/drv", "C:", "/d", "/dbg"});
    ASSERT_EQ(run.status, 0) << run.output;
    const auto after = ntfsInfoRuns(image, "/$MFT");
    EXPECT_LT(after.size(), before.size()) << readBytesText(log);
    // Its first 16 KB stay where they are; everything after them is moved into one free run.
    EXPECT_LE(after.size(), 2u) << readBytesText(log);
    EXPECT_NE(readBytesText(log).find("DFR:partial_mv: C:\\$MFT extents: " + std::to_string(before.size())),
              std::string::npos)
        << readBytesText(log);
    std::string report;
    EXPECT_TRUE(ntfsfixClean(image, &report)) << report;
    // Every file through the model, and a sample of them (the grower among them) through ntfscat.
    auto v = openNtfsBytes(std::make_unique<platform::fat::MemoryBlockDevice>(readBytesOf(image)), true);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->damage(), "");
    std::size_t i = 0;
    for (const auto& [path, data] : content) {
        const auto node = v->find(path);
        ASSERT_TRUE(node) << path;
        ASSERT_EQ(v->readContent(*node), data) << path;
        if (i++ % 40 != 0 && path != "/grower.bin") continue;
        const CommandResult cat = ntfsCat(image, path);
        ASSERT_EQ(cat.status, 0) << path;
        ASSERT_EQ(cat.output, data) << path;
    }
}

}  // namespace
}  // namespace tw::testing
