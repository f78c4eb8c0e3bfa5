// What a job's folder ("/dir") is on its drive: a folder to walk, nothing at all, or a file.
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

}  // namespace tw::frontend
