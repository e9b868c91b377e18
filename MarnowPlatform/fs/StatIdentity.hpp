// statIdentity: a file's FileIdentity from its status and the SHA-256 of the
// bytes read or written (lower-case hexadecimal; empty where only the four
// status fields are compared).
//
// Pure; thread-safe.
#pragma once

#include <sys/stat.h>

#include <string>

#include "core/store/FileIdentity.hpp"

namespace marnow {

FileIdentity statIdentity(const struct stat& info, std::string sha256);

}  // namespace marnow
