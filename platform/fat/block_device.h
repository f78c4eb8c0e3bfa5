// The storage under a FAT volume: an image file or a block device, a window onto one partition of
// it, a byte buffer (fuzzing), and a device that simulates a crash by dropping every write after
// the k-th. Offsets are bytes from the start of the device; every call reports failure instead of
// reading or writing past the end, and lastError() tells why in a Win32 code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/api.h"
#include "platform/fat/storage_identity.h"

namespace tw::platform::fat {

class BlockDevice {
  public:
    virtual ~BlockDevice() = default;
    // False on an I/O error or a range that does not lie wholly inside the device.
    virtual bool read(std::uint64_t offset, void* out, std::size_t count) const = 0;
    virtual bool write(std::uint64_t offset, const void* data, std::size_t count) = 0;
    // Makes every write so far durable (fdatasync on files and devices).
    virtual bool flush() = 0;
    virtual std::uint64_t size() const = 0;
    virtual bool writable() const = 0;
    // DRIVE_FIXED, or DRIVE_REMOVABLE for a removable block device.
    virtual DWORD driveType() const { return DRIVE_FIXED; }
    // The block device node this storage is ("/dev/sdb1"), empty for image files; the disk's
    // S.M.A.R.T. data is asked of the disk under it.
    virtual std::string blockDevicePath() const { return {}; }
    // The Win32 code of the last failed read, write or flush (ERROR_SUCCESS before any failed):
    // ERROR_DISK_FULL, ERROR_IO_DEVICE, ERROR_WRITE_PROTECT, ERROR_DEVICE_NOT_CONNECTED, ...
    virtual DWORD lastError() const { return error_; }

  protected:
    mutable DWORD error_ = ERROR_SUCCESS;
};

// The Win32 code for an errno value of a failed read (reading) or write or flush: EIO gives
// ERROR_READ_FAULT to a read and ERROR_IO_DEVICE to a write or flush, ENOSPC ERROR_DISK_FULL, EROFS/EPERM/EACCES ERROR_WRITE_PROTECT, ENODEV/ENXIO
// ERROR_DEVICE_NOT_CONNECTED; anything else ERROR_READ_FAULT or ERROR_WRITE_FAULT.
DWORD errorFromErrno(int err, bool reading);

// An image file or a block device, opened exclusively: the bytes it covers are claimed (see
// StorageClaim: in this process and against other programs), block devices are opened with O_EXCL
// and refused while they, a partition of them or the disk they belong to is mounted. Two
// partitions of one block device in this process share its one exclusive descriptor. open() gives
// nullptr and a message on refusal; nothing is written by opening. A file or device this user may
// not write, or a read-only block device (a write-protected card, a read-only loop device), opens
// read-only (writable() false) rather than failing. On Windows the file or device ("\\.\E:",
// "\\.\PhysicalDrive1") is opened sharing nothing for writing (reading only when read-only), a
// volume device is locked, and reads and writes are positional.
class FileBlockDevice : public BlockDevice {
  public:
    // claimWhole false leaves the claim to the caller, who knows which part it uses (claim()).
    // sources: where the mount tables and the read-only flag are read (the system's by default).
    static std::unique_ptr<FileBlockDevice> open(const std::string& path, bool readOnly, std::string* error,
                                                 bool claimWhole = true, const HostSources& sources = {});
    ~FileBlockDevice() override;
    FileBlockDevice(const FileBlockDevice&) = delete;
    FileBlockDevice& operator=(const FileBlockDevice&) = delete;

    // Claims bytes [offset, offset + length) of this device (partition: a partition of its table)
    // for the device's lifetime, for writing when it is writable; false and a message when they
    // are held already. drive names the holder in messages ("C:", or "").
    bool claim(std::uint64_t offset, std::uint64_t length, bool partition, const std::string& drive,
               std::string* error);
    // What the path reaches: the file or disk and the range of it this device covers.
    const StorageIdentity& storage() const { return storage_; }

    bool read(std::uint64_t offset, void* out, std::size_t count) const override;
    bool write(std::uint64_t offset, const void* data, std::size_t count) override;
    bool flush() override;
    std::uint64_t size() const override { return size_; }
    bool writable() const override { return writable_; }
    DWORD driveType() const override { return driveType_; }
    std::string blockDevicePath() const override { return blockPath_; }
    // The logical sector size of a block device (512 for image files); partition tables count in it.
    std::uint32_t logicalSectorSize() const { return logicalSector_; }

  private:
    struct Descriptor;
    FileBlockDevice() = default;
    std::shared_ptr<Descriptor> descriptor_;
    int fd_ = -1;
    void* handle_ = nullptr;  // Windows: the file or device
    std::string path_;
    StorageIdentity storage_;
    std::unique_ptr<StorageClaim> claim_;
    std::uint64_t size_ = 0;
    bool writable_ = false;
    DWORD driveType_ = DRIVE_FIXED;
    std::string blockPath_;
    std::uint32_t logicalSector_ = 512;
};

// Bytes [offset, offset + length) of another device, seen as a device of its own (one partition).
class SliceDevice : public BlockDevice {
  public:
    SliceDevice(std::unique_ptr<BlockDevice> inner, std::uint64_t offset, std::uint64_t length);
    bool read(std::uint64_t offset, void* out, std::size_t count) const override;
    bool write(std::uint64_t offset, const void* data, std::size_t count) override;
    bool flush() override { return inner_->flush(); }
    std::uint64_t size() const override { return length_; }
    bool writable() const override { return inner_->writable(); }
    DWORD driveType() const override { return inner_->driveType(); }
    std::string blockDevicePath() const override { return inner_->blockDevicePath(); }
    DWORD lastError() const override { return error_ != ERROR_SUCCESS ? error_ : inner_->lastError(); }

  private:
    bool inside(std::uint64_t offset, std::size_t count) const;
    std::unique_ptr<BlockDevice> inner_;
    std::uint64_t offset_;
    std::uint64_t length_;
};

// A device held in memory (fuzzing, tests of malformed images).
class MemoryBlockDevice : public BlockDevice {
  public:
    explicit MemoryBlockDevice(std::vector<std::uint8_t> bytes, bool writable = true)
        : bytes_(std::move(bytes)), writable_(writable) {}
    bool read(std::uint64_t offset, void* out, std::size_t count) const override;
    bool write(std::uint64_t offset, const void* data, std::size_t count) override;
    bool flush() override { return true; }
    std::uint64_t size() const override { return bytes_.size(); }
    bool writable() const override { return writable_; }
    const std::vector<std::uint8_t>& bytes() const { return bytes_; }
    int writes() const { return writes_; }

  private:
    std::vector<std::uint8_t> bytes_;
    bool writable_;
    int writes_ = 0;
};

// Passes the first keptWrites writes to the inner device; every later one is silently dropped, as
// a power cut at that instant would (the volume above carries on, but nothing more reaches the
// disk), or, in Fail mode, reported as an I/O error with the code `failure` (a full disk, a
// device that went away, ...). Counts every write offered. keptWrites < 0 keeps them all (a
// counting run).
class FaultInjectingDevice : public BlockDevice {
  public:
    enum class Mode { Drop, Fail };
    FaultInjectingDevice(std::unique_ptr<BlockDevice> inner, long keptWrites, Mode mode = Mode::Drop,
                         DWORD failure = ERROR_WRITE_FAULT)
        : inner_(std::move(inner)), kept_(keptWrites), mode_(mode), failure_(failure) {}
    bool read(std::uint64_t offset, void* out, std::size_t count) const override {
        return inner_->read(offset, out, count);
    }
    bool write(std::uint64_t offset, const void* data, std::size_t count) override;
    bool flush() override;
    std::uint64_t size() const override { return inner_->size(); }
    bool writable() const override { return inner_->writable(); }
    DWORD driveType() const override { return inner_->driveType(); }
    DWORD lastError() const override { return error_ != ERROR_SUCCESS ? error_ : inner_->lastError(); }

    long writesOffered() const { return offered_; }
    bool crashed() const { return kept_ >= 0 && offered_ > kept_; }

  private:
    std::unique_ptr<BlockDevice> inner_;
    long kept_;
    Mode mode_;
    DWORD failure_;
    long offered_ = 0;
};

}  // namespace tw::platform::fat
