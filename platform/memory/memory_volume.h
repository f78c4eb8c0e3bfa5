// A volume that lives in memory and keeps real state: a cluster bitmap, a tree of directories
// and files whose streams have extents (stretches without clusters included), named streams,
// reparse points, items that refuse to open, a dirty flag and S.M.A.R.T. data. A move really
// moves: it fails on clusters that are not free and otherwise updates the bitmap and the extents.
// NTFS volumes carry an MFT zone and a "$MFT" file at the root; FAT-flavoured ones have neither.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/volume/volume_model.h"
#include "platform/memory/fault_plan.h"

namespace tw::platform::emulated {

// One run of a stream as the builder takes it: first volume cluster (-1 for a stretch without
// clusters) and length in clusters. Inside a gtest TEST body write emulated::Run, since the
// test's own Run() method hides the plain name.
struct Run {
    std::int64_t lcn = -1;
    std::int64_t length = 0;
};

struct MemoryVolumeOptions {
    std::string fileSystem = "NTFS";  // "NTFS", "FAT" or "FAT32"
    std::int64_t totalClusters = 100000;
    std::uint32_t sectorsPerCluster = 8;
    std::uint32_t bytesPerSector = 512;
    std::string label = "MEMORY";
    std::uint32_t serialNumber = 0x2A1D0C57u;
    DWORD driveType = DRIVE_FIXED;
    bool writable = true;
    // NTFS only: a "$MFT" file at the root, not listed by directory searches (as Windows hides its
    // metafiles). With no runs given it takes 64 clusters at a quarter of the volume (fewer on a
    // small volume), and the MFT zone starts there and spans an eighth of the volume.
    bool withMft = true;
    std::vector<Run> mftRuns;
};

class MemoryVolume : public VolumeModel {
  public:
    // The calls a test can make fail on their n-th use (counted from 1, every call counted).
    using Call = FaultCall;

    explicit MemoryVolume(MemoryVolumeOptions options = {});

    // --- builder (throws std::invalid_argument on a bad path or an allocation that overlaps
    // clusters in use; meant for tests) ---------------------------------------------------------
    // Paths are relative to the root with backslashes ("Windows\\Prefetch\\a.pf"); missing parent
    // directories are created. "" names the root itself.
    NodeId addDirectory(const std::string& path, const std::vector<Run>& runs = {});
    NodeId addFile(const std::string& path, const std::vector<Run>& runs, std::uint64_t size = 0);
    void addStream(NodeId node, const std::string& name, const std::vector<Run>& runs);
    void setRefusal(NodeId node, OpenRefusal refusal);
    void setReparsePoint(NodeId node);
    void setAttributes(NodeId node, DWORD attributes);
    void setContent(NodeId node, std::string content);
    // Clusters in use that belong to no file (boot area, system metadata).
    void markUsed(std::int64_t lcn, std::int64_t count);
    void setMftZone(std::int64_t start, std::int64_t end);
    void setDirty(bool dirty) { dirty_ = dirty; }
    void setSmart(const std::uint8_t* attributes512);
    void setWritable(bool writable) { options_.writable = writable; }
    // Fails the n-th call of that kind from now on with error (a bitmap read through the
    // personality fails with it, a move returns it; extents, byte and content reads give nothing).
    void failNth(Call call, int n, DWORD error) { faults_.failNth(call, n, error); }

    // --- inspection for tests ------------------------------------------------------------------
    bool clusterInUse(std::int64_t lcn) const;
    std::vector<Run> runsOf(NodeId node, const std::string& stream = "") const;
    std::optional<NodeId> find(const std::string& path) const;
    int callCount(Call call) const { return faults_.count(call); }

    // --- VolumeModel ---------------------------------------------------------------------------
    std::string fileSystemName() const override { return options_.fileSystem; }
    std::string label() const override { return options_.label; }
    std::uint32_t serialNumber() const override { return options_.serialNumber; }
    std::uint32_t bytesPerSector() const override { return options_.bytesPerSector; }
    std::uint32_t sectorsPerCluster() const override { return options_.sectorsPerCluster; }
    std::int64_t totalClusters() const override { return options_.totalClusters; }
    std::int64_t freeClusters() const override { return options_.totalClusters - usedClusters_; }
    DWORD driveType() const override { return options_.driveType; }
    bool writable() const override { return options_.writable; }
    void readBitmap(std::int64_t startLcn, std::int64_t count, std::uint8_t* out) const override;
    DWORD readBitmapChecked(std::int64_t startLcn, std::int64_t count, std::uint8_t* out) override;
    NodeId root() const override { return kRoot; }
    std::optional<std::vector<DirEntry>> list(NodeId dir) const override;
    std::optional<NodeId> lookup(NodeId dir, const std::string& name) const override;
    DWORD attributes(NodeId node) const override;
    std::vector<std::string> streams(NodeId node) const override;
    std::optional<std::vector<Extent>> extents(NodeId node, const std::string& stream) const override;
    OpenRefusal openRefusal(NodeId node) const override;
    DWORD moveClusters(NodeId node, const std::string& stream, std::int64_t startVcn, std::int64_t count,
                       std::int64_t targetLcn) override;
    bool readBytes(std::uint64_t offset, std::uint32_t count, std::uint8_t* out) const override;
    std::optional<std::string> readContent(NodeId node) const override;
    bool ntfsMftZone(std::int64_t* zoneStart, std::int64_t* zoneEnd) const override;
    bool dirty() const override { return dirty_; }
    bool smartAttributes(std::uint8_t* out512) const override;

  private:
    static constexpr NodeId kRoot = 1;

    struct Stream {
        std::string name;  // "" for the main stream
        std::vector<Run> runs;
    };
    struct Node {
        std::string name;
        NodeId parent = 0;
        bool directory = false;
        bool listed = true;  // false for metafiles ("$MFT")
        DWORD attributes = 0;
        std::uint64_t size = 0;
        std::vector<NodeId> children;
        std::vector<Stream> streams;  // [0] is the main stream
        OpenRefusal refusal = OpenRefusal::None;
        std::optional<std::string> content;
    };

    bool isNtfs() const { return options_.fileSystem == "NTFS"; }
    const Node* node(NodeId id) const;
    Node* node(NodeId id);
    NodeId addNode(const std::string& path, bool directory);
    void allocate(const std::vector<Run>& runs);
    void setBits(std::int64_t lcn, std::int64_t count, bool used);
    bool rangeFree(std::int64_t lcn, std::int64_t count) const;
    std::array<std::uint8_t, 512> bootSector() const;

    MemoryVolumeOptions options_;
    std::vector<std::uint64_t> bitmap_;
    std::int64_t usedClusters_ = 0;
    std::map<NodeId, Node> nodes_;
    NodeId nextNode_ = kRoot + 1;
    std::int64_t mftZoneStart_ = 0;
    std::int64_t mftZoneEnd_ = 0;
    bool dirty_ = false;
    std::optional<std::array<std::uint8_t, 512>> smart_;
    FaultPlan faults_;
};

}  // namespace tw::platform::emulated
