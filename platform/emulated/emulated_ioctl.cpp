// The control calls of the emulated personality: volume bitmap windows, retrieval-pointer
// batches, cluster moves, S.M.A.R.T. data, NTFS volume data and stream chains. Every figure a
// model returns is checked before it shapes a record, and no record is written past the
// caller's buffer.
#include <algorithm>
#include <cstring>

#include "platform/emulated/emulated_api.h"
#include "platform/records.h"

namespace tw::platform::emulated {
namespace {

// A model's runs must climb: every run ends after the one before it, and a cluster is a volume
// cluster or -1.
bool extentsSane(const std::vector<Extent>& extents, std::int64_t totalClusters) {
    // Holds the end of the previous run, so `e.nextVcn - vcn` is the length of the current one.
    // Starting from 0 means the first run must hold at least one cluster too.
    std::int64_t vcn = 0;
    for (const Extent& e : extents) {
        if (e.nextVcn <= vcn || e.lcn < -1) return false;
        // The room behind `lcn` is found by subtraction, so a huge `lcn` cannot overflow a sum. On
        // a volume of 1000 clusters, a run of 10 at 995 fails because 10 > 5, while the same run
        // at 990 passes.
        if (e.lcn >= 0 && (e.lcn > totalClusters || e.nextVcn - vcn > totalClusters - e.lcn)) return false;
        vcn = e.nextVcn;
    }
    // An empty list passes as well, so callers that need a run must test for one themselves.
    return true;
}

std::int64_t safeTotal(const VolumeModel& m) {
    // A negative count becomes 0, and with a total of 0 `extentsSane` rejects every run that has a
    // place on the volume.
    return std::max<std::int64_t>(0, m.totalClusters());
}

}  // namespace

BOOL EmulatedApi::DeviceIoControl(Handle h, DWORD code, const void* in, DWORD inSize, void* out,
                                  DWORD outSize, DWORD* bytesReturned) {
    // Cleared before any check, so a call that fails early reports no bytes. The ERROR_MORE_DATA
    // paths set it again before they fail.
    if (bytesReturned != nullptr) *bytesReturned = 0;
    const auto it = handles_.find(h);
    // Searches, text files and libraries share this handle table, so finding the handle is not
    // enough; its kind must fit as well.
    if (it == handles_.end() || (it->second.kind != Kind::Device && it->second.kind != Kind::Item))
        return failBool(ERROR_INVALID_HANDLE);
    OpenObject& o = it->second;
    // The helpers below dereference `modelOf` without a test of their own and rely on this one.
    if (modelOf(o) == nullptr) return failBool(ERROR_INVALID_HANDLE);
    const bool device = o.kind == Kind::Device;
    switch (code) {
        case FSCTL_GET_VOLUME_BITMAP:
            if (!device) return failBool(ERROR_INVALID_PARAMETER);
            return volumeBitmap(o, in, inSize, out, outSize, bytesReturned);
        case FSCTL_GET_RETRIEVAL_POINTERS:
            if (device) return failBool(ERROR_INVALID_PARAMETER);
            return retrievalPointers(o, in, inSize, out, outSize, bytesReturned);
        case FSCTL_MOVE_FILE:
            if (!device) return failBool(ERROR_INVALID_PARAMETER);
            return moveFile(o, in, inSize);
        case SMART_SEND_DRIVE_COMMAND:
        case SMART_RCV_DRIVE_DATA:
            if (!device) return failBool(ERROR_INVALID_PARAMETER);
            return smart(o, code, out, outSize, bytesReturned);
        default:
            return failBool(ERROR_INVALID_FUNCTION);
    }
}

BOOL EmulatedApi::volumeBitmap(OpenObject& device, const void* in, DWORD inSize, void* out, DWORD outSize,
                               DWORD* bytesReturned) {
    if (in == nullptr || inSize < kVolumeBitmapInputSize) return failBool(ERROR_INVALID_PARAMETER);
    if (out == nullptr || outSize < kVolumeBitmapHeaderSize) return failBool(ERROR_INSUFFICIENT_BUFFER);
    VolumeModel& m = *modelOf(device);
    const std::int64_t asked = getLe64s(static_cast<const std::uint8_t*>(in));
    if (asked < 0) return failBool(ERROR_INVALID_PARAMETER);
    // Rounded down to a multiple of 8 so that the first returned bit is bit 0 of a byte: a request
    // for cluster 13 starts at 8. The caller learns the real start from the header.
    const std::int64_t start = asked & ~std::int64_t{7};
    const std::int64_t total = safeTotal(m);
    // This also refuses a volume with no clusters, so `remaining` is at least 1 from here on.
    if (start >= total) return failBool(ERROR_INVALID_PARAMETER);

    const std::int64_t remaining = total - start;
    // Rounds up to whole bytes: 20 remaining clusters need 20 / 8 = 2 bytes plus one for the other
    // 4 bits.
    const std::int64_t needBytes = remaining / 8 + (remaining % 8 != 0 ? 1 : 0);
    // May be 0 when the buffer holds just the header; the call then fills in the header and ends
    // with ERROR_MORE_DATA.
    const std::int64_t roomBytes = outSize - kVolumeBitmapHeaderSize;
    const std::int64_t bytes = std::min(needBytes, roomBytes);
    const bool more = bytes < needBytes;
    auto* o = static_cast<std::uint8_t*>(out);
    // A cut window asks for whole bytes, a final one for the exact count, so the model is not
    // asked for clusters past the volume's end. With 92 clusters remaining and room for 4 bytes,
    // 12 are needed and 32 clusters are read.
    const DWORD error = m.readBitmapChecked(start, more ? bytes * 8 : remaining, o + kVolumeBitmapHeaderSize);
    if (error != ERROR_SUCCESS) return failBool(error);
    putLe64(o + kBitmapStartingLcnOffset, static_cast<std::uint64_t>(start));
    // The size counts the clusters from the start to the end of the volume, not just those that
    // fitted into this window.
    putLe64(o + kBitmapSizeOffset, static_cast<std::uint64_t>(remaining));
    if (bytesReturned != nullptr) *bytesReturned = static_cast<DWORD>(kVolumeBitmapHeaderSize + bytes);
    // The window is complete and usable although the call fails; the caller goes on at the start
    // plus 8 times the bitmap bytes it received.
    if (more) return failBool(ERROR_MORE_DATA);
    return TRUE;
}

BOOL EmulatedApi::retrievalPointers(OpenObject& item, const void* in, DWORD inSize, void* out, DWORD outSize,
                                    DWORD* bytesReturned) {
    if (in == nullptr || inSize < kRetrievalInputSize) return failBool(ERROR_INVALID_PARAMETER);
    if (out == nullptr || outSize < kRetrievalHeaderSize) return failBool(ERROR_INSUFFICIENT_BUFFER);
    VolumeModel& m = *modelOf(item);
    const std::int64_t startVcn = getLe64s(static_cast<const std::uint8_t*>(in));
    if (startVcn < 0) return failBool(ERROR_INVALID_PARAMETER);
    const auto extents = m.extents(item.node, item.stream);
    if (!extents || !extentsSane(*extents, safeTotal(m))) return failBool(ERROR_FILE_CORRUPT);

    auto* o = static_cast<std::uint8_t*>(out);
    // The header is cleared before the search, so a caller that gets ERROR_HANDLE_EOF finds a pair
    // count of 0.
    std::memset(o, 0, kRetrievalHeaderSize);
    // Finds the run that contains `startVcn`. With runs ending at 10, 25 and 40, a start of 12
    // selects the second, and the header then gives 10 as the start of the batch.
    const auto first = std::find_if(extents->begin(), extents->end(),
                                    [startVcn](const Extent& e) { return e.nextVcn > startVcn; });
    // No clusters from there on (an empty or resident stream, or a start past its end).
    if (first == extents->end()) return failBool(ERROR_HANDLE_EOF);

    const std::size_t index = static_cast<std::size_t>(first - extents->begin());
    const std::size_t remaining = extents->size() - index;
    // The division drops a partial pair, so only whole pairs are written.
    const std::size_t room = (outSize - kRetrievalHeaderSize) / kRetrievalPairSize;
    if (room == 0) return failBool(ERROR_INSUFFICIENT_BUFFER);
    const std::size_t n = std::min(remaining, room);
    putLe32(o, static_cast<std::uint32_t>(n));
    putLe64(o + 8, static_cast<std::uint64_t>(index == 0 ? 0 : (*extents)[index - 1].nextVcn));
    for (std::size_t i = 0; i < n; ++i) {
        std::uint8_t* pair = o + kRetrievalHeaderSize + i * kRetrievalPairSize;
        putLe64(pair, static_cast<std::uint64_t>((*extents)[index + i].nextVcn));
        putLe64(pair + 8, static_cast<std::uint64_t>((*extents)[index + i].lcn));
    }
    if (bytesReturned != nullptr)
        *bytesReturned = static_cast<DWORD>(kRetrievalHeaderSize + n * kRetrievalPairSize);
    // To continue, the caller passes the last `nextVcn` it received. The search wants an end
    // greater than the start, so it picks the following run and repeats none.
    if (n < remaining) return failBool(ERROR_MORE_DATA);
    return TRUE;
}

BOOL EmulatedApi::moveFile(OpenObject& device, const void* in, DWORD inSize) {
    if (in == nullptr || inSize < kMoveFileDataSize) return failBool(ERROR_INVALID_PARAMETER);
    const MoveFileData move = decodeMoveFileData(static_cast<const std::uint8_t*>(in));
    // The file's handle travels inside the input record, so it is looked up here, and it must
    // belong to the same drive as the volume handle.
    OpenObject* file = object(Handle{move.fileHandle}, Kind::Item);
    if (file == nullptr || file->letter != device.letter) return failBool(ERROR_INVALID_HANDLE);
    VolumeModel& m = *modelOf(device);
    if (move.clusterCount == 0 || move.startingVcn < 0 || move.startingLcn < 0)
        return failBool(ERROR_INVALID_PARAMETER);
    const auto extents = m.extents(file->node, file->stream);
    if (!extents || !extentsSane(*extents, safeTotal(m))) return failBool(ERROR_FILE_CORRUPT);
    // Runs climb from 0 without gaps in numbering, so the end of the last one is the file's length
    // in clusters.
    const std::int64_t length = extents->empty() ? 0 : extents->back().nextVcn;
    // An empty file has length 0 and is refused here too. Past this point `count` is at least 1.
    if (move.startingVcn >= length) return failBool(ERROR_INVALID_PARAMETER);
    // A range that reaches past the file's end moves the clusters that exist: the piece-by-piece
    // defragmentation asks for the largest free run, which may exceed what remains.
    const std::int64_t count = std::min<std::int64_t>(move.clusterCount, length - move.startingVcn);
    const DWORD error = m.moveClusters(file->node, file->stream, move.startingVcn, count, move.startingLcn);
    if (error != ERROR_SUCCESS) return failBool(error);
    return TRUE;
}

BOOL EmulatedApi::smart(OpenObject& device, DWORD code, void* out, DWORD outSize, DWORD* bytesReturned) {
    std::uint8_t data[512] = {};
    // Without attribute data the disk has no S.M.A.R.T. at all: not "invalid function", which
    // a prober would take for a drive that still answers the read.
    VolumeModel& model = *modelOf(device);
    const std::string disk = model.blockDevicePath();
    // The model's own data comes first; the host's disk is asked only when the model has none and
    // names a block device. Both control codes pass this test, so a drive without data already
    // fails at the command.
    if (!model.smartAttributes(data) && (disk.empty() || !host_.readDiskSmart(disk, data))) {
        return failBool(ERROR_NOT_SUPPORTED);
    }
    auto* o = static_cast<std::uint8_t*>(out);
    // The command succeeds even without room for a reply; the byte count then stays at the 0 set
    // by `DeviceIoControl`.
    if (code == SMART_SEND_DRIVE_COMMAND) {
        if (o != nullptr && outSize >= kSendCmdOutDataOffset) {
            std::memset(o, 0, kSendCmdOutDataOffset);
            if (bytesReturned != nullptr) *bytesReturned = kSendCmdOutDataOffset;
        }
        return TRUE;
    }
    if (o == nullptr || outSize < kSendCmdOutSize) return failBool(ERROR_INSUFFICIENT_BUFFER);
    std::memset(o, 0, kSendCmdOutDataOffset);
    putLe32(o, 512);
    std::memcpy(o + kSendCmdOutDataOffset, data, sizeof data);
    if (bytesReturned != nullptr) *bytesReturned = kSendCmdOutSize;
    return TRUE;
}

NTSTATUS EmulatedApi::NtFsControlFile(Handle h, IoStatusBlock* iosb, DWORD code, const void* in, DWORD inSize,
                                      void* out, DWORD outSize) {
    // Every return goes through this helper, which keeps the optional status block in step with
    // the returned status.
    auto finish = [iosb](NTSTATUS status, std::uint64_t information) {
        if (iosb != nullptr) *iosb = IoStatusBlock{status, information};
        return status;
    };
    OpenObject* device = object(h, Kind::Device);
    if (device == nullptr || modelOf(*device) == nullptr) return finish(STATUS_INVALID_HANDLE, 0);
    if (code != FSCTL_GET_NTFS_VOLUME_DATA) return finish(STATUS_INVALID_DEVICE_REQUEST, 0);
    VolumeModel& m = *modelOf(*device);
    std::int64_t zoneStart = 0;
    std::int64_t zoneEnd = 0;
    // A volume that reports no MFT zone is refused before the buffer is looked at, so it gives the
    // same status whatever the buffer size.
    if (!m.ntfsMftZone(&zoneStart, &zoneEnd)) return finish(STATUS_INVALID_DEVICE_REQUEST, 0);
    if (out == nullptr || outSize < kNtfsVolumeDataSize) return finish(STATUS_BUFFER_TOO_SMALL, 0);

    // Widened to 64 bits before multiplying, so the product does not wrap at 32 bits.
    const std::uint64_t clusterBytes = std::uint64_t{m.sectorsPerCluster()} * m.bytesPerSector();
    std::int64_t mftStart = 0;
    std::uint64_t mftBytes = 0;
    // Derives fallback figures from the runs of `$MFT`. If the lookup fails or the runs are
    // unusable, start and size stay 0.
    if (const auto mft = m.lookup(m.root(), "$MFT")) {
        const auto extents = m.extents(*mft, "");
        if (extents && !extents->empty() && extentsSane(*extents, safeTotal(m))) {
            mftStart = std::max<std::int64_t>(0, extents->front().lcn);
            mftBytes = static_cast<std::uint64_t>(extents->back().nextVcn) * clusterBytes;
        }
    }
    NtfsFigures figures;
    figures.mftMirrorLcn = safeTotal(m) / 2;  // the mirror's place plays no part here
    figures.mftStartLcn = mftStart;
    figures.mftValidBytes = mftBytes;
    // The model's own figures replace the derived ones as a whole, and only when both positions
    // are non-negative and the record size is not 0.
    if (NtfsFigures real; m.ntfsFigures(&real) && real.mftStartLcn >= 0 && real.mftMirrorLcn >= 0 &&
                          real.recordBytes != 0)
        figures = real;
    auto* o = static_cast<std::uint8_t*>(out);
    // Clears the whole record, so bytes that no field below covers are returned as 0.
    std::memset(o, 0, kNtfsVolumeDataSize);
    const std::uint64_t total = static_cast<std::uint64_t>(safeTotal(m));
    putLe64(o, m.serialNumber());
    putLe64(o + 8, total * m.sectorsPerCluster());
    putLe64(o + kNtfsTotalClustersOffset, total);
    putLe64(o + kNtfsFreeClustersOffset,
            static_cast<std::uint64_t>(std::max<std::int64_t>(0, m.freeClusters())));
    putLe32(o + kNtfsBytesPerSectorOffset, m.bytesPerSector());
    putLe32(o + kNtfsBytesPerClusterOffset, static_cast<std::uint32_t>(clusterBytes));
    putLe32(o + 48, figures.recordBytes);  // bytes per file record segment
    // Whole clusters per record: 1024-byte records give 2 with 512-byte clusters and 0 with
    // 4096-byte ones. The test prevents a division by zero.
    putLe32(o + 52, clusterBytes == 0 ? 0 : static_cast<std::uint32_t>(figures.recordBytes / clusterBytes));
    putLe64(o + 56, figures.mftValidBytes);
    putLe64(o + kNtfsMftStartLcnOffset, static_cast<std::uint64_t>(figures.mftStartLcn));
    putLe64(o + 72, static_cast<std::uint64_t>(figures.mftMirrorLcn));
    putLe64(o + kNtfsMftZoneStartOffset, static_cast<std::uint64_t>(zoneStart));
    putLe64(o + kNtfsMftZoneEndOffset, static_cast<std::uint64_t>(zoneEnd));
    return finish(STATUS_SUCCESS, kNtfsVolumeDataSize);
}

NTSTATUS EmulatedApi::NtQueryInformationFile(Handle h, IoStatusBlock* iosb, void* buffer, DWORD length,
                                             DWORD infoClass) {
    auto finish = [iosb](NTSTATUS status, std::uint64_t information) {
        if (iosb != nullptr) *iosb = IoStatusBlock{status, information};
        return status;
    };
    OpenObject* item = object(h, Kind::Item);
    if (item == nullptr || modelOf(*item) == nullptr) return finish(STATUS_INVALID_HANDLE, 0);
    if (infoClass != FileStreamInformation) return finish(STATUS_INVALID_PARAMETER, 0);
    VolumeModel& m = *modelOf(*item);
    const std::uint64_t clusterBytes = std::uint64_t{m.sectorsPerCluster()} * m.bytesPerSector();

    struct Entry {
        std::string name16;  // UTF-16LE
        std::uint64_t bytes = 0;
    };
    std::vector<Entry> entries;
    // Sums only the runs that have a place on the volume. Runs ending at 10, 25 and 40 with the
    // middle one at -1 give 10 + 15 = 25 clusters. A stream whose runs are missing or unusable is
    // still listed, with 0 bytes.
    auto add = [&](const std::string& stream, const std::string& shown) {
        const auto extents = m.extents(item->node, stream);
        std::uint64_t clusters = 0;
        if (extents && !extents->empty() && extentsSane(*extents, safeTotal(m)))
            for (std::size_t i = 0; i < extents->size(); ++i)
                if ((*extents)[i].lcn >= 0)
                    clusters += static_cast<std::uint64_t>((*extents)[i].nextVcn -
                                                           (i ? (*extents)[i - 1].nextVcn : 0));
        entries.push_back(Entry{utf8ToUtf16le(shown), clusters * clusterBytes});
    };
    // A directory has no main data stream; a file lists its main stream first.
    if ((m.attributes(item->node) & FILE_ATTRIBUTE_DIRECTORY) == 0) add("", "::$DATA");
    for (const std::string& s : m.streams(item->node)) {
        if (s.empty() || s.find(':') != std::string::npos) continue;  // not a name Windows could hold
        add(s, ":" + s + ":$DATA");
    }
    // A directory without named streams succeeds with 0 bytes of information, even when no buffer
    // was given.
    if (entries.empty()) return finish(STATUS_SUCCESS, 0);
    if (buffer == nullptr || length < kStreamEntryHeaderSize) return finish(STATUS_INFO_LENGTH_MISMATCH, 0);

    auto* b = static_cast<std::uint8_t*>(buffer);
    std::size_t used = 0;
    std::size_t previous = 0;
    std::size_t written = 0;
    for (const Entry& e : entries) {
        const std::size_t at = (used + 7) / 8 * 8;  // entries start on 8-byte boundaries
        const std::size_t size = kStreamEntryHeaderSize + e.name16.size();
        // `at` is compared first because `length - at` is unsigned and would wrap if the padding
        // had already passed the end.
        if (at > length || size > length - at) break;
        // The link to the next entry is written only once that entry is known to fit, so the last
        // one written keeps its 0 and ends the chain.
        if (written > 0) putLe32(b + previous, static_cast<std::uint32_t>(at - previous));
        putLe32(b + at, 0);
        putLe32(b + at + 4, static_cast<std::uint32_t>(e.name16.size()));
        // Both size fields get the same figure, the bytes of the allocated clusters.
        putLe64(b + at + 8, e.bytes);
        putLe64(b + at + 16, e.bytes);
        std::memcpy(b + at + kStreamEntryHeaderSize, e.name16.data(), e.name16.size());
        previous = at;
        used = at + size;
        ++written;
    }
    // The entries that fitted are whole and properly chained, but the list is incomplete. `used`
    // counts up to the end of the last one, or is 0 if none fitted.
    if (written < entries.size()) return finish(STATUS_BUFFER_OVERFLOW, used);
    return finish(STATUS_SUCCESS, used);
}

}  // namespace tw::platform::emulated
