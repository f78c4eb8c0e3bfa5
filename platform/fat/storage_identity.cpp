/*
 * Compares the byte ranges behind paths and keeps the table of claims this process holds. A claim
 * is judged by clashHere and entered by enterHold under one lock from lockHolds, so no second
 * claim can slip in between. leaveHold takes that lock itself, so it must not be called while the
 * lock is held.
 */
#include "platform/fat/storage_identity.h"

#include <algorithm>
#include <vector>

namespace tw::platform::fat {

bool StorageIdentity::sameStorage(const StorageIdentity& other) const {
    return kind == other.kind && device == other.device && inode == other.inode;
}

bool StorageIdentity::overlaps(const StorageIdentity& other) const {
    if (!sameStorage(other)) return false;
    return offset < other.offset + other.length && other.offset < offset + length;
}

namespace {

// The holds of this process. Claims register themselves and leave on destruction.
struct Holds {
    std::mutex mutex;
    std::vector<const StorageClaim*> claims;
};
Holds& holds() {
    // Built on first use, so the table exists before the first claim touches it.
    static Holds h;
    return h;
}

}  // namespace

std::unique_lock<std::mutex> StorageClaim::lockHolds() {
    return std::unique_lock<std::mutex>(holds().mutex);
}

std::string StorageClaim::clashHere(const StorageIdentity& storage, bool write, const std::string& path,
                                    const std::string& drive) {
    for (const StorageClaim* held : holds().claims) {
        // Two readers may share bytes; a clash needs a writer on at least one side.
        if (!held->storage_.overlaps(storage) || (!write && !held->write_)) continue;
        const StorageIdentity& other = held->storage_;
        const bool samePartition = storage.partition && other.partition && other.offset == storage.offset &&
                                   other.length == storage.length;
        const std::string what = std::string("the same ") + (samePartition ? "partition" : storage.noun());
        const std::string holder = held->drive_.empty() ? held->path_ : held->drive_;
        if (!drive.empty()) return "drive " + drive + " maps " + what + " as " + holder;
        return path + " is in use: " + what + " is open here as " + holder;
    }
    return "";
}

void StorageClaim::enterHold() {
    holds().claims.push_back(this);
}

void StorageClaim::leaveHold() {
    Holds& h = holds();
    std::lock_guard<std::mutex> lock(h.mutex);
    // A claim that acquire gave up on was never entered; the erase then finds nothing.
    h.claims.erase(std::remove(h.claims.begin(), h.claims.end(), this), h.claims.end());
}

StorageIdentity StorageIdentity::slice(std::uint64_t start, std::uint64_t bytes) const {
    StorageIdentity id = *this;
    // Clamped to this range: with length 1000, a slice at 900 of 200 bytes covers 100, and one
    // starting past the end is empty.
    const std::uint64_t from = std::min(start, length);
    id.offset = offset + from;
    id.length = std::min(bytes, length - from);
    return id;
}

}  // namespace tw::platform::fat
