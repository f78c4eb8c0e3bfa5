/*
 * Finds out what a job's folder is by searching inside it, and words the messages for a missing
 * folder, a file or a missing drive. KindOfFolder looks up the bare name only when the search
 * inside fails with an error about the path, and FolderProblem turns the resulting kind into text.
 */
#include "frontend/job_folder.h"

#include "platform/records.h"

namespace tw::frontend {

using namespace tw::platform;

FolderKind KindOfFolder(Api& api, const std::string& folder) {
    std::string path = folder;
    while (path.size() > 3 && path.back() == '\\') path.pop_back();
    const bool driveRoot = path.size() <= 3;
    FindDataBuffer fd{};
    // "C:\" is searched as "C:\*" and "C:\Data" as "C:\Data\*", so the root gets no doubled
    // backslash.
    Handle search = api.FindFirstFileW(path + (driveRoot && path.back() == '\\' ? "*" : "\\*"), fd.data());
    if (search != INVALID_HANDLE_VALUE) {
        api.FindClose(search);
        return FolderKind::Folder;
    }
    const DWORD error = api.GetLastError();
    // Other errors, such as access denied, do not show that the folder is absent, so it still
    // counts as one.
    if (error != ERROR_PATH_NOT_FOUND && error != ERROR_INVALID_NAME && error != ERROR_BAD_PATHNAME &&
        error != ERROR_DIRECTORY)
        return FolderKind::Folder;
    if (driveRoot) return FolderKind::Missing;
    // The name itself, to tell a file from nothing.
    search = api.FindFirstFileW(path, fd.data());
    if (search == INVALID_HANDLE_VALUE) return FolderKind::Missing;
    api.FindClose(search);
    return (getLe32(fd.data() + kFindAttributesOffset) & FILE_ATTRIBUTE_DIRECTORY) != 0 ? FolderKind::Folder
                                                                                         : FolderKind::File;
}

std::string FolderProblem(const std::string& folder, FolderKind kind) {
    std::string path = folder;
    while (path.size() > 3 && path.back() == '\\') path.pop_back();
    switch (kind) {
        case FolderKind::Missing:
            return "The folder " + path + " does not exist.";
        case FolderKind::File:
            return path + " is a file, not a folder.";
        case FolderKind::Folder:
            break;
    }
    return "";
}

std::string MissingDriveText(const std::string& driveRoot) {
    // "D:\" is cut to "D:" for the message.
    return "There is no drive " + driveRoot.substr(0, 2) + ", so the job was not run.";
}

}  // namespace tw::frontend
