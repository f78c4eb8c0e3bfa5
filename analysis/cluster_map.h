// The cluster map: the base picture drawn from the allocation bitmap, the MFT zone and $MFT
// marks, and one-column marks of the candidate lists.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "toolkit/toolkit.h"

namespace tw::analysis {

struct Workbench;

// The map bitmap record: starting cluster and cluster count as the bitmap query returned them,
// and the bitmap bytes followed by 16 zero bytes. bits[0] is the first bitmap byte.
struct MapBitmap {
    std::int64_t StartingLcn = 0;
    std::int64_t BitmapSize = 0;
    std::vector<std::uint8_t> bits;
};

// Set bits in bytes [p, p + n): whole-word popcounts, the same count as testing bit by bit.
std::uint64_t CountUsedBits(const std::uint8_t* p, std::size_t n);

// Colour of a column with u used clusters out of 8 * bytesPerColumn.
platform::Color ColumnColor(std::uint64_t used, std::int64_t bytesPerColumn);

enum class MapResult {
    Drawn,
    OpenFailed,  // "Error opening the drive." shown; figures not recomputed
    ReadFailed,  // "Error reading the drive information." shown
    NoClusters,  // the volume reports no clusters: the same box; figures left as they were
};

// Opens drive ("C:") on a handle of its own, recomputes the volume figures, reads the whole
// bitmap and draws the base map. On failure shows the error box (critical, OK) and draws
// nothing.
MapResult RefreshVolumeMap(Workbench& wb, const std::string& drive);

// Draws the base picture, the MFT zone and the $MFT bar; sets ClustersPerColumn. A bitmap with
// fewer bytes than the picture has columns draws one column per byte.
void DrawVolumeMap(Workbench& wb, const MapBitmap& bitmap);

// Draws the column of cluster clus in kleurtje (no screen refresh).
void teken_plaatje(Workbench& wb, std::int32_t& clus, platform::Color kleurtje);

// Full redraw: base picture, the candidate lists when ClassesReady, the fragmented files.
void RedrawMap(Workbench& wb);

}  // namespace tw::analysis
