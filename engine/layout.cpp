#include "engine/layout.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/records.h"

namespace tw::engine {

using platform::DWORD;
using platform::Handle;

namespace {

constexpr char kLongPathPrefix[] = "\\\\?\\";
constexpr std::size_t kMaxPairs =
    (platform::kRetrievalBufferSize - platform::kRetrievalHeaderSize) / platform::kRetrievalPairSize;
// A stream listing that would need more than this (some thousands of named streams) is treated
// as a failure, not grown forever.
constexpr std::size_t kMaxStreamBuffer = 1u << 20;

struct LayoutRead {
    FileLayout layout;
    bool opened = false;
    DWORD openError = 0;
    DWORD queryError = 0;
};

// The shared reading of ReadFileLayout and ReadFileLayoutQuiet.
LayoutRead readLayout(Engine& e, const std::string& path, bool firstBatchOnly) {
    LayoutRead r;
    const Handle h = OpenItem(e, path, platform::FILE_FLAG_NO_BUFFERING);
    r.opened = h != platform::INVALID_HANDLE_VALUE;
    if (!r.opened) r.openError = e.api.GetLastError();

    // One fixed buffer on the stack, not cleared: only the bytes a query reports as written are read.
    std::array<std::uint8_t, platform::kRetrievalBufferSize> buffer;
    std::uint8_t in[platform::kRetrievalInputSize];
    std::int64_t startVcn = 0;
    std::int32_t total = 0;
    for (;;) {
        // Without an open handle the query is still made and fails; its error goes to the log line.
        platform::putLe64(in, static_cast<std::uint64_t>(startVcn));
        DWORD returned = 0;
        const bool ok =
            e.api.DeviceIoControl(h, platform::FSCTL_GET_RETRIEVAL_POINTERS, in, sizeof in, buffer.data(),
                                  static_cast<DWORD>(buffer.size()), &returned) != 0;
        const DWORD error = ok ? platform::ERROR_SUCCESS : e.api.GetLastError();
        r.queryError = error;
        const bool more = !ok && error == platform::ERROR_MORE_DATA;
        // A count is believed only from a call that delivered pairs, and only as far as the pairs
        // the call says it wrote: nothing past them, nor past the buffer, is read.
        const std::size_t written =
            returned >= platform::kRetrievalHeaderSize
                ? (std::min<std::size_t>(returned, buffer.size()) - platform::kRetrievalHeaderSize) /
                      platform::kRetrievalPairSize
                : 0;
        std::size_t n = (ok || more) ? platform::getLe32(buffer.data()) : 0;
        n = std::min({n, kMaxPairs, written});
        if (n != 0) {
            total += static_cast<std::int32_t>(n);
            std::vector<FileExtent>& extents = r.layout.Extents;
            const std::size_t at = extents.size();
            extents.resize(at + n);
            for (std::size_t i = 0; i < n; ++i) {
                const std::uint8_t* pair =
                    buffer.data() + platform::kRetrievalHeaderSize + i * platform::kRetrievalPairSize;
                extents[at + i].NextVcn = platform::getLe64s(pair);
                extents[at + i].Lcn = platform::getLe64s(pair + 8);
            }
            if (firstBatchOnly) break;
        }
        if (!more || n == 0) break;
        const std::int64_t next = r.layout.Extents.back().NextVcn;
        // A batch that does not move forward would repeat for ever.
        if (next <= startVcn) break;
        startVcn = next;
    }
    if (r.opened) e.api.CloseHandle(h);
    r.layout.Opened = r.opened && total != 0;
    r.layout.ExtentCount = total;
    return r;
}

}  // namespace

Handle OpenItem(Engine& e, const std::string& path, DWORD firstAttemptFlags) {
    const std::string full = kLongPathPrefix + path;
    constexpr DWORD kShare = platform::FILE_SHARE_READ | platform::FILE_SHARE_WRITE;
    Handle h = e.api.CreateFileW(full, platform::FILE_READ_ATTRIBUTES, kShare, platform::OPEN_EXISTING,
                                 firstAttemptFlags);
    if (h != platform::INVALID_HANDLE_VALUE) return h;
    h = e.api.CreateFileW(full, platform::GENERIC_READ, kShare, platform::OPEN_EXISTING,
                          platform::FILE_FLAG_NO_BUFFERING);
    if (h != platform::INVALID_HANDLE_VALUE) return h;
    return e.api.CreateFileW(full, platform::GENERIC_READ, kShare, platform::OPEN_EXISTING,
                             platform::FILE_FLAG_BACKUP_SEMANTICS);
}

FileLayout ReadFileLayout(Engine& e, const std::string& path, bool firstBatchOnly, bool countFailures) {
    LayoutRead r = readLayout(e, path, firstBatchOnly);
    if (r.opened) r.layout.Path = path;
    if (countFailures && !r.opened) {
        ++e.vs.LockedFileCount;
        if (e.vs.DebugEnabled)
            e.debug("BMP, can't open : " + path + ", last dll_err:" + e.errorText(r.openError) + "-" +
                    e.errorText(r.queryError));
    }
    return std::move(r.layout);
}

FileLayout ReadFileLayoutQuiet(Engine& e, const std::string& path, bool firstBatchOnly) {
    return std::move(readLayout(e, path, firstBatchOnly).layout);
}

std::int32_t FirstAllocatedCluster(Engine& e, const std::string& path) {
    const FileLayout layout = ReadFileLayoutQuiet(e, path, true);
    for (const FileExtent& x : layout.Extents)
        if (x.Lcn != -1) return low32(x.Lcn);
    return 0;
}

bool ListAlternateStreams(Engine& e, const std::string& path) {
    std::vector<std::string>& paths = e.vs.StreamPaths;
    paths.assign(11, std::string());
    std::size_t count = 0;
    bool result = false;
    const Handle h = OpenItem(e, path, 0);
    if (h == platform::INVALID_HANDLE_VALUE) return false;

    // Only the bytes the call reports as written are read, so the buffer needs no clearing.
    std::size_t size = 4096;
    auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(size);
    platform::IoStatusBlock iosb;
    platform::NTSTATUS status;
    for (;;) {
        iosb = platform::IoStatusBlock{};
        status = e.api.NtQueryInformationFile(h, &iosb, buffer.get(), static_cast<DWORD>(size),
                                              platform::FileStreamInformation);
        if (status != platform::STATUS_BUFFER_OVERFLOW && status != platform::STATUS_BUFFER_TOO_SMALL) break;
        if (size + 4096 > kMaxStreamBuffer) break;
        size += 4096;
        buffer = std::make_unique_for_overwrite<std::uint8_t[]>(size);
    }
    if (status != platform::STATUS_SUCCESS) {
        e.api.CloseHandle(h);
        return false;
    }

    // Only the bytes the call reports as written are walked, and no entry is read past them.
    const std::size_t valid = static_cast<std::size_t>(std::min<std::uint64_t>(iosb.information, size));
    std::size_t at = 0;
    while (at + platform::kStreamEntryHeaderSize <= valid) {
        const std::uint8_t* entry = buffer.get() + at;
        const std::uint32_t next = platform::getLe32(entry);
        const std::size_t room = valid - at - platform::kStreamEntryHeaderSize;
        const std::size_t nameBytes = std::min<std::size_t>(platform::getLe32(entry + 4), room);
        const std::string name =
            platform::utf16leToUtf8(entry + platform::kStreamEntryHeaderSize, nameBytes / 2);
        if (name != "::$DATA" && name != ":encryptable:$DATA") {
            result = true;
            // ":name:$DATA" loses its ":$DATA" suffix, so the entry reads path:name.
            paths[count] = path + name.substr(0, name.size() >= 6 ? name.size() - 6 : 0);
            ++count;
            if (count >= paths.size()) paths.resize(paths.size() + 10);
        }
        if (next == 0) break;
        at += next;
    }
    e.api.CloseHandle(h);
    paths.resize(count + 1);
    return result;
}

}  // namespace tw::engine
