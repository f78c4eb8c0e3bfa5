// The FAT crash sweep over the system's own block device (the Windows one under Wine, where the
// test stage gives an image made by mkfs.fat and mtools in TIDEWELL_CRASH_IMAGE): every file of the
// root moved in one group, the writes cut after every one, and the next open must leave every file
// as it was, the volume sound and not dirty, no cluster lost. The last volume recovered is kept
// beside the image (".recovered") for the stage to hand to fsck.fat -n.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "platform/fat/block_device.h"
#include "platform/fat/open_volume.h"

namespace tw::testing {
namespace {

using platform::emulated::NodeId;
using platform::fat::FatVolume;
using platform::fat::FaultInjectingDevice;

void readFiles(const FatVolume& v, NodeId dir, const std::string& prefix, std::map<std::string, std::string>* out) {
    const auto entries = v.list(dir);
    if (!entries) return;
    for (const auto& e : *entries) {
        if (e.name == "." || e.name == "..") continue;
        if (e.attributes & platform::FILE_ATTRIBUTE_DIRECTORY) {
            readFiles(v, e.node, prefix + e.name + "/", out);
        } else {
            const auto content = v.readContent(e.node);
            (*out)[prefix + e.name] = content ? *content : "<unreadable>";
        }
    }
}

// A plain byte copy (the MinGW library's copy_file does not overwrite under Wine).
void copyFile(const std::string& from, const std::string& to) {
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    out << in.rdbuf();
    ASSERT_TRUE(in && out) << from << " -> " << to;
}

std::int64_t freeRunFromEnd(const FatVolume& v, std::int64_t count) {
    std::int64_t run = 0;
    for (std::int64_t lcn = v.totalClusters() - 1; lcn >= 0; --lcn) {
        run = v.clusterInUse(lcn) ? 0 : run + 1;
        if (run == count) return lcn;
    }
    return -1;
}

std::unique_ptr<FatVolume> openOver(const std::string& image, long kept, FaultInjectingDevice** fault) {
    std::string error;
    auto file = platform::fat::FileBlockDevice::open(image, false, &error);
    EXPECT_TRUE(file) << error;
    if (!file) return nullptr;
    auto device = std::make_unique<FaultInjectingDevice>(std::move(file), kept);
    if (fault) *fault = device.get();
    platform::fat::OpenOptions options;
    options.device = std::move(device);
    auto v = platform::fat::openFatVolume(image, &error, std::move(options));
    EXPECT_TRUE(v) << error;
    return v;
}

// Moves every file of the root to the end of the volume, in one group.
void moveEveryRootFile(FatVolume& v) {
    v.setIdleCommit(std::chrono::milliseconds(0));
    const auto entries = v.list(v.root());
    ASSERT_TRUE(entries);
    for (const auto& e : *entries) {
        if (e.attributes & platform::FILE_ATTRIBUTE_DIRECTORY) continue;
        const auto n = static_cast<std::int64_t>(v.chain(e.node).size());
        if (n == 0) continue;
        ASSERT_EQ(v.moveClusters(e.node, "", 0, n, freeRunFromEnd(v, n)), platform::ERROR_SUCCESS);
    }
}

TEST(FatDeviceCrash, EveryCutOfAGroupOnTheSystemsDeviceIsRecoveredByTheNextOpen) {
    const char* given = std::getenv("TIDEWELL_CRASH_IMAGE");
    if (given == nullptr || *given == '\0')
        GTEST_SKIP() << "TIDEWELL_CRASH_IMAGE names no FAT image (the Windows test stage gives one)";
    const std::string pristine = given;
    const std::string image = pristine + ".work";
    const auto fresh = [&] { copyFile(pristine, image); };
    fresh();
    std::map<std::string, std::string> files;
    long writes = 0;
    {
        FaultInjectingDevice* counting = nullptr;
        auto v = openOver(image, -1, &counting);
        ASSERT_TRUE(v);
        readFiles(*v, v->root(), "", &files);
        ASSERT_FALSE(files.empty());
        moveEveryRootFile(*v);
        ASSERT_TRUE(v->close());
        writes = counting->writesOffered();
    }
    ASSERT_GT(writes, 4);
    long replayed = 0;
    for (long k = 0; k <= writes; ++k) {
        SCOPED_TRACE("writes kept: " + std::to_string(k) + " of " + std::to_string(writes));
        fresh();
        {
            auto v = openOver(image, k, nullptr);
            ASSERT_TRUE(v);
            moveEveryRootFile(*v);
            v->close();
        }
        auto v = openOver(image, -1, nullptr);
        ASSERT_TRUE(v);
        replayed += v->recovery() == FatVolume::Recovery::Replayed;
        EXPECT_FALSE(v->dirty()) << v->damage();
        EXPECT_EQ(v->check().lostClusters, 0u);
        EXPECT_FALSE(v->check().needsRepair());
        std::map<std::string, std::string> now;
        readFiles(*v, v->root(), "", &now);
        ASSERT_TRUE(now == files) << "a file was lost or changed";
        ASSERT_TRUE(v->close());
    }
    EXPECT_GT(replayed, 0) << "no cut left a committed group to replay";
    copyFile(image, pristine + ".recovered");
    std::remove(image.c_str());
    std::printf("[ crash    ] %ld cuts on the system's device, %ld replayed from the journal\n", writes + 1, replayed);
}

}  // namespace
}  // namespace tw::testing
