// File layouts (extent lists), first allocated clusters and named streams.
#pragma once

#include <cstdint>
#include <string>

#include "engine/engine.h"

namespace tw::engine {

// The low 32 bits of a 64-bit cluster number: the engine's cluster fields are int32.
inline std::int32_t low32(std::int64_t v) {
    return static_cast<std::int32_t>(static_cast<std::uint64_t>(v) & 0xFFFFFFFFu);
}

// Opens "\\?\" + path in up to three attempts, each made only when the one before failed:
// FILE_READ_ATTRIBUTES with firstAttemptFlags, GENERIC_READ without buffering, GENERIC_READ with
// backup semantics (the one that opens directories). The invalid handle when all three fail; the
// last error is then that of the third attempt.
platform::Handle OpenItem(Engine& e, const std::string& path, platform::DWORD firstAttemptFlags);

// Opens "\\?\" + path in up to three attempts and reads its retrieval pointers in 1024-pair
// batches (only the first batch when firstBatchOnly). countFailures counts and logs an item that
// no attempt opened ("BMP, can't open : ").
FileLayout ReadFileLayout(Engine& e, const std::string& path, bool firstBatchOnly, bool countFailures);
// The same without counting, logging or setting Path.
FileLayout ReadFileLayoutQuiet(Engine& e, const std::string& path, bool firstBatchOnly);
// The first volume cluster of the file that lies on the volume, or 0.
std::int32_t FirstAllocatedCluster(Engine& e, const std::string& path);
// Refills StreamPaths with path:name for every named data stream; true when one was found.
bool ListAlternateStreams(Engine& e, const std::string& path);

}  // namespace tw::engine
