// Where the debug log may go, on Windows: not onto a mapped volume's image, a device or a folder.
#include "platform/emulated/log_target.h"
#include "platform/fat/open_volume.h"
#include "platform/fat/storage_identity.h"
#include "platform/records.h"

#include <cstring>

// After our own headers: the system's macros would otherwise rewrite the seam's constants.
#include <windows.h>

namespace tw::platform::emulated {

std::string logTargetProblem(const std::string& path,
                             const std::vector<std::pair<std::string, std::string>>& volumes) {
    const std::string what = "the log file " + path;
    if (path.rfind("\\\\.\\", 0) == 0 || path.rfind("//./", 0) == 0)
        return what + " is a device; writing the log would destroy what it holds";
    const std::string bytes = utf8ToUtf16le(path);
    std::wstring wide(bytes.size() / 2, L'\0');
    std::memcpy(wide.data(), bytes.data(), wide.size() * 2);
    const ::DWORD attributes = ::GetFileAttributesW(wide.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return "";
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return what + " is a directory";
    if (const auto log = fat::identifyStorage(path, nullptr)) {
        for (const auto& [drive, mapping] : volumes) {
            const auto volume = fat::identifyStorage(fat::parseDriveMapping(mapping).path, nullptr);
            if (volume && volume->sameStorage(*log))
                return what + " is the " + volume->noun() + " of drive " + drive +
                       "; writing the log would destroy it";
        }
    }
    return "";
}

}  // namespace tw::platform::emulated
