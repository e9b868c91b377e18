// Folder creation for the launch path: the jobs' log folders and the spawn
// record folder. Creates every missing folder of a path with the given mode,
// like `mkdir -p`, accepting folders that already exist as they are.
//
// Stateless; safe from any thread.
#pragma once

#include <sys/types.h>
#include <string>

namespace marnow {

// 0 on success (also when the folder existed), else the errno of the failing
// call; `failedAt` then names the folder that could not be made or checked.
int createDirectories(const std::string& path, mode_t mode, std::string* failedAt = nullptr);

}  // namespace marnow
