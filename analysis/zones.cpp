/*
 * Sizes the reserved and optimizing areas of one volume from its free-space figures and prints
 * them for the log. ComputeVolumeZones queries the drive, rejects unusable answers, then stores
 * its results in the engine's shared volume state. LogVolumeConstants only reads that state, so it
 * must run after the figures are filled in, including the MFT zone bounds, which are not computed
 * here.
 */
#include "analysis/zones.h"

#include <array>
#include <limits>

#include "engine/rounding.h"

namespace tw::analysis {

namespace {

constexpr double kSystemReserveSectors = 20000000.0;
constexpr double kOtherReserveSectors = 10000000.0;

// The Windows directory, cut at its first NUL.
std::string windowsDirectory(platform::Api& api) {
    // Zero-filled, so a call that writes nothing yields an empty string and the drive gets the
    // non-system reserve.
    std::array<char, 200> buffer{};
    api.GetWindowsDirectoryA(buffer.data(), static_cast<platform::DWORD>(buffer.size()));
    std::size_t n = 0;
    while (n < buffer.size() && buffer[n] != '\0') ++n;
    return std::string(buffer.data(), n);
}

}  // namespace

std::int32_t ComputeVolumeZones(engine::Engine& e, const std::string& drive) {
    platform::DWORD s = 0, bytesPerSector = 0, f = 0, t = 0;
    const platform::BOOL ok = e.api.GetDiskFreeSpaceA(drive + "\\", &s, &bytesPerSector, &f, &t);
    // Without a cluster size or a cluster count every figure below would be a division by
    // zero; counts beyond the signed 32-bit range cannot be mapped either.
    constexpr platform::DWORD kMax = static_cast<platform::DWORD>(std::numeric_limits<std::int32_t>::max());
    // With f <= t <= kMax, the signed casts below cannot overflow.
    if (!ok || s == 0 || t == 0 || t > kMax || f > t || s > kMax) return 0;

    const std::string windir = windowsDirectory(e.api);
    const bool systemVolume = windir.substr(0, 2) == drive;
    const double k = systemVolume ? kSystemReserveSectors : kOtherReserveSectors;
    const double freeClusters = static_cast<double>(f);
    const double totalClusters = static_cast<double>(t);

    // The reserve is held in sectors: at 8 sectors per cluster the system volume gets 2500000
    // clusters, others 1250000.
    const std::int32_t fullReserve = roundHalfEven32(k / static_cast<double>(s));
    std::int32_t endReserved = fullReserve;
    // A reserve larger than the free space shrinks to two thirds of it: 900000 free clusters give
    // 600000.
    if (endReserved > static_cast<std::int32_t>(f)) endReserved = roundHalfEven32((freeClusters / 3.0) * 2.0);

    e.vs.TotalClusters = static_cast<std::int32_t>(t);
    e.vs.SectorsPerCluster = static_cast<std::int32_t>(s);
    e.vs.FreeClusters = static_cast<std::int32_t>(f);
    e.vs.EndReserved = endReserved;
    // Half the used clusters: 1000000 total with 400000 free gives 300000.
    e.vs.OptimizeArea = roundHalfEven32(((totalClusters - freeClusters) / 4.0) * 2.0);

    // Rounding comes before the test, so 14.6 percent free counts as 15 and gives no warning.
    const std::int64_t freePercent = roundHalfEven(freeClusters / (totalClusters / 100.0));
    if (freePercent < 15) e.debug("Warning, free space low!: " + std::to_string(freePercent));
    // True only when the reserve was cut to two thirds above.
    if (endReserved < fullReserve) e.debug("Warning, sys space low!: " + std::to_string(endReserved));
    return static_cast<std::int32_t>(t);
}

void LogVolumeConstants(engine::Engine& e, const std::string& drive) {
    const engine::VolumeState& vs = e.vs;
    const std::string lines[] = {
        "Volume constants for drive: " + drive,
        "total clusters: " + std::to_string(vs.TotalClusters),
        "free clusters : " + std::to_string(vs.FreeClusters),
        "mftreserved  : " + std::to_string(vs.MftZoneStart) + "-" + std::to_string(vs.MftZoneEnd),
        "end reserved  : " + std::to_string(vs.EndReserved),
        "optimize area : " + std::to_string(vs.OptimizeArea),
    };
    for (const std::string& line : lines) engine::AppendDebugLine(e.log, line + "\r\n");
}

}  // namespace tw::analysis
