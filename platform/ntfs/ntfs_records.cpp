/*
 * Decodes raw MFT records held in memory, in two ways that share the little-endian readers and the
 * soundness walk. parseMftRecord is the strict way: it undoes the update sequence in the buffer,
 * checks the header, walks the attributes and hands mapping pairs to decodeRuns, giving up at the
 * first thing it doesn't expect. recordClusters is the lenient way: it wants only the clusters a
 * record owns, so it accepts holes and attribute types the strict parser refuses. Both call
 * recordAttributesSound, which needs the fixups already applied. No state is kept between calls;
 * what changes is the caller's buffer and output.
 */
#include "platform/ntfs/ntfs_records.h"

#include <algorithm>
#include <cstring>

namespace tw::platform::ntfs {

namespace {

constexpr std::uint32_t kStandardInformation = 0x10;
constexpr std::uint32_t kAttributeList = 0x20;
constexpr std::uint32_t kFileName = 0x30;
constexpr std::uint32_t kData = 0x80;
constexpr std::uint32_t kIndexAllocation = 0xA0;
constexpr std::uint32_t kEnd = 0xFFFFFFFF;
constexpr std::size_t kSectorBytes = 512;  // update sequences cover 512-byte strides whatever the sector

std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
// Each byte is widened before its shift, since a plain p[3] << 24 would be done in signed int.
// Reading byte by byte also makes host byte order and the alignment of p irrelevant.
std::uint32_t le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint64_t le64(const std::uint8_t* p) {
    return static_cast<std::uint64_t>(le32(p)) | (static_cast<std::uint64_t>(le32(p + 4)) << 32);
}

bool isI30(const std::vector<std::uint16_t>& n) {
    return n.size() == 4 && n[0] == '$' && n[1] == 'I' && n[2] == '3' && n[3] == '0';
}

// Mapping pairs from p up to end, into runs; false on anything but a well-formed list of runs that
// stays on the volume.
bool decodeRuns(const std::uint8_t* p, const std::uint8_t* end, std::int64_t totalClusters,
                std::vector<std::pair<std::int64_t, std::int64_t>>* runs, std::int64_t* clusters) {
    // Offsets are stored as differences from the run before, so lcn carries over between rounds.
    // Bytes 21 10 34 12 give 16 clusters at LCN 0x1234; 11 08 F0 after them gives 8 clusters at
    // 0x1224, as F0 is -16. The runs are appended, so the caller clears the vector first.
    std::int64_t lcn = 0;
    std::int64_t vcn = 0;
    while (true) {
        // The list has to end in a zero header byte before the attribute does; running into end is
        // a failure, not an end.
        if (p >= end) return false;
        const std::uint8_t header = *p++;
        if (header == 0) break;
        const unsigned lengthBytes = header & 0x0F;
        const unsigned offsetBytes = header >> 4;
        if (lengthBytes == 0 || lengthBytes > 8 || offsetBytes > 8) return false;
        // Both fields are checked against the remaining bytes at once, so the two loops below need
        // no checks of their own.
        if (static_cast<std::size_t>(end - p) < lengthBytes + offsetBytes) return false;
        std::uint64_t raw = 0;
        for (unsigned i = 0; i < lengthBytes; ++i) raw |= static_cast<std::uint64_t>(p[i]) << (8 * i);
        // Lengths are signed on disk: a set top bit would mean a negative count. The limit is
        // tested while the value is still unsigned, which makes the cast below exact.
        if ((p[lengthBytes - 1] & 0x80) != 0 || raw == 0 || raw > static_cast<std::uint64_t>(totalClusters)) return false;
        const auto length = static_cast<std::int64_t>(raw);
        p += lengthBytes;
        // A hole (no offset) is for sparse streams, which the library reads.
        if (offsetBytes == 0) return false;
        std::uint64_t off = 0;
        for (unsigned i = 0; i < offsetBytes; ++i) off |= static_cast<std::uint64_t>(p[i]) << (8 * i);
        // Sign extension: one offset byte F0 becomes FF..F0, that is -16. With all eight bytes
        // present the sign is already in place, and a shift by 64 would be undefined.
        if (offsetBytes < 8 && (p[offsetBytes - 1] & 0x80) != 0) off |= ~std::uint64_t{0} << (8 * offsetBytes);
        p += offsetBytes;
        const auto delta = static_cast<std::int64_t>(off);
        // The difference is bounded before it is added, so damaged bytes can't push lcn out of the
        // range of the type. The next test subtracts rather than adds for the same reason.
        if (delta > totalClusters || delta < -totalClusters) return false;
        lcn += delta;
        if (lcn < 0 || lcn >= totalClusters || length > totalClusters - lcn) return false;
        // Tested before the addition, so the total stays bounded however many runs follow. The
        // exact total is for the caller to compare with the attribute's allocated size.
        if (vcn > totalClusters) return false;
        runs->emplace_back(lcn, length);
        vcn += length;
    }
    *clusters = vcn;
    return true;
}

}  // namespace

std::optional<DirectRecord> parseMftRecord(std::uint8_t* rec, std::size_t size, std::uint16_t expectedSequence,
                                           std::int64_t totalClusters, std::uint32_t clusterBytes) {
    DirectRecord out;
    if (!parseMftRecord(rec, size, expectedSequence, totalClusters, clusterBytes, &out)) return std::nullopt;
    return out;
}

// The buffer is changed even when the result is false, and a second call on the same bytes would
// usually fail as torn, because the stride ends no longer hold the sequence number. Pass a freshly
// read copy each time.
bool parseMftRecord(std::uint8_t* rec, std::size_t size, std::uint16_t expectedSequence, std::int64_t totalClusters,
                    std::uint32_t clusterBytes, DirectRecord* result) {
    // clusterBytes is a divisor further down, so zero has to be refused here.
    if (size < kSectorBytes || size % kSectorBytes != 0 || size > 65536 || clusterBytes == 0 || totalClusters <= 0)
        return false;
    if (rec[0] != 'F' || rec[1] != 'I' || rec[2] != 'L' || rec[3] != 'E') return false;
    // Update sequence: the last two bytes of every 512-byte stride hold the sequence number; the
    // array keeps what belongs there.
    const std::size_t usaOffset = le16(rec + 4);
    const std::size_t usaCount = le16(rec + 6);
    // One entry for the sequence number and one per stride: a 1024-byte record needs 3. The array
    // must end before the last two bytes of the first stride, or the fixup would overwrite its own
    // source.
    if (usaOffset % 2 != 0 || usaOffset < 0x28 || usaCount != size / kSectorBytes + 1 ||
        usaOffset + usaCount * 2 > kSectorBytes - 2)
        return false;
    const std::uint16_t usn = le16(rec + usaOffset);
    if (usn == 0 || usn == 0xFFFF) return false;
    for (std::size_t i = 1; i < usaCount; ++i) {
        // For a 1024-byte record the tails are at 510 and 1022, restored from array entries 1 and
        // 2.
        std::uint8_t* tail = rec + i * kSectorBytes - 2;
        if (le16(tail) != usn) return false;  // a torn write
        tail[0] = rec[usaOffset + 2 * i];
        tail[1] = rec[usaOffset + 2 * i + 1];
    }
    const std::uint16_t sequence = le16(rec + 0x10);
    const std::size_t attrsOffset = le16(rec + 0x14);
    const std::uint16_t flags = le16(rec + 0x16);
    const std::size_t inUse = le32(rec + 0x18);
    const std::size_t allocated = le32(rec + 0x1C);
    const std::uint64_t base = le64(rec + 0x20);
    // Bit 0 means in use and bit 1 a directory; other bits are refused. A nonzero base marks an
    // extension record, which holds only part of a file.
    if ((flags & 0x0001) == 0 || (flags & ~0x0003u) != 0 || base != 0) return false;
    if (expectedSequence != 0 && sequence != expectedSequence) return false;
    // The 8 bytes leave room for an end marker, and the attributes may not overlap the update
    // sequence array.
    if (allocated != size || inUse > size || inUse < attrsOffset + 8 || attrsOffset % 8 != 0 ||
        attrsOffset < usaOffset + usaCount * 2)
        return false;

    DirectRecord& out = *result;
    out.directory = (flags & 0x0002) != 0;
    // The output may still hold the previous record, so each field is set anew.
    out.fileAttributes = 0;
    // The streams found so far are out.streams[0, used); the ones past it are kept for their room.
    std::size_t used = 0;
    bool haveStandard = false;
    std::size_t pos = attrsOffset;
    while (true) {
        // The end marker is a bare type without a header, so only 4 bytes are required until the
        // type is known.
        if (pos + 4 > inUse) return false;
        const std::uint32_t type = le32(rec + pos);
        if (type == kEnd) break;
        if (pos + 24 > inUse) return false;
        const std::size_t length = le32(rec + pos + 4);
        // A minimum of 24 makes each round move forward; without it a zero length would loop
        // forever. The subtraction can't wrap, since pos + 24 was just found to fit.
        if (length < 24 || length % 8 != 0 || length > inUse - pos) return false;
        const std::uint8_t* a = rec + pos;
        const bool nonResident = a[8] != 0;
        const std::size_t nameLength = a[9];
        const std::size_t nameOffset = le16(a + 10);
        const std::uint16_t attrFlags = le16(a + 12);
        if (a[8] > 1 || (nameLength > 0 && (nameOffset + nameLength * 2 > length))) return false;
        if (type == kAttributeList) return false;  // runs spread over other records
        if (type == kStandardInformation) {
            if (nonResident || haveStandard) return false;
            const std::size_t valueLength = le32(a + 16);
            const std::size_t valueOffset = le16(a + 20);
            // The attribute flags are the 4 bytes at offset 32 of the value, within the 48
            // required. valueOffset is tested first so that length - valueOffset can't wrap.
            if (valueLength < 48 || valueOffset > length || valueLength > length - valueOffset) return false;
            out.fileAttributes = le32(a + valueOffset + 32);
            haveStandard = true;
        } else if (type == kData || type == kIndexAllocation) {
            // An old slot is taken over if there is one, which reuses the memory of its name and
            // runs. The reference stays good for this round, as the vector grows only here.
            if (used == out.streams.size()) out.streams.emplace_back();
            DirectStream& s = out.streams[used];
            s.type = type;
            s.name.resize(nameLength);
            for (std::size_t i = 0; i < nameLength; ++i) s.name[i] = le16(a + nameOffset + 2 * i);
            s.runs.clear();
            s.size = 0;
            // Indexes with other names are passed over without advancing used, so the next stream
            // overwrites this slot. This comes before the flags test, so their flags don't cause
            // the record to be refused.
            if (type == kIndexAllocation && !isI30(s.name)) {
                pos += length;
                continue;
            }
            if (attrFlags != 0) return false;  // compressed, sparse or encrypted
            // Two streams of one type and name would be ambiguous. Only the slots before this one
            // are compared; later ones may hold a previous record's streams.
            for (std::size_t k = 0; k < used; ++k)
                if (out.streams[k].type == type && out.streams[k].name == s.name) return false;
            s.nonResident = nonResident;
            // A resident value lies in the record itself: it has a size but no runs. An index
            // allocation has to be non-resident.
            if (!nonResident) {
                const std::size_t valueLength = le32(a + 16);
                const std::size_t valueOffset = le16(a + 20);
                if (valueOffset > length || valueLength > length - valueOffset) return false;
                if (type == kIndexAllocation) return false;
                s.size = valueLength;
            } else {
                // The last header field read below is the 8 bytes at offset 56, so 64 bytes are
                // needed.
                if (length < 64) return false;
                const auto lowest = static_cast<std::int64_t>(le64(a + 16));
                const auto highest = static_cast<std::int64_t>(le64(a + 24));
                const std::size_t pairsOffset = le16(a + 32);
                const auto allocatedSize = static_cast<std::int64_t>(le64(a + 40));
                const auto dataSize = static_cast<std::int64_t>(le64(a + 48));
                const auto initializedSize = static_cast<std::int64_t>(le64(a + 56));
                // A first VCN other than 0 means this is a later piece of a stream, whose runs
                // alone would not describe it.
                if (lowest != 0 || a[34] != 0 || pairsOffset < 64 || pairsOffset >= length) return false;
                if (allocatedSize < 0 || dataSize < 0 || initializedSize < 0 || dataSize > allocatedSize ||
                    initializedSize > dataSize || allocatedSize % clusterBytes != 0 ||
                    allocatedSize / clusterBytes > totalClusters)
                    return false;
                std::int64_t clusters = 0;
                if (!decodeRuns(a + pairsOffset, a + length, totalClusters, &s.runs, &clusters)) return false;
                // The runs must add up to the allocated size exactly. With 4096-byte clusters,
                // 65536 bytes allocated means 16 clusters and a highest VCN of 15; an empty stream
                // has 0 clusters and a highest VCN of -1.
                if (clusters != allocatedSize / clusterBytes || highest != clusters - 1) return false;
                s.size = static_cast<std::uint64_t>(dataSize);
            }
            ++used;
        }
        pos += length;
    }
    // The walk above looks closely only at the types it uses. This second walk covers the others
    // too, such as the file names.
    if (!haveStandard || !recordAttributesSound(rec, size)) return false;
    // Slots left from an earlier record are dropped only now that the parse has succeeded.
    out.streams.resize(used);
    return true;
}

// Runs are appended to what the vector holds, and an Unknown result may leave some of this
// record's runs in it. Extension records and attribute lists are not refused: each record reports
// the runs stored in it.
RecordUse recordClusters(std::uint8_t* rec, std::size_t size, bool markedInUse, std::int64_t totalClusters,
                         std::vector<std::pair<std::int64_t, std::int64_t>>* runs) {
    if (size < kSectorBytes || size % kSectorBytes != 0 || size > 65536) return RecordUse::Unknown;
    const bool blank = std::all_of(rec, rec + 4, [](std::uint8_t b) { return b == 0; });
    // Four zero bytes instead of a signature count as free only if the bitmap agrees; a record the
    // bitmap marks might own clusters that can't be seen.
    if (std::memcmp(rec, "FILE", 4) != 0) return blank && !markedInUse ? RecordUse::Free : RecordUse::Unknown;
    const std::size_t usaOffset = le16(rec + 4);
    const std::size_t usaCount = le16(rec + 6);
    if (usaOffset % 2 != 0 || usaOffset < 0x28 || usaCount != size / kSectorBytes + 1 ||
        usaOffset + usaCount * 2 > kSectorBytes - 2)
        return RecordUse::Unknown;
    const std::uint16_t usn = le16(rec + usaOffset);
    for (std::size_t i = 1; i < usaCount; ++i) {
        std::uint8_t* tail = rec + i * kSectorBytes - 2;
        // Torn is kept for records the bitmap calls free. One marked in use may own clusters, so
        // it has to be Unknown.
        if (le16(tail) != usn) return markedInUse ? RecordUse::Unknown : RecordUse::Torn;  // a torn write
        tail[0] = rec[usaOffset + 2 * i];
        tail[1] = rec[usaOffset + 2 * i + 1];
    }
    const bool inUse = (le16(rec + 0x16) & 0x0001) != 0;
    // Here the bitmap and the header disagree, so ownership is uncertain. The opposite case, in
    // use by its header but unmarked, goes on and reports its runs.
    if (!inUse) return markedInUse ? RecordUse::Unknown : RecordUse::Free;
    // The loop below reads types, lengths and the mapping pairs offset without bounds checks of
    // its own; it relies on this call having proved them, and the end marker, to be in range.
    if (!recordAttributesSound(rec, size)) return RecordUse::Unknown;
    const std::size_t used = le32(rec + 0x18);
    for (std::size_t pos = le16(rec + 0x14);;) {
        const std::uint32_t type = le32(rec + pos);
        if (type == kEnd) return RecordUse::InUse;
        const std::size_t length = le32(rec + pos + 4);
        const std::uint8_t* a = rec + pos;
        if (a[8] != 0) {
            // Mapping pairs; a pair without an offset is a hole.
            const std::uint8_t* p = a + le16(a + 32);
            const std::uint8_t* end = a + length;
            // Starts again at 0 for each attribute, as its first offset is relative to the start
            // of the volume.
            std::int64_t lcn = 0;
            while (true) {
                if (p >= end) return RecordUse::Unknown;
                const std::uint8_t header = *p++;
                if (header == 0) break;
                const unsigned lengthBytes = header & 0x0F, offsetBytes = header >> 4;
                if (lengthBytes == 0 || lengthBytes > 8 || offsetBytes > 8 ||
                    static_cast<std::size_t>(end - p) < lengthBytes + offsetBytes)
                    return RecordUse::Unknown;
                std::uint64_t count = 0;
                for (unsigned i = 0; i < lengthBytes; ++i) count |= static_cast<std::uint64_t>(p[i]) << (8 * i);
                if ((p[lengthBytes - 1] & 0x80) != 0 || count == 0 || count > static_cast<std::uint64_t>(totalClusters))
                    return RecordUse::Unknown;
                p += lengthBytes;
                // A hole owns nothing and leaves lcn alone, so the next offset still counts from
                // the last real run.
                if (offsetBytes == 0) continue;
                std::uint64_t off = 0;
                for (unsigned i = 0; i < offsetBytes; ++i) off |= static_cast<std::uint64_t>(p[i]) << (8 * i);
                if (offsetBytes < 8 && (p[offsetBytes - 1] & 0x80) != 0) off |= ~std::uint64_t{0} << (8 * offsetBytes);
                p += offsetBytes;
                const auto delta = static_cast<std::int64_t>(off);
                if (delta > totalClusters || delta < -totalClusters) return RecordUse::Unknown;
                lcn += delta;
                const auto n = static_cast<std::int64_t>(count);
                if (lcn < 0 || lcn >= totalClusters || n > totalClusters - lcn) return RecordUse::Unknown;
                runs->emplace_back(lcn, n);
            }
        }
        pos += length;
        if (pos > used) return RecordUse::Unknown;
    }
}

// Works on the record alone, without the volume's size, so it doesn't decode the mapping pairs: it
// checks only that they start inside the attribute.
bool recordAttributesSound(const std::uint8_t* rec, std::size_t size) {
    if (size < kSectorBytes || size > 65536) return false;
    const std::size_t attrsOffset = le16(rec + 0x14);
    const std::size_t inUse = le32(rec + 0x18);
    // Together with the multiple of 8, the lowest offset that passes is 0x30.
    if (inUse > size || attrsOffset % 8 != 0 || attrsOffset < 0x2A || inUse < attrsOffset + 4) return false;
    for (std::size_t pos = attrsOffset;;) {
        if (pos + 4 > inUse) return false;
        const std::uint32_t type = le32(rec + pos);
        if (type == kEnd) return true;
        if (pos + 24 > inUse) return false;
        const std::size_t length = le32(rec + pos + 4);
        if (length < 24 || length % 8 != 0 || length > inUse - pos) return false;
        const std::uint8_t* a = rec + pos;
        const std::size_t nameLength = a[9];
        const std::size_t nameOffset = le16(a + 10);
        if (a[8] > 1 || (nameLength > 0 && (nameOffset < 16 || nameOffset + nameLength * 2 > length))) return false;
        if (a[8] == 0) {
            const std::size_t valueLength = le32(a + 16);
            const std::size_t valueOffset = le16(a + 20);
            // The resident header takes 24 bytes, and a value may not begin inside it.
            if (valueOffset < 24 || valueOffset > length || valueLength > length - valueOffset) return false;
            // The length byte is at 0x40 and the name starts at 0x42, so a name of 5 units needs a
            // value of at least 0x4C bytes. The size is tested first, which makes the length byte
            // readable.
            if (type == kFileName) {
                // The parent reference, times, sizes and flags, then the name's length and units.
                if (valueLength < 0x42 || 0x42 + std::size_t{a[valueOffset + 0x40]} * 2 > valueLength) return false;
            }
        } else {
            if (length < 64) return false;
            const std::size_t pairsOffset = le16(a + 32);
            if (pairsOffset < 64 || pairsOffset >= length) return false;
            // Names and values the library reads as resident never are non-resident.
            if (type == kStandardInformation || type == kFileName) return false;
        }
        pos += length;
    }
}

}  // namespace tw::platform::ntfs
