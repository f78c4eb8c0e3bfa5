// The walk both walk benchmarks time: every directory searched through the emulated Win32
// personality and the first retrieval batch of every item read, as the engine's walk does.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/emulated/emulated_api.h"
#include "platform/records.h"

namespace tw::bench {

struct WalkCounts {
    long directories = 0;
    long files = 0;
    long fragmented = 0;
};

// Searches dir ("C:\\..." without a trailing backslash) and everything below it.
inline void walk(platform::emulated::EmulatedApi& api, const std::string& dir, WalkCounts* counts) {
    using namespace tw::platform;
    FindDataBuffer fd{};
    const Handle search = api.FindFirstFileW(dir + "\\*", fd.data());
    if (search == INVALID_HANDLE_VALUE) return;
    std::vector<std::string> subdirs;
    std::vector<std::uint8_t> out(kRetrievalBufferSize);
    do {
        const std::string name = findDataName(fd);
        if (name == "." || name == "..") continue;
        const DWORD attributes = getLe32(fd.data() + kFindAttributesOffset);
        const bool isDir = attributes & FILE_ATTRIBUTE_DIRECTORY;
        const std::string path = dir + "\\" + name;
        const Handle h = api.CreateFileW("\\\\?\\" + path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                         OPEN_EXISTING, isDir ? FILE_FLAG_BACKUP_SEMANTICS : 0);
        if (h != INVALID_HANDLE_VALUE) {
            std::uint8_t in[kRetrievalInputSize] = {};
            DWORD got = 0;
            api.DeviceIoControl(h, FSCTL_GET_RETRIEVAL_POINTERS, in, sizeof in, out.data(),
                                static_cast<DWORD>(out.size()), &got);
            if (got >= kRetrievalHeaderSize && getLe32(out.data()) > 1) ++counts->fragmented;
            api.CloseHandle(h);
        }
        if (isDir) {
            ++counts->directories;
            subdirs.push_back(path);
        } else {
            ++counts->files;
        }
    } while (api.FindNextFileW(search, fd.data()));
    api.FindClose(search);
    for (const std::string& s : subdirs) walk(api, s, counts);
}

inline double since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace tw::bench
