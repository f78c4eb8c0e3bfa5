// What a job's folder ("/dir") is on its drive: a folder to walk, nothing at all, or a file; and
// what the user is told when the folder, or the drive, is not there.
#pragma once

#include <string>

#include "platform/api.h"

namespace tw::frontend {

enum class FolderKind { Folder, Missing, File };

// folder is "C:\Data\Old" or "C:\" (a trailing backslash is allowed). An empty or locked folder
// is a folder all the same.
FolderKind KindOfFolder(platform::Api& api, const std::string& folder);

// What the user is told when the folder is not one: "The folder C:\Data does not exist." or
// "C:\Data.txt is a file, not a folder." ("" for a folder).
std::string FolderProblem(const std::string& folder, FolderKind kind);

// What the user is told when the job's drive is not one the system has: "There is no drive D:,
// so the job was not run."
std::string MissingDriveText(const std::string& driveRoot);

}  // namespace tw::frontend
