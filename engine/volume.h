// Device access to the volume as a whole: open and close, the free-run scan over 4 KB bitmap
// windows, the NTFS MFT zone, raw sector reads.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/engine.h"

namespace tw::engine {

inline constexpr std::size_t kBitmapWindowBytes = 4112;  // 16-byte header + 4096 bitmap bytes
inline constexpr std::int64_t kBitmapWindowClusters = 32768;

// Opens "\\.\" + drive ("C:") for reading, sharing read and write; the invalid handle on failure.
platform::Handle OpenVolume(Engine& e, const std::string& drive);
void CloseVolume(Engine& e, platform::Handle h);

// The list of the free runs of the volume behind VolumeHandle; total becomes its cluster count.
// Empty (total unchanged) when VolumeHandle is invalid. Yields before every window. The list is
// the engine's own, kept from one read to the next: only the runs of bitmap windows that changed
// since are rebuilt, and it stays valid until the next read.
const FreeRunList& ReadFreeRuns(Engine& e, const std::string& drive, std::int32_t& total);

// Adds the runs of one bitmap window (header + bits as returned) to list. k is the next free
// slot on entry and on return; lastWindow tells whether the call reported no more data.
// Carries the open run in ScanCounters(0) and the cursor in ScanCounters(1).
void AppendFreeRuns(Engine& e, const std::uint8_t* window, std::size_t windowBytes, bool lastWindow,
                    FreeRunList& list, std::size_t& k);

bool QueryNtfsVolumeData(Engine& e, const std::string& drive, std::array<std::uint8_t, 96>& record);
// On an NTFS volume sets MftZoneStart and MftZoneEnd; otherwise leaves both.
void ReadMftZone(Engine& e, const std::string& drive);
// Reads count bytes from sector of VolumeDevicePath into SectorReadBuffer; sets SectorIoFailed.
void ReadVolumeSectors(Engine& e, std::uint64_t sector, std::int32_t count);

}  // namespace tw::engine
