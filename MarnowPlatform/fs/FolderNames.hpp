// folderNames: the names in a folder, "." and ".." left out, in the order the
// file system gives them. Nothing when the folder cannot be opened or read to
// the end; `failure`, when given, then says which call failed, on which path
// and why ("opendir <path>: <reason>" or "readdir <path>: <reason>"). Safe
// from any thread (one directory stream per call).
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace marnow {

std::optional<std::vector<std::string>> folderNames(const std::string& path, std::string* failure = nullptr);

}  // namespace marnow
