// Launch permission rules: the pure half of the check that runs before every
// job start.
//
// A launch is refused when any file it executes or imports, or any folder
// above such a file, could be changed by someone other than the job's user,
// and when something it would execute cannot be located at all. The facts
// about a path (mode, owner, a foreign write ACL entry) come from a function
// the caller passes in; nothing here touches the file system.
//
// The platform supplies the facts with lstatFacts (MarnowPlatform/safety/
// FileFactsReader.hpp); the lists of targets are worked out from the job
// definition and its environment by the launch-target rules.
//
// Plain values and pure functions: safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace marnow {

// File-type and permission bits as lstat reports them. Defined here because
// the model library includes no system headers; the values are the same on
// every POSIX system.
struct FileModeBits {
    static constexpr std::uint32_t typeMask = 0170000;   // S_IFMT
    static constexpr std::uint32_t symlink = 0120000;    // S_IFLNK
    static constexpr std::uint32_t directory = 0040000;  // S_IFDIR
    static constexpr std::uint32_t regular = 0100000;    // S_IFREG
    static constexpr std::uint32_t permissionMask = 07777;
    static constexpr std::uint32_t sticky = 01000;
    static constexpr std::uint32_t groupWrite = 0020;
    static constexpr std::uint32_t otherWrite = 0002;
};

// What the rule needs to know about one path. Describes the path itself: a
// symbolic link is described as a link and never followed.
struct FileFacts {
    // The whole st_mode: file type and permission bits (set-id and sticky
    // included).
    std::uint32_t mode = 0;
    // The owner's user id.
    std::uint32_t uid = 0;
    // A short description of an access-control entry that lets a principal
    // other than root and the job's user write the path, or of ACL data that
    // could not be read (which counts as such an entry); absent when there is
    // none.
    std::optional<std::string> foreignWriteACL;

    bool operator==(const FileFacts&) const = default;
};

// The refusal of a launch (aggregate: UnsafePermission{path, mode, uid, why,
// unverifiable}): a path found unsafe, or something that could not
// be checked. Carried by the launcher's LaunchError::unsafePermissions and
// shown to the user through message().
struct UnsafePermission {
    // The unsafe path, or the description of what could not be resolved.
    std::string path;
    // The permission bits of that path (mode & 07777), or 0.
    std::uint32_t mode = 0;
    // The owner of that path, or 0.
    std::uint32_t uid = 0;
    // The reason, a lower-case phrase ("group-writable", "owned by uid 502").
    std::string why;
    // True when the launch was refused because something could not be
    // checked; false when something was checked and found unsafe.
    bool unverifiable = false;

    // The text the user sees:
    //   unsafePermissions: /opt/tools/run is group-writable (mode 0775, uid 501); the job was not started
    //   unsafePermissions: env options cannot be resolved ...; the job was not started   (unverifiable)
    // A reason that brings its own verb ("has an ACL that ...", "is a ...",
    // "does not exist ...") is joined to the path with a blank instead of
    // " is ", so no message reads "is has" or "is is".
    std::string message() const;

    // The path and its reason as one phrase, joined the same way:
    // "/opt/tools is group-writable", "/tmp is a sticky directory (...)".
    std::string finding() const;

    bool operator==(const UnsafePermission&) const = default;
};

// The targets of one launch (aggregate: LaunchTargets{paths, unresolved,
// entryDirectories}). Order matters: the first finding is reported.
struct LaunchTargets {
    // Absolute paths of files the launch executes, reads as code or imports,
    // and of folders named as code locations; each is judged together with
    // every folder above it. Relative entries are ignored.
    std::vector<std::string> paths;
    // One entry for each thing the launch would execute or search but that
    // could not be located or judged: a path or a short description. Any
    // entry refuses the launch as unverifiable.
    std::vector<std::string> unresolved;
    // Absolute paths of folders in which the launch looks up a name that may
    // not exist yet. Such a folder must not let others create files (a sticky
    // world-writable folder fails here); when it does not exist, its nearest
    // existing ancestor is judged instead.
    std::vector<std::string> entryDirectories;
    // The reason of an unresolved entry that has one of its own, by the
    // entry's text ("holds the loader token $LIB, which this check cannot
    // follow"); every other entry gets the general one.
    std::map<std::string, std::string> unresolvedWhy{};

    bool operator==(const LaunchTargets&) const = default;
};

// Gives the facts of an absolute path without following a final symbolic
// link, or nothing when the path does not exist or cannot be examined.
using LstatFunction = std::function<std::optional<FileFacts>(const std::string& path)>;

// Created as LaunchPermissionPolicy{jobUid}.
struct LaunchPermissionPolicy {
    // The user id the job runs as. Paths must be owned by it or by root.
    std::uint32_t jobUid = 0;

    // The first problem of the launch, or nothing when it may proceed:
    //   1. the first unresolved entry, unverifiable, with its own reason
    //      when it has one;
    //   2. every path, then every entry folder, each with its ancestor chain
    //      from "/" down (each chain element examined once per call), under
    //      the path rule with sticky folders exempt;
    //   3. every entry folder again, or its nearest existing ancestor, under
    //      the path rule with sticky folders not exempt; an existing ancestor
    //      that is a symbolic link is refused as unverifiable.
    // lstat is called with absolute paths only and may be called more than
    // once for one path.
    std::optional<UnsafePermission> firstProblem(const LaunchTargets& targets,
                                                 const LstatFunction& lstat) const;

    // The path rule for one path: a foreign owner, a foreign write ACL entry,
    // other- or group-write bits (links pass on owner and ACL alone; with
    // strict off, a sticky folder passes too). Exposed for callers that judge
    // one path they already hold the facts of.
    std::optional<UnsafePermission> judgePath(const std::string& path, const FileFacts& facts,
                                              bool strict) const;
};

// The ancestor chain of an absolute path: "/", then "/a", "/a/b" ... down to
// the path itself. Empty components vanish (//a/b/ gives /, /a, /a/b); "."
// and ".." stay components of their own. Meaningful for absolute paths only.
std::vector<std::string> ancestorChain(std::string_view path);

}  // namespace marnow
