// InstalledCode: code identity by installation, what stands in for code
// signatures on a system without them.
//
// A file carries signing identifier I of the product's team when
//   1. its file name is one of I's programs (core/helper/CodeIdentity.hpp),
//      and
//   2. nobody but root and the checking account can change it: every element
//      of its path from "/" down is owned by root or the checker's uid, has no
//      group or other write bit (a sticky folder gives no exemption), has no
//      POSIX ACL entry that lets anyone else write it (unreadable ACL data
//      counts as one), and is not a symbolic link; the last element is a
//      regular file.
// Checked as root (the helper) this means files that only root installed.
//
// The path must be absolute and canonical (no empty, "." or ".." piece
// beyond a doubled slash); anything else carries no identity. Nothing here
// proves who built the file: root can install anything at such a path.
//
// Stateless; blocking for a few system calls per path element; safe from
// any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace marnow {

struct InstalledCode {
    InstalledCode() = delete;

    // Why the file at `path` does not carry `identifier` of `teamId` for a
    // checker running as `checkerUid`; nothing when it does.
    static std::optional<std::string> identityProblem(const std::string& path, std::string_view identifier,
                                                      std::string_view teamId, std::uint32_t checkerUid);

    // Whether the file at `path` satisfies a requirement text in the peer
    // policy's exact form (any other text is never satisfied).
    static bool satisfies(const std::string& path, std::string_view requirement, std::uint32_t checkerUid);

    // The identifier of this system that the file at `path` carries, if any.
    static std::optional<std::string> carriedIdentifier(const std::string& path, std::uint32_t checkerUid);

    // Why the path or one of the folders above it could be changed by an
    // account other than root and `checkerUid`; nothing when it cannot.
    static std::optional<std::string> installationProblem(const std::string& path, std::uint32_t checkerUid);
};

}  // namespace marnow
