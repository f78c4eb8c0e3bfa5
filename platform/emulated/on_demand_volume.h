// A volume found on a block device that the program opens only while the user works on it: the
// device is opened (exclusively, with the journal settled and the dirty check) by hold(), and
// closed cleanly again by release(), so other tools can use it in between. Every call of the
// model goes to the open volume; the personality holds it before it hands the model out.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/volume/volume_model.h"

namespace tw::platform::emulated {

class OnDemandVolume : public VolumeModel {
  public:
    // Opens the volume: the model, or nullptr with error set.
    using Opener = std::function<std::unique_ptr<VolumeModel>(std::string* error)>;

    // writable: whether the volume opened for writing when it was found (the administrator test
    // asks it while the volume is not held).
    OnDemandVolume(Opener opener, bool writable) : opener_(std::move(opener)), writableWhenFound_(writable) {}

    bool held() const { return inner_ != nullptr; }
    // Opens the volume unless it is open; false, with the open's error in lastOpenError(), when it
    // cannot be opened.
    bool hold();
    // Closes the volume cleanly when it is open; false when that close failed.
    bool release();
    const std::string& lastOpenError() const { return lastOpenError_; }

    std::string fileSystemName() const override;
    std::string label() const override;
    std::uint32_t serialNumber() const override;
    std::uint32_t bytesPerSector() const override;
    std::uint32_t sectorsPerCluster() const override;
    std::int64_t totalClusters() const override;
    std::int64_t freeClusters() const override;
    DWORD driveType() const override;
    bool writable() const override;
    void readBitmap(std::int64_t startLcn, std::int64_t count, std::uint8_t* out) const override;
    DWORD readBitmapChecked(std::int64_t startLcn, std::int64_t count, std::uint8_t* out) override;
    DWORD settle() override;
    bool close() override { return release(); }
    NodeId root() const override;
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
    bool ntfsFigures(NtfsFigures* out) const override;
    bool dirty() const override;
    std::vector<std::string> checkReport() const override;
    std::string journalNote(const std::string& drive) const override;
    bool smartAttributes(std::uint8_t* out512) const override;
    std::string blockDevicePath() const override;

  private:
    Opener opener_;
    bool writableWhenFound_;
    std::unique_ptr<VolumeModel> inner_;
    std::string lastOpenError_;
};

}  // namespace tw::platform::emulated
