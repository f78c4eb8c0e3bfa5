// Reading a real NTFS volume made by mkntfs and the NTFS library: the tree, names, streams,
// runs, holes, compression units, the bitmap and the volume figures, checked against what the
// independent tools (ntfsls, ntfsinfo, ntfscat) report of the same image.
#include "platform/emulated/emulated_api.h"
#include "platform/emulated/host.h"
#include "platform/records.h"
#include "tests/ntfs/ntfs_fixture.h"

namespace tw::testing {
namespace {

using namespace platform;
using platform::emulated::Extent;
using platform::emulated::NodeId;

std::unique_ptr<ntfs::NtfsVolume> openPristine(bool readOnly = true) {
    return openNtfsBytes(std::make_unique<fat::MemoryBlockDevice>(ntfsPristine().bytes), readOnly);
}

std::string streamOf(const std::string& path) {
    const auto colon = path.find(':');
    return colon == std::string::npos ? "" : path.substr(colon + 1);
}

TEST(NtfsRead, TheTreeIsTheOneNtfslsLists) {
    auto v = openPristine();
    ASSERT_TRUE(v);
    EXPECT_EQ(v->damage(), "");
    EXPECT_EQ(v->notice(), "");
    const auto tree = modelTree(*v);
    EXPECT_EQ(tree, ntfsLsTree(ntfsPristine().image));
    EXPECT_GT(tree.size(), 40u);
    // Metafiles are found by name but not listed; names compare as the volume folds them.
    const auto mft = v->lookup(v->root(), "$MFT");
    ASSERT_TRUE(mft);
    EXPECT_EQ(v->mftNumber(*mft), 0u);
    EXPECT_TRUE(v->find("/docs/INNER/GRÜßE ÜNÏ.TXT"));
    EXPECT_TRUE(v->find("\\Deep\\l1\\L2\\DEEP.txt"));
    EXPECT_FALSE(v->find("/Docs/missing"));
    const auto rootList = *v->list(v->root());
    for (const auto& e : rootList) EXPECT_NE(e.name.front(), '$') << e.name;
    const auto inner = *v->list(*v->find("/Docs/Inner"));
    ASSERT_GE(inner.size(), 4u);
    EXPECT_EQ(inner[0].name, ".");
    EXPECT_EQ(inner[1].name, "..");
    EXPECT_EQ(inner[1].node, *v->find("/Docs"));
}

TEST(NtfsRead, EveryFileAndStreamReadsAsNtfscatReadsIt) {
    auto v = openPristine();
    ASSERT_TRUE(v);
    const NtfsPristine& p = ntfsPristine();
    for (const auto& [path, content] : p.content) {
        SCOPED_TRACE(path);
        const auto node = v->find(path.substr(0, path.find(':')));
        ASSERT_TRUE(node);
        const auto got = v->readStream(*node, streamOf(path));
        ASSERT_TRUE(got);
        EXPECT_TRUE(*got == content) << "differs from what was written";
        const CommandResult cat = ntfsCat(p.image, path);
        ASSERT_EQ(cat.status, 0) << cat.output;
        EXPECT_TRUE(cat.output == *got) << "differs from ntfscat";
    }
    const auto s = *v->find(kStreamFile);
    EXPECT_EQ(v->streams(s), std::vector<std::string>{"meta"});
    EXPECT_EQ(v->attributes(s) & FILE_ATTRIBUTE_DIRECTORY, 0u);
    EXPECT_NE(v->attributes(*v->find("/Docs")) & FILE_ATTRIBUTE_DIRECTORY, 0u);
}

TEST(NtfsRead, RunsAreTheOnesNtfsinfoShows) {
    auto v = openPristine();
    ASSERT_TRUE(v);
    const std::string& image = ntfsPristine().image;
    struct Case {
        std::string path, stream, attribute;
    };
    const Case cases[] = {
        {kFragmented, "", "$DATA"},    // spread over several records through the attribute list
        {"/frag2.bin", "", "$DATA"},
        {kSmall, "", "$DATA"},
        {kStreamFile, "meta", "$DATA"},
        {kSparse, "", "$DATA"},
        {kCompressed, "", "$DATA"},
        {kIndexed, "", "$INDEX_ALLOCATION"},  // a directory's main stream is its index
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path + ":" + c.stream);
        const auto node = v->find(c.path);
        ASSERT_TRUE(node);
        const auto ours = v->extents(*node, c.stream);
        ASSERT_TRUE(ours);
        std::vector<Extent> theirs = ntfsInfoRuns(image, c.path, c.attribute);
        // (The main stream of the file with a named one is kept in its record, so every $DATA
        // run ntfsinfo shows for it is the named stream's.)
        ASSERT_EQ(ours->size(), theirs.size());
        for (std::size_t i = 0; i < ours->size(); ++i) {
            EXPECT_EQ((*ours)[i].nextVcn, theirs[i].nextVcn) << i;
            EXPECT_EQ((*ours)[i].lcn, theirs[i].lcn) << i;
        }
        EXPECT_FALSE(ours->empty());
    }
    const auto frag = *v->extents(*v->find(kFragmented), "");
    EXPECT_GT(frag.size(), 100u);
    // Holes read as -1; so do the unallocated tails of compression units.
    const auto sparse = *v->extents(*v->find(kSparse), "");
    ASSERT_GE(sparse.size(), 3u);
    EXPECT_EQ(sparse[1].lcn, -1);
    const auto packed = *v->extents(*v->find(kCompressed), "");
    EXPECT_TRUE(std::any_of(packed.begin(), packed.end(), [](const Extent& e) { return e.lcn == -1; }));
    EXPECT_NE(v->attributes(*v->find(kCompressed)) & 0x800u, 0u);
    EXPECT_NE(v->attributes(*v->find(kSparse)) & 0x200u, 0u);
    // Data kept in the record has no clusters at all.
    EXPECT_TRUE(v->extents(*v->find("/Docs/Inner/Grüße ünï.txt"), "")->empty());
}

TEST(NtfsRead, EveryRunLiesOnClustersTheBitmapHasInUse) {
    auto v = openPristine();
    ASSERT_TRUE(v);
    std::vector<bool> owned(static_cast<std::size_t>(v->totalClusters()), false);
    std::int64_t ownedCount = 0;
    std::vector<std::pair<std::string, NodeId>> items = v->allItems();
    for (const char* meta : {"$MFT", "$MFTMirr", "$LogFile", "$Bitmap", "$Boot", "$UpCase", "$Secure"})
        items.emplace_back(meta, *v->lookup(v->root(), meta));
    for (const auto& [path, node] : items) {
        std::vector<std::string> names{""};
        for (const auto& s : v->streams(node)) names.push_back(s);
        for (const auto& s : names) {
            const auto ext = v->extents(node, s);
            ASSERT_TRUE(ext) << path;
            std::int64_t vcn = 0;
            for (const Extent& e : *ext) {
                for (std::int64_t c = e.lcn; e.lcn >= 0 && c < e.lcn + (e.nextVcn - vcn); ++c) {
                    ASSERT_TRUE(v->clusterInUse(c)) << path << " cluster " << c;
                    ASSERT_FALSE(owned[static_cast<std::size_t>(c)]) << path << " shares cluster " << c;
                    owned[static_cast<std::size_t>(c)] = true;
                    ++ownedCount;
                }
                vcn = e.nextVcn;
            }
        }
    }
    const std::int64_t used = v->totalClusters() - v->freeClusters();
    EXPECT_LE(ownedCount, used);
    EXPECT_GT(ownedCount, used * 9 / 10) << "most clusters in use belong to a file read";
    // The free count is the one ntfsinfo reads from the same bitmap.
    const CommandResult info = runCommand({"ntfsinfo", "-m", ntfsPristine().image});
    EXPECT_NE(info.output.find("Free Clusters: " + std::to_string(v->freeClusters()) + " ("), std::string::npos)
        << info.output;
}

TEST(NtfsRead, TheVolumeFiguresComeFromTheVolume) {
    auto volume = openPristine(false);
    ASSERT_TRUE(volume);
    auto* v = volume.get();
    EXPECT_EQ(v->fileSystemName(), "NTFS");
    EXPECT_EQ(v->label(), "TIDEWELL");
    EXPECT_EQ(v->bytesPerSector() * v->sectorsPerCluster(), 4096u);
    EXPECT_EQ(v->totalClusters(), (16 << 20) / 4096 - 1);  // the last cluster holds the backup boot sector
    EXPECT_TRUE(v->writable());
    EXPECT_FALSE(v->dirty());
    const auto mftRuns = *v->extents(*v->lookup(v->root(), "$MFT"), "");
    std::int64_t zoneStart = 0, zoneEnd = 0;
    ASSERT_TRUE(v->ntfsMftZone(&zoneStart, &zoneEnd));
    EXPECT_GT(zoneEnd, zoneStart);

    emulated::NullHostServices host;
    emulated::EmulatedApi api(host);
    api.mount('N', std::move(volume));
    char fsName[32] = {};
    DWORD serial = 0, maxComponent = 0, flags = 0;
    ASSERT_TRUE(api.GetVolumeInformationA("N:\\", nullptr, 0, &serial, &maxComponent, &flags, fsName, 32));
    EXPECT_STREQ(fsName, "NTFS");
    const Handle vol = api.CreateFileW("\\\\.\\N:", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, 0);
    ASSERT_NE(vol, INVALID_HANDLE_VALUE);
    std::uint8_t data[kNtfsVolumeDataSize];
    IoStatusBlock iosb{};
    ASSERT_EQ(api.NtFsControlFile(vol, &iosb, FSCTL_GET_NTFS_VOLUME_DATA, nullptr, 0, data, sizeof data),
              STATUS_SUCCESS);
    // The figures the boot sector and the library give, as ntfsinfo reads them too.
    const std::uint8_t* boot = ntfsPristine().bytes.data();
    EXPECT_EQ(getLe64(data + kNtfsMftStartLcnOffset), getLe64(boot + 48));
    EXPECT_EQ(getLe64(data + 72), getLe64(boot + 56));  // the mirror
    EXPECT_EQ(static_cast<std::int64_t>(getLe64(data + kNtfsMftStartLcnOffset)), mftRuns.front().lcn);
    EXPECT_EQ(getLe32(data + kNtfsBytesPerClusterOffset), 4096u);
    EXPECT_EQ(getLe32(data + 48), 1024u);
    EXPECT_EQ(static_cast<std::int64_t>(getLe64(data + kNtfsMftZoneStartOffset)), zoneStart);
    EXPECT_EQ(static_cast<std::int64_t>(getLe64(data + kNtfsMftZoneEndOffset)), zoneEnd);
    EXPECT_EQ(getLe64(data) & 0xFFFFFFFFu, getLe64(boot + 72) & 0xFFFFFFFFu);  // the serial number
    const CommandResult info = runCommand({"ntfsinfo", "-m", ntfsPristine().image});
    // The zone is the one the library works out from the volume, as ntfsinfo shows it.
    EXPECT_NE(info.output.find("MFT Zone Start: " + std::to_string(zoneStart) + "\n"), std::string::npos) << info.output;
    EXPECT_NE(info.output.find("MFT Zone End: " + std::to_string(zoneEnd) + "\n"), std::string::npos) << info.output;
    api.unmountAll();
}

}  // namespace
}  // namespace tw::testing
