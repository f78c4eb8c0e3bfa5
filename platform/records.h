// Byte-exact little-endian records of the platform seam. They are built and read with the
// helpers below, never by casting a struct over a buffer, so alignment and host byte order
// play no part.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/api.h"

namespace tw::platform {

// --- little-endian access ----------------------------------------------------------------------
inline std::uint16_t getLe16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
inline std::uint32_t getLe32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
inline std::uint64_t getLe64(const std::uint8_t* p) {
    return static_cast<std::uint64_t>(getLe32(p)) | (static_cast<std::uint64_t>(getLe32(p + 4)) << 32);
}
inline std::int32_t getLe32s(const std::uint8_t* p) { return static_cast<std::int32_t>(getLe32(p)); }
inline std::int64_t getLe64s(const std::uint8_t* p) { return static_cast<std::int64_t>(getLe64(p)); }
inline void putLe16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void putLe32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void putLe64(std::uint8_t* p, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// --- FSCTL_GET_VOLUME_BITMAP -------------------------------------------------------------------
// Input: 8-byte signed starting cluster. Output: starting cluster (rounded down to a multiple of
// 8), BitmapSize (clusters from there to the end of the volume), then one bit per cluster, least
// significant bit first, set = in use.
inline constexpr std::size_t kVolumeBitmapInputSize = 8;
inline constexpr std::size_t kVolumeBitmapHeaderSize = 16;
inline constexpr std::size_t kBitmapStartingLcnOffset = 0;
inline constexpr std::size_t kBitmapSizeOffset = 8;

// --- FSCTL_GET_RETRIEVAL_POINTERS --------------------------------------------------------------
// Input: 8-byte starting VCN. Output: extent count (u32), 4 bytes padding, starting VCN (i64), then
// pairs of NextVcn (i64) and Lcn (i64, -1 for a stretch without clusters).
inline constexpr std::size_t kRetrievalInputSize = 8;
inline constexpr std::size_t kRetrievalHeaderSize = 16;
inline constexpr std::size_t kRetrievalPairSize = 16;
inline constexpr std::size_t kRetrievalBufferSize = 16400;  // header + 1024 pairs
static_assert(kRetrievalHeaderSize + 1024 * kRetrievalPairSize == kRetrievalBufferSize);

// --- FSCTL_MOVE_FILE: MOVE_FILE_DATA -----------------------------------------------------------
inline constexpr std::size_t kMoveFileDataSize = 32;
struct MoveFileData {
    std::uint32_t fileHandle = 0;  // offset 0, then 4 bytes padding
    std::int64_t startingVcn = 0;  // offset 8
    std::int64_t startingLcn = 0;  // offset 16
    std::uint32_t clusterCount = 0;  // offset 24, then 4 bytes padding
};
inline std::array<std::uint8_t, kMoveFileDataSize> encodeMoveFileData(const MoveFileData& m) {
    std::array<std::uint8_t, kMoveFileDataSize> b{};
    putLe32(b.data(), m.fileHandle);
    putLe64(b.data() + 8, static_cast<std::uint64_t>(m.startingVcn));
    putLe64(b.data() + 16, static_cast<std::uint64_t>(m.startingLcn));
    putLe32(b.data() + 24, m.clusterCount);
    return b;
}
inline MoveFileData decodeMoveFileData(const std::uint8_t* b) {
    return MoveFileData{getLe32(b), getLe64s(b + 8), getLe64s(b + 16), getLe32(b + 24)};
}

// --- FSCTL_GET_NTFS_VOLUME_DATA: NTFS_VOLUME_DATA_BUFFER ----------------------------------------
inline constexpr std::size_t kNtfsVolumeDataSize = 96;
inline constexpr std::size_t kNtfsTotalClustersOffset = 16;
inline constexpr std::size_t kNtfsFreeClustersOffset = 24;
inline constexpr std::size_t kNtfsBytesPerSectorOffset = 40;
inline constexpr std::size_t kNtfsBytesPerClusterOffset = 44;
inline constexpr std::size_t kNtfsMftStartLcnOffset = 64;
inline constexpr std::size_t kNtfsMftZoneStartOffset = 80;
inline constexpr std::size_t kNtfsMftZoneEndOffset = 88;

// --- FileStreamInformation entry ---------------------------------------------------------------
// Next-entry offset (u32, 0 for the last), name length in bytes (u32), stream size (i64),
// allocation size (i64), then the UTF-16LE name without terminator.
inline constexpr std::size_t kStreamEntryHeaderSize = 24;

// --- WIN32_FIND_DATAW --------------------------------------------------------------------------
inline constexpr std::size_t kWin32FindDataWSize = 592;
inline constexpr std::size_t kFindAttributesOffset = 0;
inline constexpr std::size_t kFindSizeHighOffset = 28;
inline constexpr std::size_t kFindSizeLowOffset = 32;
inline constexpr std::size_t kFindNameOffset = 44;      // 260 UTF-16 units, NUL-terminated
inline constexpr std::size_t kFindNameUnits = 260;
inline constexpr std::size_t kFindAltNameOffset = 564;  // 14 UTF-16 units
inline constexpr std::size_t kFindAltNameUnits = 14;
static_assert(kFindNameOffset + 2 * kFindNameUnits == kFindAltNameOffset);
static_assert(kFindAltNameOffset + 2 * kFindAltNameUnits == kWin32FindDataWSize);
using FindDataBuffer = std::array<std::uint8_t, kWin32FindDataWSize>;

// --- OSVERSIONINFOA ----------------------------------------------------------------------------
inline constexpr std::size_t kOsVersionInfoSize = 148;
inline constexpr std::size_t kOsMajorOffset = 4;
inline constexpr std::size_t kOsMinorOffset = 8;
inline constexpr std::size_t kOsBuildOffset = 12;
inline constexpr std::size_t kOsPlatformOffset = 16;
inline constexpr std::size_t kOsCsdOffset = 20;  // 128 characters
static_assert(kOsCsdOffset + 128 == kOsVersionInfoSize);

// --- TOKEN_PRIVILEGES with one entry -----------------------------------------------------------
inline constexpr std::size_t kTokenPrivilegesSize = 16;
inline std::array<std::uint8_t, kTokenPrivilegesSize> encodeTokenPrivileges(const Luid& luid, DWORD attributes) {
    std::array<std::uint8_t, kTokenPrivilegesSize> b{};
    putLe32(b.data(), 1);
    putLe32(b.data() + 4, luid.lowPart);
    putLe32(b.data() + 8, static_cast<std::uint32_t>(luid.highPart));
    putLe32(b.data() + 12, attributes);
    return b;
}

// --- NOTIFYICONDATAA (88-byte form) ------------------------------------------------------------
inline constexpr std::size_t kNotifyIconDataSize = 88;
inline constexpr std::size_t kNidWindowOffset = 4;
inline constexpr std::size_t kNidIdOffset = 8;
inline constexpr std::size_t kNidFlagsOffset = 12;
inline constexpr std::size_t kNidCallbackOffset = 16;
inline constexpr std::size_t kNidIconOffset = 20;
inline constexpr std::size_t kNidTipOffset = 24;  // 64 characters
static_assert(kNidTipOffset + 64 == kNotifyIconDataSize);

// --- S.M.A.R.T.: SENDCMDINPARAMS (32 bytes as passed) and SENDCMDOUTPARAMS (528) ---------------
inline constexpr std::size_t kSendCmdInSize = 32;
inline constexpr std::size_t kSendCmdOutSize = 528;
inline constexpr std::size_t kSendCmdOutDataOffset = 16;  // buffer size (4) + driver status (12)
static_assert(kSendCmdOutDataOffset + 512 == kSendCmdOutSize);
struct IdeRegs {
    std::uint8_t features = 0, sectorCount = 0, sectorNumber = 0, cylLow = 0, cylHigh = 0, driveHead = 0,
                 command = 0, reserved = 0;
};
inline std::array<std::uint8_t, kSendCmdInSize> encodeSendCmdIn(std::uint32_t bufferSize, const IdeRegs& r,
                                                               std::uint8_t driveNumber) {
    std::array<std::uint8_t, kSendCmdInSize> b{};
    putLe32(b.data(), bufferSize);
    const std::uint8_t regs[8] = {r.features, r.sectorCount, r.sectorNumber, r.cylLow,
                                  r.cylHigh,  r.driveHead,   r.command,      r.reserved};
    std::memcpy(b.data() + 4, regs, 8);
    b[12] = driveNumber;
    return b;
}
inline IdeRegs decodeIdeRegs(const std::uint8_t* in) {
    const std::uint8_t* r = in + 4;
    return IdeRegs{r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7]};
}

// --- text encodings ----------------------------------------------------------------------------
// UTF-16LE bytes (units count) to UTF-8; unpaired surrogates become U+FFFD.
std::string utf16leToUtf8(const std::uint8_t* bytes, std::size_t units);
// UTF-8 to UTF-16LE bytes; invalid sequences become U+FFFD.
std::string utf8ToUtf16le(std::string_view utf8);
// Reads the NUL-terminated name of a WIN32_FIND_DATAW record (characters before the first NUL).
std::string findDataName(const FindDataBuffer& fd);
// Writes name and attributes into a WIN32_FIND_DATAW record (the name is cut at 259 units).
void fillFindData(FindDataBuffer& fd, const std::string& name, DWORD attributes, std::uint64_t size);

}  // namespace tw::platform
