// The content of a POSIX access-control list as the kernel hands it out in
// the extended attributes "system.posix_acl_access" and
// "system.posix_acl_default", and the judgement of launch safety on it.
//
// The attribute's binary form (little-endian): a 4-byte version (2), then one
// 8-byte entry per ACL entry: 2-byte tag, 2-byte permission bits (read 4,
// write 2, execute 1), 4-byte user or group id (named entries only).
//
// Reading the attributes is the platform's (MarnowPlatform/linux/PosixACL.hpp);
// this file only decodes and judges bytes. Plain values and pure functions:
// safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace marnow {

enum class PosixACLTag : std::uint16_t {
    userObj = 0x01,   // the owner
    user = 0x02,      // a named user
    groupObj = 0x04,  // the owning group
    group = 0x08,     // a named group
    mask = 0x10,      // the upper bound of named entries and the owning group
    other = 0x20,
};

// Which of the two lists of a path: the access ACL that governs the path
// itself, or a folder's default ACL that new entries in it inherit.
enum class PosixACLKind { access, defaultACL };

struct PosixACLEntry {
    static constexpr std::uint16_t read = 4;
    static constexpr std::uint16_t write = 2;
    static constexpr std::uint16_t execute = 1;

    PosixACLTag tag = PosixACLTag::other;
    std::uint16_t permissions = 0;
    // The user or group id of a named entry; unused (0xFFFFFFFF) otherwise.
    std::uint32_t id = 0xFFFFFFFFU;

    bool operator==(const PosixACLEntry&) const = default;
};

struct PosixACLData {
    static constexpr std::uint32_t version = 2;

    std::vector<PosixACLEntry> entries;

    // Decodes an attribute value. Nothing when the bytes are not an ACL of
    // this version: too short, a length that is not a whole number of
    // entries, another version, an unknown tag or permission bit, a named
    // entry without an id, or more than one owner, owning-group, mask or
    // other entry. Callers must treat that as unreadable, never as "no ACL".
    static std::optional<PosixACLData> decode(std::string_view bytes);

    // The attribute value for these entries (the inverse of decode; used to
    // build fixtures).
    std::string encode() const;

    // The mask entry's permission bits, when the list has one.
    std::optional<std::uint16_t> mask() const;

    // Named-user and named-group entries whose permissions, limited by the
    // mask when there is one, include write. In list order.
    std::vector<PosixACLEntry> namedWriteEntries() const;

    // The first entry that lets a principal other than root and the job's
    // user write, described for a launch refusal, or nothing:
    //   "allow user uid 502 write", "allow group gid 20 write"
    // and, for a folder's default list, "default ACL: allow user uid 502 write".
    // A named user is trusted when it is root or the job's user; a named group
    // only when it is root's group (gid 0).
    std::optional<std::string> foreignWriteDescription(std::uint32_t jobUid, PosixACLKind kind) const;

    bool operator==(const PosixACLData&) const = default;
};

}  // namespace marnow
