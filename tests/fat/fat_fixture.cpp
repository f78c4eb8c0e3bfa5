/*
 * Gives each test its own FAT image and a view of it through the backend. The first request for a
 * FAT type builds the standard image and records its tree; SetUp then copies that image, so tests
 * may write to their copy while the shared one must stay unchanged. openImage opens the copy, and
 * walkTree lists a volume from its root.
 */
#include "tests/fat/fat_fixture.h"

#include <array>

namespace tw::testing {

using platform::emulated::NodeId;
using platform::fat::FatType;
using platform::fat::FatVolume;

const Pristine& pristineFixture(FatType type) {
    // Built once per test program: mtools runs are the slow part of these tests.
    static TempDir store;
    // Indexed by the numeric value of FatType, which must stay within 0 to 2.
    static std::array<std::unique_ptr<Pristine>, 3> built;
    auto& slot = built[static_cast<int>(type)];
    if (!slot) {
        auto p = std::make_unique<Pristine>();
        p->image = store.file(std::string(fatTypeName(type)) + ".img");
        makeStandardFixture(p->image, type);
        p->tree = readTree(p->image);
        slot = std::move(p);
    }
    return *slot;
}

std::map<std::string, NodeId> walkTree(const FatVolume& v) {
    std::map<std::string, NodeId> out;
    std::vector<std::pair<std::string, NodeId>> pending{{"", v.root()}};
    while (!pending.empty()) {
        auto [prefix, dir] = pending.back();
        pending.pop_back();
        auto entries = v.list(dir);
        // A directory that cannot be listed still appears itself, through its parent.
        if (!entries) continue;
        for (const auto& e : *entries) {
            // Following these links would walk in circles.
            if (e.name == "." || e.name == "..") continue;
            const std::string path = prefix + e.name;
            out[path] = e.node;
            if (e.attributes & platform::FILE_ATTRIBUTE_DIRECTORY) pending.emplace_back(path + "/", e.node);
        }
    }
    return out;
}

void FatTest::SetUp() {
    const Pristine& p = pristineFixture(type());
    image = dir.file("volume.img");
    copySparse(p.image, image);
}

std::unique_ptr<FatVolume> FatTest::openImage(bool readOnly) {
    std::string error;
    platform::fat::OpenOptions options;
    options.readOnly = readOnly;
    auto v = platform::fat::openFatVolume(image, &error, std::move(options));
    // A null volume is still returned, so callers must check it.
    EXPECT_TRUE(v) << error;
    return v;
}

std::string fatParamName(const ::testing::TestParamInfo<FatType>& info) {
    return fatTypeName(info.param);
}

}  // namespace tw::testing
