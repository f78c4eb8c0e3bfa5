// Device access to the volume as a whole: open and close, the free-run scan over 4 KB bitmap
// windows, the NTFS MFT zone, raw sector reads.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "engine/engine.h"

namespace tw::engine {

inline constexpr std::size_t kBitmapWindowBytes = 4112;  // 16-byte header + 4096 bitmap bytes
inline constexpr std::int64_t kBitmapWindowClusters = 32768;

// Opens "\\.\" + drive ("C:") for reading, sharing read and write; the invalid handle on failure.
platform::Handle OpenVolume(Engine& e, const std::string& drive);
void CloseVolume(Engine& e, platform::Handle h);

// The free runs of one read, in the order of the volume, held in a few stretches of records. A
// read that changes a window's run count writes that window's runs elsewhere instead of moving
// every later record by the difference, so the runs after a few moves come in a few pieces, and
// this walks them as one sequence.
class FreeRuns {
public:
    struct Piece {
        const FreeRun* begin = nullptr;
        const FreeRun* end = nullptr;
    };

    class const_iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = FreeRun;
        using difference_type = std::ptrdiff_t;
        using pointer = const FreeRun*;
        using reference = const FreeRun&;

        const_iterator() = default;
        reference operator*() const { return *at_; }
        pointer operator->() const { return at_; }
        const_iterator& operator++() {
            if (++at_ == end_) enter(piece_ + 1);
            return *this;
        }
        const_iterator operator++(int) {
            const_iterator before = *this;
            ++*this;
            return before;
        }
        bool operator==(const const_iterator& other) const { return at_ == other.at_; }

    private:
        friend class FreeRuns;
        const_iterator(const Piece* piece, const Piece* last) : last_(last) { enter(piece); }
        // The first record of that piece or of a later one; past the last, the end (no record).
        void enter(const Piece* piece) {
            piece_ = piece;
            if (piece_ == last_) {
                at_ = end_ = nullptr;
                return;
            }
            at_ = piece_->begin;
            end_ = piece_->end;
        }
        const FreeRun* at_ = nullptr;
        const FreeRun* end_ = nullptr;
        const Piece* piece_ = nullptr;
        const Piece* last_ = nullptr;
    };
    using iterator = const_iterator;
    using value_type = FreeRun;
    using size_type = std::size_t;

    const_iterator begin() const { return {pieces_.data(), pieces_.data() + pieces_.size()}; }
    const_iterator end() const { return {}; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    const std::vector<Piece>& pieces() const { return pieces_; }
    // The runs in one block.
    FreeRunList list() const;

    void clear() {
        pieces_.clear();
        size_ = 0;
    }
    // Adds n records from first on; pieces that meet are joined, and no piece is empty.
    void append(const FreeRun* first, std::size_t n) {
        if (n == 0) return;
        if (!pieces_.empty() && pieces_.back().end == first)
            pieces_.back().end += n;
        else
            pieces_.push_back({first, first + n});
        size_ += n;
    }

    friend bool operator==(const FreeRuns& a, const FreeRunList& b) {
        return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
    }

private:
    std::vector<Piece> pieces_;
    std::size_t size_ = 0;
};

// The free runs of the volume behind VolumeHandle; total becomes its cluster count. Empty (total
// unchanged) when VolumeHandle is invalid. Yields before every window. The runs are the engine's
// own, kept from one read to the next: only the runs of bitmap windows that changed since are
// rebuilt, and they stay valid until the next read.
const FreeRuns& ReadFreeRuns(Engine& e, const std::string& drive, std::int32_t& total);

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
