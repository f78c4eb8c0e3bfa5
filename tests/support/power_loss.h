// A disk that loses power after its k-th write: what was flushed before stays; of the writes since
// the last flush some reach the platter and some do not, in any order; the k-th itself is torn at
// a sector boundary. The writer above sees every write it made (it cannot know) and carries on;
// nothing more reaches the disk. What survives is the disk's bytes afterwards.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace tw::testing {

struct PowerLoss {
    // How the writes since the last flush fare at the cut.
    enum class Unflushed {
        Kept,      // all reach the disk, in order
        Dropped,   // none does
        Reversed,  // all reach it, the later ones first (an older write wins where they overlap)
        EveryOther,  // every second one, counted back from the cut, is lost
    };
    // The write at the cut: none of it, the first part or the last part of its sectors of `tear`
    // bytes (512 or 4096), or all of it.
    enum class Cut { Nothing, Head, Tail, Whole };
    Unflushed unflushed = Unflushed::Dropped;
    Cut cut = Cut::Nothing;
    std::size_t tear = 512;

    std::string name() const {
        static const char* u[] = {"unflushed kept", "unflushed dropped", "unflushed reversed",
                                  "every other unflushed lost"};
        static const char* c[] = {"cut write lost", "cut write's head kept", "cut write's tail kept",
                                  "cut write kept"};
        return std::string(u[int(unflushed)]) + ", " + c[int(cut)] + ", " + std::to_string(tear) + " B sectors";
    }
    // A table of the ways that matter, for sweeps.
    static std::vector<PowerLoss> table() {
        return {{Unflushed::Dropped, Cut::Nothing, 512},    {Unflushed::Kept, Cut::Whole, 512},
                {Unflushed::Reversed, Cut::Head, 512},      {Unflushed::EveryOther, Cut::Tail, 512},
                {Unflushed::Kept, Cut::Head, 4096},         {Unflushed::Dropped, Cut::Tail, 4096},
                {Unflushed::EveryOther, Cut::Head, 4096}};
    }
};

class PowerLossDisk {
  public:
    // cut < 0: no power loss (a counting run).
    PowerLossDisk(std::vector<std::uint8_t> bytes, long cut, PowerLoss how = {})
        : disk_(std::move(bytes)), cut_(cut), how_(how) {}

    // What the writer reads: the disk with every write it made laid over it.
    bool read(std::uint64_t offset, void* out, std::size_t count) const {
        if (offset > disk_.size() || count > disk_.size() - offset) return false;
        std::memcpy(out, disk_.data() + offset, count);
        for (const auto& [at, bytes] : lost_ ? seen_ : unflushed_)
            lay(at, bytes, offset, static_cast<std::uint8_t*>(out), count);
        return true;
    }
    bool write(std::uint64_t offset, const void* data, std::size_t count) {
        if (offset > disk_.size() || count > disk_.size() - offset) return false;
        const auto* p = static_cast<const std::uint8_t*>(data);
        std::vector<std::uint8_t> bytes(p, p + count);
        ++offered_;
        if (lost_) {
            seen_.emplace_back(offset, std::move(bytes));
            return true;
        }
        if (offered_ == cut_) {
            powerLoss(offset, bytes);
            seen_.emplace_back(offset, std::move(bytes));
            return true;
        }
        unflushed_.emplace_back(offset, std::move(bytes));
        return true;
    }
    bool flush() {
        if (lost_) return true;
        for (const auto& [at, bytes] : unflushed_) std::memcpy(disk_.data() + at, bytes.data(), bytes.size());
        unflushed_.clear();
        ++flushes_;
        return true;
    }
    std::uint64_t size() const { return disk_.size(); }
    long writesOffered() const { return offered_; }
    long flushes() const { return flushes_; }
    bool lost() const { return lost_; }
    // The disk's bytes: after a power loss what survived, else everything flushed and unflushed.
    std::vector<std::uint8_t> survivor() const {
        std::vector<std::uint8_t> out = disk_;
        if (!lost_)
            for (const auto& [at, bytes] : unflushed_) std::memcpy(out.data() + at, bytes.data(), bytes.size());
        return out;
    }

  private:
    static void lay(std::uint64_t at, const std::vector<std::uint8_t>& bytes, std::uint64_t offset, std::uint8_t* out,
                    std::size_t count) {
        const std::uint64_t from = std::max(at, offset);
        const std::uint64_t to = std::min<std::uint64_t>(at + bytes.size(), offset + count);
        if (from < to) std::memcpy(out + (from - offset), bytes.data() + (from - at), to - from);
    }
    void put(std::uint64_t at, const std::uint8_t* p, std::size_t n) { std::memcpy(disk_.data() + at, p, n); }

    void powerLoss(std::uint64_t offset, const std::vector<std::uint8_t>& cutWrite) {
        lost_ = true;
        for (const auto& w : unflushed_) seen_.push_back(w);
        const std::size_t n = unflushed_.size();
        switch (how_.unflushed) {
            case PowerLoss::Unflushed::Kept:
                for (const auto& [at, bytes] : unflushed_) put(at, bytes.data(), bytes.size());
                break;
            case PowerLoss::Unflushed::Dropped:
                break;
            case PowerLoss::Unflushed::Reversed:
                for (std::size_t i = n; i-- > 0;) put(unflushed_[i].first, unflushed_[i].second.data(), unflushed_[i].second.size());
                break;
            case PowerLoss::Unflushed::EveryOther:
                for (std::size_t i = 0; i < n; ++i)
                    if ((n - i) % 2 == 0) put(unflushed_[i].first, unflushed_[i].second.data(), unflushed_[i].second.size());
                break;
        }
        // The cut write, torn at a sector boundary of the disk.
        const std::uint64_t end = offset + cutWrite.size();
        const std::uint64_t firstBoundary = (offset / how_.tear + 1) * how_.tear;
        std::vector<std::uint64_t> bounds;
        for (std::uint64_t b = firstBoundary; b < end; b += how_.tear) bounds.push_back(b);
        const std::uint64_t split = bounds.empty() ? (how_.cut == PowerLoss::Cut::Head ? offset : end)
                                                   : bounds[bounds.size() / 2];
        switch (how_.cut) {
            case PowerLoss::Cut::Nothing:
                break;
            case PowerLoss::Cut::Whole:
                put(offset, cutWrite.data(), cutWrite.size());
                break;
            case PowerLoss::Cut::Head:
                put(offset, cutWrite.data(), std::size_t(split - offset));
                break;
            case PowerLoss::Cut::Tail:
                put(split, cutWrite.data() + (split - offset), std::size_t(end - split));
                break;
        }
        unflushed_.clear();
    }

    std::vector<std::uint8_t> disk_;
    long cut_;
    PowerLoss how_;
    long offered_ = 0;
    long flushes_ = 0;
    bool lost_ = false;
    std::vector<std::pair<std::uint64_t, std::vector<std::uint8_t>>> unflushed_;
    std::vector<std::pair<std::uint64_t, std::vector<std::uint8_t>>> seen_;  // after the loss, for reads
};

}  // namespace tw::testing
