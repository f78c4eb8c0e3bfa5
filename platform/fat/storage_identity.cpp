#include "platform/fat/storage_identity.h"

#include <algorithm>

namespace tw::platform::fat {

bool StorageIdentity::sameStorage(const StorageIdentity& other) const {
    return kind == other.kind && device == other.device && inode == other.inode;
}

bool StorageIdentity::overlaps(const StorageIdentity& other) const {
    if (!sameStorage(other)) return false;
    return offset < other.offset + other.length && other.offset < offset + length;
}

StorageIdentity StorageIdentity::slice(std::uint64_t start, std::uint64_t bytes) const {
    StorageIdentity id = *this;
    const std::uint64_t from = std::min(start, length);
    id.offset = offset + from;
    id.length = std::min(bytes, length - from);
    return id;
}

}  // namespace tw::platform::fat
