// Small helpers on path texts and system error texts shared by the file
// layer. Pure apart from reading errno tables; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace marnow {

// The path with its last component removed, as a folder to open or create:
// "/a/b/c" -> "/a/b", "/a" -> "/", "/" -> "/", "name" -> ".". Trailing
// slashes are ignored ("/a/b/" -> "/a").
std::string parentFolder(std::string_view path);

// The last component of a path ("/a/b/c" -> "c"; trailing slashes ignored).
std::string lastComponent(std::string_view path);

// The system's text for an errno value, as strerror gives it (thread-safe).
std::string errnoText(int error);

}  // namespace marnow
