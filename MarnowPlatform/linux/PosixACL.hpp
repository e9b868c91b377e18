// Reading a path's POSIX ACLs from their extended attributes
// ("system.posix_acl_access", "system.posix_acl_default") with lgetxattr or
// fgetxattr, without libacl.
//
// A read ends in one of three ways: the item has no such ACL (the attribute
// is absent, ENODATA, or the file system has no ACL support, ENOTSUP), the
// decoded list, or a failure: any other error, or bytes that do not decode.
// Security checks must treat a failure as unsafe, never as "no ACL".
//
// lgetxattr does not follow a final symbolic link (links carry no ACLs on
// Linux, so a link always reads as having none). Stateless; safe from any
// thread.
#pragma once

#include <string>
#include <variant>

#include "core/safety/PosixACLData.hpp"

namespace marnow {

struct PosixACLAbsent {
    bool operator==(const PosixACLAbsent&) const = default;
};

struct PosixACLFailure {
    // errno of the failing call, or 0 when the data was malformed.
    int error = 0;
    // What went wrong, for messages: strerror(error), or "malformed ACL data".
    std::string reason;

    bool operator==(const PosixACLFailure&) const = default;
};

using PosixACLReadResult = std::variant<PosixACLAbsent, PosixACLData, PosixACLFailure>;

struct PosixACL {
    static constexpr const char* accessAttribute = "system.posix_acl_access";
    static constexpr const char* defaultAttribute = "system.posix_acl_default";

    // The ACL of the path itself (a final link is not followed).
    static PosixACLReadResult readLink(const std::string& path, PosixACLKind kind);
    // The ACL of an open descriptor (not an O_PATH one).
    static PosixACLReadResult readDescriptor(int fd, PosixACLKind kind);
};

}  // namespace marnow
