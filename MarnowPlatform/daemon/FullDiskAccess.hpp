// FullDiskAccess: the probe that tells whether this program holds Full Disk
// Access: it opens <home>/Library/Mail, a folder only such a program may
// read.
//
// probe(home): lstat the path (a symbolic link is not followed); EPERM or
// EACCES give missing, any other failure unknown; something that is not a
// directory (a symbolic link included) gives unknown; a directory is then
// opened with opendir: success gives granted, failure the same errno rule.
// On this system no folder is guarded that way, so a readable folder answers
// granted and a missing one unknown.
//
// Synchronous and may block (a hung volume); callers run it off their
// executor with a time limit. Stateless; safe from any thread.
#pragma once

#include <string>

#include "core/daemon/FullDiskAccessStatus.hpp"

namespace marnow {

struct FullDiskAccess {
    static FullDiskAccessStatus probe(const std::string& home);
};

}  // namespace marnow
