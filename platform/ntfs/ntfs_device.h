// The NTFS library reaches its storage through a table of device operations; this one hands every
// read, write and flush to one of our block devices, so an image, a partition of it, a buffer in
// memory or a device that simulates a crash all sit under the library alike.
#pragma once

#include <memory>
#include <string>

#include "platform/fat/block_device.h"

struct ntfs_device;

namespace tw::platform::ntfs {

class LibraryDevice {
  public:
    // device must outlive this object; writes are refused when readOnly is set.
    LibraryDevice(fat::BlockDevice* device, bool readOnly, const std::string& name);
    ~LibraryDevice();
    LibraryDevice(const LibraryDevice&) = delete;
    LibraryDevice& operator=(const LibraryDevice&) = delete;

    // The library's handle; mounting takes it over (unmounting frees it), so call release() once
    // the library owns it.
    ::ntfs_device* handle() const { return handle_; }
    void release() { handle_ = nullptr; }

    fat::BlockDevice* device;
    bool readOnly;
    long long position = 0;
    bool failed = false;  // a read, write or flush failed

  private:
    ::ntfs_device* handle_ = nullptr;
};

}  // namespace tw::platform::ntfs
