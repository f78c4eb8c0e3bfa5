/*
 * Hands memory volumes over to the emulated API that the drive holds, and keeps plain pointers so
 * a test can go on filling a mounted volume.
 */
#include "tests/support/memory_fixture.h"

namespace tw::testing {

using platform::emulated::MemoryVolume;
using platform::emulated::MemoryVolumeOptions;

MemoryDrive::MemoryDrive(MemoryVolumeOptions options, char letter) {
    volume = mount(letter, std::move(options));
}

MemoryVolume* MemoryDrive::mount(char letter, MemoryVolumeOptions options) {
    auto owned = std::make_unique<MemoryVolume>(std::move(options));
    // Taken before the move below empties owned.
    MemoryVolume* raw = owned.get();
    api.mount(letter, std::move(owned));
    return raw;
}

}  // namespace tw::testing
