// A memory volume mounted in an emulated personality, for tests of the layers above the seam:
//   MemoryDrive d;                       // NTFS, 100000 clusters, at C:
//   d.volume->addFile("a", {{100, 5}, {-1, 3}, {300, 5}});
//   engine code then calls d.api.CreateFileW("\\\\?\\C:\\a", ...).
#pragma once

#include <memory>
#include <string>

#include "platform/emulated/emulated_api.h"
#include "platform/emulated/host.h"
#include "platform/memory/memory_volume.h"

namespace tw::testing {

// A volume of that many clusters without the $MFT file, so every cluster is the test's to place.
inline platform::emulated::MemoryVolumeOptions plainVolume(std::int64_t clusters, std::string fs = "NTFS") {
    platform::emulated::MemoryVolumeOptions o;
    o.totalClusters = clusters;
    o.fileSystem = std::move(fs);
    o.withMft = false;
    return o;
}

struct MemoryDrive {
    explicit MemoryDrive(platform::emulated::MemoryVolumeOptions options = {}, char letter = 'C');

    // Mounts one more memory volume at letter and returns it (owned by api).
    platform::emulated::MemoryVolume* mount(char letter,
                                            platform::emulated::MemoryVolumeOptions options = {});

    platform::emulated::NullHostServices host;
    platform::emulated::EmulatedApi api{host};
    platform::emulated::MemoryVolume* volume = nullptr;
};

}  // namespace tw::testing
