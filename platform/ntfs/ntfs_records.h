// MFT records read straight from the bytes of $MFT, for the common case only: a base record in use
// whose attributes all lie in it (no attribute list), with plain (not compressed, sparse or
// encrypted) $DATA and $I30 index streams. Every field is checked against the record's bounds; a
// record that is anything else, or anything odd, is left to the NTFS library to read, so what the
// model reports does not depend on which of the two read it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace tw::platform::ntfs {

struct DirectStream {
    std::uint32_t type = 0;            // $DATA (0x80) or $INDEX_ALLOCATION (0xA0, named $I30)
    std::vector<std::uint16_t> name;   // as stored, empty for the unnamed stream
    bool nonResident = false;
    std::uint64_t size = 0;
    std::vector<std::pair<std::int64_t, std::int64_t>> runs;  // (LCN, length) from VCN 0
};

struct DirectRecord {
    bool directory = false;
    std::uint32_t fileAttributes = 0;  // from $STANDARD_INFORMATION
    std::vector<DirectStream> streams; // in the order of the record
};

// Applies the update-sequence fixups to record (recordBytes long, in place) and parses it.
// expectedSequence 0 accepts any sequence number. totalClusters bounds every run. nullopt: the
// record is not one of the common case, read it through the library.
std::optional<DirectRecord> parseMftRecord(std::uint8_t* record, std::size_t recordBytes,
                                           std::uint16_t expectedSequence, std::int64_t totalClusters,
                                           std::uint32_t clusterBytes);
// The same into out, whose vectors keep their room from one record to the next (out is
// unspecified when it gives false).
bool parseMftRecord(std::uint8_t* record, std::size_t recordBytes, std::uint16_t expectedSequence,
                    std::int64_t totalClusters, std::uint32_t clusterBytes, DirectRecord* out);

// Whether every attribute of a record (fixups applied, recordBytes long) keeps within itself:
// names, resident values, mapping pairs, and a $FILE_NAME's own name within its value. A record
// that fails is damaged: it is not rewritten, whatever reads it.
bool recordAttributesSound(const std::uint8_t* record, std::size_t recordBytes);

// What a record of $MFT tells of the clusters it owns, for finding clusters no one owns.
enum class RecordUse {
    Free,     // no record, or one not in use
    InUse,    // in use: every cluster of its non-resident attributes was added to runs
    Unknown,  // torn, damaged or of a kind not read here: what it owns cannot be told
    // Not marked in use, and torn between its sectors (a write cut short): free, owning nothing,
    // but no longer readable as a record; the leak reclaim writes it anew as an empty one.
    Torn,
};
// Applies the fixups to record (in place) and adds the runs (LCN, length) of all its non-resident
// attributes, holes left out. markedInUse: $MFT's bitmap calls the record in use.
RecordUse recordClusters(std::uint8_t* record, std::size_t recordBytes, bool markedInUse, std::int64_t totalClusters,
                         std::vector<std::pair<std::int64_t, std::int64_t>>* runs);

}  // namespace tw::platform::ntfs
