// The file facts that the launch permission rules judge, read from the real
// file system: lstat's mode and owner, and whether a POSIX ACL lets a
// principal other than root and the job's user write the path.
//
// ACLs: the access ACL of every path, and in addition the default ACL of a
// folder (what new files in it inherit). A named-user or named-group entry
// granting write within the mask counts, unless it names root, the job's user
// or root's group. ACL data that cannot be read, or does not decode, counts as
// a foreign write entry (fail closed); only an absent attribute or a file
// system without ACL support means "none".
//
// Stateless; safe from any thread. Each call blocks for a few system calls.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/safety/LaunchPermissionPolicy.hpp"

namespace marnow {

struct FileFactsReader {
    // lstat(path): nothing when it fails; otherwise the whole st_mode, the
    // owner and foreignWriteACL for that mode. Suits LaunchPermissionPolicy's
    // lstat function (bind the job uid).
    static std::optional<FileFacts> lstatFacts(const std::string& path, std::uint32_t jobUid);

    // The first foreign write entry of the path's ACLs, described as
    // "allow user uid 502 write", "allow group gid 20 write" or
    // "default ACL: allow ..."; "unreadable ACL: <reason>" (or "unreadable
    // default ACL: <reason>") when an ACL
    // cannot be read or decoded; nothing when no entry qualifies. The path
    // is examined without following a final link; whether it is a folder is
    // taken from `mode` when given, else from its own lstat (a failing lstat
    // also gives "unreadable ACL: <reason>").
    static std::optional<std::string> foreignWriteACL(const std::string& path, std::uint32_t jobUid,
                                                      std::optional<std::uint32_t> mode = std::nullopt);

    // The LstatFunction of a job user, for LaunchPermissionPolicy::firstProblem.
    static LstatFunction forJob(std::uint32_t jobUid);
};

}  // namespace marnow
