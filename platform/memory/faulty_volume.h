// Any volume model with chosen calls made to fail: wraps a model (a FAT image, a memory volume)
// and forwards every call, except that the n-th call of a kind fails as FaultPlan says. A failed
// bitmap read returns its error, a failed move returns its error and changes nothing, failed
// extent, byte and content reads give nothing.
#pragma once

#include <memory>

#include "platform/volume/volume_model.h"
#include "platform/memory/fault_plan.h"

namespace tw::platform::emulated {

class FaultyVolume : public VolumeModel {
  public:
    explicit FaultyVolume(std::unique_ptr<VolumeModel> inner) : inner_(std::move(inner)) {}

    void failNth(FaultCall call, int n, DWORD error) { faults_.failNth(call, n, error); }
    int callCount(FaultCall call) const { return faults_.count(call); }
    VolumeModel& inner() { return *inner_; }

    std::string fileSystemName() const override { return inner_->fileSystemName(); }
    std::string label() const override { return inner_->label(); }
    std::uint32_t serialNumber() const override { return inner_->serialNumber(); }
    std::uint32_t bytesPerSector() const override { return inner_->bytesPerSector(); }
    std::uint32_t sectorsPerCluster() const override { return inner_->sectorsPerCluster(); }
    std::int64_t totalClusters() const override { return inner_->totalClusters(); }
    std::int64_t freeClusters() const override { return inner_->freeClusters(); }
    DWORD driveType() const override { return inner_->driveType(); }
    bool writable() const override { return inner_->writable(); }
    void readBitmap(std::int64_t startLcn, std::int64_t count, std::uint8_t* out) const override {
        inner_->readBitmap(startLcn, count, out);
    }
    DWORD readBitmapChecked(std::int64_t startLcn, std::int64_t count, std::uint8_t* out) override;
    NodeId root() const override { return inner_->root(); }
    std::optional<std::vector<DirEntry>> list(NodeId dir) const override { return inner_->list(dir); }
    std::optional<NodeId> lookup(NodeId dir, const std::string& name) const override {
        return inner_->lookup(dir, name);
    }
    DWORD attributes(NodeId node) const override { return inner_->attributes(node); }
    std::vector<std::string> streams(NodeId node) const override { return inner_->streams(node); }
    std::optional<std::vector<Extent>> extents(NodeId node, const std::string& stream) const override;
    OpenRefusal openRefusal(NodeId node) const override { return inner_->openRefusal(node); }
    DWORD moveClusters(NodeId node, const std::string& stream, std::int64_t startVcn, std::int64_t count,
                       std::int64_t targetLcn) override;
    bool readBytes(std::uint64_t offset, std::uint32_t count, std::uint8_t* out) const override;
    std::optional<std::string> readContent(NodeId node) const override;
    bool ntfsMftZone(std::int64_t* zoneStart, std::int64_t* zoneEnd) const override {
        return inner_->ntfsMftZone(zoneStart, zoneEnd);
    }
    bool dirty() const override { return inner_->dirty(); }
    bool smartAttributes(std::uint8_t* out512) const override { return inner_->smartAttributes(out512); }

  private:
    std::unique_ptr<VolumeModel> inner_;
    FaultPlan faults_;
};

}  // namespace tw::platform::emulated
