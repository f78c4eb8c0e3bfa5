/*
 * Makes the NTFS images the tests start from, and reads them back in two ways, through the volume
 * class and through the ntfs command-line tools. One standard image is built on first use and kept
 * for the whole program; the damaged and leaking variants are altered copies of its bytes, so the
 * shared original never changes. Listings from both sides are brought to the same sorted form, and
 * run lists to merged extents, so that tests can compare them directly.
 */
#include "tests/ntfs/ntfs_fixture.h"

#include <algorithm>
#include <regex>
#include <sstream>

#include "platform/ntfs/ntfs_image_writer.h"
#include "platform/records.h"

namespace tw::testing {

using platform::emulated::Extent;
using platform::ntfs::NtfsImageWriter;
using platform::ntfs::NtfsVolume;
using platform::getLe16;
using platform::getLe64;
using platform::putLe16;

namespace {

// Needs p->image set beforehand. An ASSERT inside put or dir returns from that lambda only, so
// content and directories gain an entry just for calls that succeeded.
void build(NtfsPristine* p) {
    std::string error;
    auto w = NtfsImageWriter::format(p->image, 16u << 20, 4096, "TIDEWELL", &error);
    ASSERT_TRUE(w) << error;
    // A named stream is kept under "path:stream", the form ntfsCat splits again.
    auto put = [&](const std::string& path, const std::string& data, const std::string& stream = "") {
        ASSERT_TRUE(w->write(path, data, 0, stream)) << w->error();
        p->content[stream.empty() ? path : path + ":" + stream] = data;
    };
    auto dir = [&](const std::string& path) {
        ASSERT_TRUE(w->makeDirectory(path)) << w->error();
        p->directories.push_back(path);
    };
    dir("/Docs");
    dir("/Docs/Inner");
    put(kSmall, patternContent(10000, 1));
    put("/Docs/Inner/Grüße ünï.txt", "hello");  // resident: no clusters
    put(kStreamFile, "main data");
    put(kStreamFile, patternContent(9000, 2), "meta");
    dir("/Deep");
    dir("/Deep/L1");
    dir("/Deep/L1/L2");
    put("/Deep/L1/L2/deep.txt", patternContent(20000, 3));
    // A hole of 2 MiB between two written stretches.
    ASSERT_TRUE(w->write(kSparse, "head", 0)) << w->error();
    ASSERT_TRUE(w->write(kSparse, patternContent(5000, 4), 2u << 20)) << w->error();
    // The hole reads back as zeros: 4 bytes of "head" and 2097148 zeros bring the second stretch
    // to offset 2097152, where it was written.
    p->content[kSparse] = "head" + std::string((2u << 20) - 4, '\0') + patternContent(5000, 4);
    // The folder is marked before its file is written, and listed by hand because dir() is not
    // used for it.
    ASSERT_TRUE(w->setCompressed("/Packed")) << w->error();
    p->directories.push_back("/Packed");
    std::string compressible;
    for (int i = 0; i < 4000; ++i) compressible += "line " + std::to_string(i % 17) + " of a compressible file\n";
    put(kCompressed, compressible);
    dir(kIndexed);
    for (int i = 0; i < 30; ++i) put(std::string(kIndexed) + "/entry number " + std::to_string(i) + ".txt", "x");
    // Appends to two files in turn: each gets hundreds of runs and an attribute list.
    std::string a, b;
    // Each append is exactly one cluster, so the two files take turns on the disk. Seeds 100 to
    // 399 and 1000 to 1299 do not overlap, so no two appends share one.
    for (int i = 0; i < 300; ++i) {
        const std::string pa = patternContent(4096, 100 + i), pb = patternContent(4096, 1000 + i);
        ASSERT_TRUE(w->append(kFragmented, pa)) << w->error();
        ASSERT_TRUE(w->append("/frag2.bin", pb)) << w->error();
        a += pa;
        b += pb;
    }
    p->content[kFragmented] = a;
    p->content["/frag2.bin"] = b;
    ASSERT_TRUE(w->close());
    std::sort(p->directories.begin(), p->directories.end());
}

}  // namespace

// The static directory keeps the image file in place between tests, and the reference stays valid
// until the program ends. Treat the result as read-only: every later caller gets the same object.
const NtfsPristine& ntfsPristine() {
    static TempDir store;
    static std::unique_ptr<NtfsPristine> built;
    if (!built) {
        auto p = std::make_unique<NtfsPristine>();
        p->image = store.file("ntfs.img");
        build(p.get());
        p->bytes = readBytesOf(p->image);
        built = std::move(p);
    }
    return *built;
}

void makeNearlyFullNtfs(const std::string& image, std::uint64_t bytes, std::map<std::string, std::string>& content) {
    std::string error;
    auto w = platform::ntfs::NtfsImageWriter::format(image, bytes, 4096, "FULL", &error);
    ASSERT_TRUE(w) << error;
    // 10 MiB and then 800 KiB, 2760 clusters in all. The filler is not entered in content.
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(w->append("/filler.bin", std::string(1 << 20, 'f')));
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(w->append("/filler.bin", std::string(4096, 'g')));
    std::string gap;
    for (int round = 0; round < 90; ++round) {
        for (int j = 0; j < 20; ++j) {
            // Round 2 with j = 5 writes "/d/f45.txt" holding "x5". After every 20 names one
            // cluster goes to "/gap.bin", which blocks the directory's index from growing in one
            // piece.
            const std::string path = "/d/f" + std::to_string(round * 20 + j) + ".txt";
            ASSERT_TRUE(w->write(path, "x" + std::to_string(j))) << w->error();
            content[path] = "x" + std::to_string(j);
        }
        const std::string piece = patternContent(4096, static_cast<std::uint32_t>(round));
        ASSERT_TRUE(w->append("/gap.bin", piece)) << w->error();
        gap += piece;
    }
    content["/gap.bin"] = gap;
    ASSERT_TRUE(w->close());
}

// EXPECT rather than ASSERT, as gtest's ASSERT needs a void function. A failed open therefore
// returns null, which the caller has to check.
std::unique_ptr<NtfsVolume> openNtfsBytes(std::unique_ptr<platform::fat::BlockDevice> device, bool readOnly) {
    std::string error;
    auto v = NtfsVolume::open(std::move(device), readOnly, &error);
    EXPECT_TRUE(v) << error;
    return v;
}

void overwriteRecordOf(std::vector<std::uint8_t>& bytes, const std::string& path) {
    auto probe = openNtfsBytes(std::make_unique<platform::fat::MemoryBlockDevice>(bytes), true);
    ASSERT_TRUE(probe);
    const auto node = probe->find(path);
    ASSERT_TRUE(node) << path;
    // Start of $MFT plus record number times record size: cluster 4 and record 70 give 16384 +
    // 71680 = 88064. The extents of $MFT are not walked, so the record must lie in its first run.
    const std::uint64_t at =
        static_cast<std::uint64_t>(probe->mftStartLcn()) * 4096 + probe->mftNumber(*node) * probe->recordBytes();
    ASSERT_LE(at + probe->recordBytes(), bytes.size());
    std::fill(bytes.begin() + static_cast<long>(at), bytes.begin() + static_cast<long>(at + probe->recordBytes()), 0xA5);
}

CommandResult ntfsCat(const std::string& image, const std::string& path) {
    // "/Docs/s.txt:meta" becomes stream "meta" of "/Docs/s.txt".
    const auto colon = path.find(':');
    // -f: a volume a cut left marked dirty is read all the same, after a warning line.
    CommandResult r = colon == std::string::npos
                          ? runCommand({"ntfscat", "-f", "-q", image, path})
                          : runCommand({"ntfscat", "-f", "-q", "-n", path.substr(colon + 1), image, path.substr(0, colon)});
    static const std::string kForced = "WARNING: Dirty volume mount was forced by the 'force' mount option.";
    // Only a warning at the very start is cut, with its line break if one follows, so that the
    // output can be compared byte for byte with the content written.
    if (r.output.rfind(kForced, 0) == 0) r.output.erase(0, kForced.size() + (r.output.size() > kForced.size() && r.output[kForced.size()] == '\n' ? 1 : 0));
    return r;
}

// With -n the tool only reports, so the image stays as it was. The report is filled on success and
// failure alike.
bool ntfsfixClean(const std::string& image, std::string* report) {
    const CommandResult r = runCommand({"ntfsfix", "-n", image});
    if (report) *report = r.output;
    return r.status == 0 && r.output.find("was processed successfully") != std::string::npos &&
           r.output.find("FAILED") == std::string::npos && r.output.find("corrupt") == std::string::npos;
}

std::vector<std::uint8_t> mirrorApart(bool ahead) {
    std::vector<std::uint8_t> bytes = ntfsPristine().bytes;
    // The boot sector holds the first cluster of $MFT at 0x30 and of its mirror at 0x38. Record 3
    // starts 3072 bytes further on.
    const std::size_t at = static_cast<std::size_t>(getLe64(bytes.data() + (ahead ? 0x38 : 0x30))) * 4096 + 3 * 1024;
    std::uint8_t* r = bytes.data() + at;
    const std::size_t usa = getLe16(r + 4);
    // The update sequence number stands in the record's array and in the last two bytes of each
    // 512-byte sector. All three must change together, or the record would read as torn.
    const auto next = static_cast<std::uint16_t>(getLe16(r + usa) + 1);
    putLe16(r + usa, next);
    putLe16(r + 510, next);
    putLe16(r + 1022, next);
    return bytes;
}

Leaked leak(std::int64_t count) {
    Leaked out;
    out.bytes = ntfsPristine().bytes;
    auto v = openNtfsBytes(std::make_unique<platform::fat::MemoryBlockDevice>(out.bytes), true);
    EXPECT_TRUE(v);
    if (!v) return out;
    out.freeBefore = v->freeClusters();
    for (std::int64_t lcn = v->totalClusters() - 1; lcn >= 0 && std::ssize(out.clusters) < count; --lcn)
        if (!v->clusterInUse(lcn)) out.clusters.push_back(lcn);
    // One more, the first free cluster from the middle upwards. v does not learn of the clusters
    // already picked, so count must leave some free in the upper half.
    for (std::int64_t lcn = v->totalClusters() / 2; lcn < v->totalClusters(); ++lcn)
        if (!v->clusterInUse(lcn)) {
            out.clusters.push_back(lcn);
            break;
        }
    // The offsets below are reckoned from the first extent alone, hence the check for a single
    // piece.
    const auto bitmap = *v->extents(*v->lookup(v->root(), "$Bitmap"), "");
    EXPECT_EQ(bitmap.size(), 1u) << "the fixture's $Bitmap is in one piece";
    // One bit per cluster, lowest bit first: cluster 4093 is bit 5 of byte 511.
    for (const std::int64_t c : out.clusters)
        out.bytes[static_cast<std::size_t>(bitmap.front().lcn * 4096 + c / 8)] |= static_cast<std::uint8_t>(1u << (c % 8));
    return out;
}

std::vector<std::string> ntfsLsTree(const std::string& image) {
    const CommandResult r = runCommand({"ntfsls", "-R", "-a", image});
    std::vector<std::string> out;
    std::istringstream in(r.output);
    std::string line, dir;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        // A heading such as "/Docs/Inner:" gives the folder for the names after it. Names cannot
        // contain '/', so none is taken for a heading.
        if (line.back() == ':' && line.front() == '/') {
            dir = line.substr(0, line.size() - 1);
            if (dir == "/") dir = "";
            continue;
        }
        // Names with '$' are dropped in the root only; deeper down they are kept.
        if (line == "." || line == ".." || (dir.empty() && line.front() == '$')) continue;
        out.push_back(dir + "/" + line);
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<std::string> modelTree(const NtfsVolume& v) {
    std::vector<std::string> out;
    for (const auto& [path, node] : v.allItems())
        if (path != "/") out.push_back(path);
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<Extent> ntfsInfoRuns(const std::string& image, const std::string& path, const std::string& attribute) {
    const CommandResult r = runCommand({"ntfsinfo", "-v", "-F", path, image});
    std::vector<Extent> out;
    std::istringstream in(r.output);
    std::string line;
    bool inAttribute = false;
    static const std::regex run(R"(^\s+0x([0-9a-f]+)\s+(0x[0-9a-f]+|<HOLE>|-?\d+)\s+0x([0-9a-f]+)\s*$)");
    while (std::getline(in, line)) {
        if (line.rfind("Dumping attribute ", 0) == 0) {
            // The space after the name keeps a longer attribute name from matching. A stream with
            // an attribute list shows several such sections, and their runs are gathered into one
            // list.
            inAttribute = line.find("Dumping attribute " + attribute + " ") == 0;
            continue;
        }
        std::smatch m;
        if (!inAttribute || !std::regex_match(line, m, run)) continue;
        const std::int64_t vcn = std::stoll(m[1], nullptr, 16);
        const std::string l = m[2];
        // Holes, and anything else not given in hex, become -1.
        const std::int64_t lcn = l.rfind("0x", 0) == 0 ? std::stoll(l.substr(2), nullptr, 16) : -1;
        const std::int64_t length = std::stoll(m[3], nullptr, 16);
        if (!out.empty()) {
            // An extent stores only its end, so the last one starts where the one before it ended,
            // or at 0.
            const std::int64_t start = out.size() > 1 ? out[out.size() - 2].nextVcn : 0;
            Extent& last = out.back();
            // Joins runs that continue each other in the file and on the disk, as when a run is
            // split between two records. An extent of VCN 4 to 10 at cluster 100 ends before 106,
            // so a run at VCN 10, cluster 106, length 3 extends it to 13. Adjacent holes join too.
            if (last.nextVcn == vcn && ((last.lcn < 0 && lcn < 0) ||
                                        (last.lcn >= 0 && lcn >= 0 && last.lcn + (last.nextVcn - start) == lcn))) {
                last.nextVcn = vcn + length;
                continue;
            }
        }
        out.push_back(Extent{vcn + length, lcn});
    }
    return out;
}

// Stops at the first difference in path order, and tells a failed read from wrong content.
std::string firstChangedFile(const std::string& image) {
    for (const auto& [path, content] : ntfsPristine().content) {
        const CommandResult r = ntfsCat(image, path);
        if (r.status != 0) return path + ": ntfscat failed: " + r.output;
        if (r.output != content) return path + ": content differs";
    }
    return "";
}

}  // namespace tw::testing
