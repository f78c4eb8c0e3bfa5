// Our records against the system's own structures: sizes and offsets of every record the seam
// passes, and the re-encoded 64-bit records read back through the system's structures.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>

#include "platform/records.h"
#include "platform/win32/calls.h"
#include "platform/win32/win32_api.h"

// After our own headers: the system's macros would otherwise rewrite the seam's constants.
#include <windows.h>
#include <shellapi.h>
#include <winioctl.h>

namespace {

namespace p = tw::platform;
namespace w = tw::platform::win32;

// The expectations carry on after a mismatch, so one run lists every offset that differs rather
// than just the first.
TEST(Win32Layouts, RecordsWithOneLayoutMatchTheSystemsStructures) {
    // The structure holds no pointers, so its layout doesn't depend on the word size: 4 attribute
    // bytes and three 8-byte times put nFileSizeHigh at 28, and the name begins at 44.
    EXPECT_EQ(sizeof(WIN32_FIND_DATAW), p::kWin32FindDataWSize);
    EXPECT_EQ(offsetof(WIN32_FIND_DATAW, dwFileAttributes), p::kFindAttributesOffset);
    EXPECT_EQ(offsetof(WIN32_FIND_DATAW, nFileSizeHigh), p::kFindSizeHighOffset);
    EXPECT_EQ(offsetof(WIN32_FIND_DATAW, nFileSizeLow), p::kFindSizeLowOffset);
    EXPECT_EQ(offsetof(WIN32_FIND_DATAW, cFileName), p::kFindNameOffset);
    EXPECT_EQ(offsetof(WIN32_FIND_DATAW, cAlternateFileName), p::kFindAltNameOffset);

    EXPECT_EQ(sizeof(OSVERSIONINFOA), p::kOsVersionInfoSize);
    EXPECT_EQ(offsetof(OSVERSIONINFOA, dwMajorVersion), p::kOsMajorOffset);
    EXPECT_EQ(offsetof(OSVERSIONINFOA, dwMinorVersion), p::kOsMinorOffset);
    EXPECT_EQ(offsetof(OSVERSIONINFOA, dwBuildNumber), p::kOsBuildOffset);
    EXPECT_EQ(offsetof(OSVERSIONINFOA, dwPlatformId), p::kOsPlatformOffset);
    EXPECT_EQ(offsetof(OSVERSIONINFOA, szCSDVersion), p::kOsCsdOffset);

    // A LUID is two 32-bit halves with 4-byte alignment, so no padding follows the 4-byte count
    // and one entry gives 4 + 12 = 16 bytes.
    EXPECT_EQ(sizeof(TOKEN_PRIVILEGES), p::kTokenPrivilegesSize);
    EXPECT_EQ(offsetof(TOKEN_PRIVILEGES, Privileges), 4u);

    EXPECT_EQ(sizeof(NTFS_VOLUME_DATA_BUFFER), p::kNtfsVolumeDataSize);
    EXPECT_EQ(offsetof(NTFS_VOLUME_DATA_BUFFER, TotalClusters), p::kNtfsTotalClustersOffset);
    EXPECT_EQ(offsetof(NTFS_VOLUME_DATA_BUFFER, FreeClusters), p::kNtfsFreeClustersOffset);
    EXPECT_EQ(offsetof(NTFS_VOLUME_DATA_BUFFER, BytesPerSector), p::kNtfsBytesPerSectorOffset);
    EXPECT_EQ(offsetof(NTFS_VOLUME_DATA_BUFFER, BytesPerCluster), p::kNtfsBytesPerClusterOffset);
    EXPECT_EQ(offsetof(NTFS_VOLUME_DATA_BUFFER, MftStartLcn), p::kNtfsMftStartLcnOffset);
    EXPECT_EQ(offsetof(NTFS_VOLUME_DATA_BUFFER, MftZoneStart), p::kNtfsMftZoneStartOffset);
    EXPECT_EQ(offsetof(NTFS_VOLUME_DATA_BUFFER, MftZoneEnd), p::kNtfsMftZoneEndOffset);

    EXPECT_EQ(offsetof(VOLUME_BITMAP_BUFFER, StartingLcn), p::kBitmapStartingLcnOffset);
    EXPECT_EQ(offsetof(VOLUME_BITMAP_BUFFER, BitmapSize), p::kBitmapSizeOffset);
    // The header size is taken from the offset of Buffer, because sizeof would also count the
    // one-byte placeholder array and its padding: 24 instead of 16.
    EXPECT_EQ(offsetof(VOLUME_BITMAP_BUFFER, Buffer), p::kVolumeBitmapHeaderSize);
    EXPECT_EQ(sizeof(STARTING_LCN_INPUT_BUFFER), p::kVolumeBitmapInputSize);
    EXPECT_EQ(sizeof(STARTING_VCN_INPUT_BUFFER), p::kRetrievalInputSize);
    EXPECT_EQ(offsetof(RETRIEVAL_POINTERS_BUFFER, Extents), p::kRetrievalHeaderSize);
    EXPECT_EQ(sizeof(RETRIEVAL_POINTERS_BUFFER::Extents[0]), p::kRetrievalPairSize);

    // These structures are byte-packed: a 4-byte buffer size, then 8 bytes of drive registers,
    // which puts the drive number at 12.
    EXPECT_EQ(offsetof(SENDCMDINPARAMS, irDriveRegs), 4u);
    EXPECT_EQ(offsetof(SENDCMDINPARAMS, bDriveNumber), 12u);
    EXPECT_EQ(offsetof(SENDCMDOUTPARAMS, bBuffer), p::kSendCmdOutDataOffset);
}

// This record contains a HANDLE, so its layout depends on the word size; the expected 8-byte
// handle makes the test hold in a 64-bit build alone.
TEST(Win32Layouts, MoveRecordIsTheSystemsMoveFileData) {
    EXPECT_EQ(sizeof(MOVE_FILE_DATA), w::kNativeMoveFileDataSize);
    EXPECT_EQ(offsetof(MOVE_FILE_DATA, FileHandle), 0u);
    EXPECT_EQ(sizeof(MOVE_FILE_DATA::FileHandle), 8u);
    EXPECT_EQ(offsetof(MOVE_FILE_DATA, StartingVcn), w::kNativeMoveVcnOffset);
    EXPECT_EQ(offsetof(MOVE_FILE_DATA, StartingLcn), w::kNativeMoveLcnOffset);
    EXPECT_EQ(offsetof(MOVE_FILE_DATA, ClusterCount), w::kNativeMoveCountOffset);

    // The record's own handle, 0x104, must be replaced by the second argument. That handle and the
    // target cluster both need more than 32 bits, so a cut to 32 bits would show, the cluster
    // coming back as 7.
    const auto bytes = w::nativeMoveFileData(p::MoveFileData{0x104, 12, 0x1'0000'0007ll, 33}, 0x7FF0'1234'5678ull);
    MOVE_FILE_DATA m{};
    std::memcpy(&m, bytes.data(), sizeof m);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(m.FileHandle), 0x7FF0'1234'5678ull);
    EXPECT_EQ(m.StartingVcn.QuadPart, 12);
    EXPECT_EQ(m.StartingLcn.QuadPart, 0x1'0000'0007ll);
    EXPECT_EQ(m.ClusterCount, 33u);
}

TEST(Win32Layouts, TrayRecordIsTheSystemsFirstNotifyIconDataW) {
    // The first version ends after 64 characters of szTip: 40 + 64 * 2 = 168 bytes with 8-byte
    // handles, shorter than the full structure.
    EXPECT_EQ(NOTIFYICONDATAW_V1_SIZE, w::kNativeNidSize);
    EXPECT_EQ(offsetof(NOTIFYICONDATAW, hWnd), w::kNativeNidWindowOffset);
    EXPECT_EQ(offsetof(NOTIFYICONDATAW, uID), w::kNativeNidIdOffset);
    EXPECT_EQ(offsetof(NOTIFYICONDATAW, uFlags), w::kNativeNidFlagsOffset);
    EXPECT_EQ(offsetof(NOTIFYICONDATAW, uCallbackMessage), w::kNativeNidCallbackOffset);
    EXPECT_EQ(offsetof(NOTIFYICONDATAW, hIcon), w::kNativeNidIconOffset);
    EXPECT_EQ(offsetof(NOTIFYICONDATAW, szTip), w::kNativeNidTipOffset);

    // The seam's record keeps window and icon as 32-bit fields; starting from zeros also ends the
    // tip text, whose 11 copied bytes include no terminator.
    std::uint8_t seam[p::kNotifyIconDataSize] = {};
    p::putLe32(seam, p::kNotifyIconDataSize);
    p::putLe32(seam + p::kNidWindowOffset, 0x20A4u);
    p::putLe32(seam + p::kNidIdOffset, 3);
    p::putLe32(seam + p::kNidFlagsOffset, NIF_TIP | NIF_ICON | NIF_MESSAGE);
    p::putLe32(seam + p::kNidCallbackOffset, WM_USER + 1);
    // The top bit is set on purpose, to show how the icon handle is widened.
    p::putLe32(seam + p::kNidIconOffset, 0xFFFF0011u);
    std::memcpy(seam + p::kNidTipOffset, "Tidewell \xC3\xBC", 11);
    const auto bytes = w::nativeNotifyIconData(seam);
    NOTIFYICONDATAW n{};
    // Just the bytes produced are copied, as the full structure is longer; its remaining fields
    // stay zero.
    std::memcpy(&n, bytes.data(), bytes.size());
    EXPECT_EQ(n.cbSize, NOTIFYICONDATAW_V1_SIZE);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(n.hWnd), 0x20A4u);
    EXPECT_EQ(n.uID, 3u);
    EXPECT_EQ(n.uFlags, static_cast<UINT>(NIF_TIP | NIF_ICON | NIF_MESSAGE));
    EXPECT_EQ(n.uCallbackMessage, static_cast<UINT>(WM_USER + 1));
    // Handles widen by sign extension, so 0xFFFF0011 becomes 0xFFFFFFFFFFFF0011 and not
    // 0x00000000FFFF0011.
    EXPECT_EQ(reinterpret_cast<std::intptr_t>(n.hIcon), static_cast<std::intptr_t>(static_cast<std::int32_t>(0xFFFF0011u)));
    // The two UTF-8 bytes C3 BC must arrive as the single character U+00FC.
    EXPECT_EQ(std::wstring(n.szTip), L"Tidewell \u00FC");
}

}  // namespace
