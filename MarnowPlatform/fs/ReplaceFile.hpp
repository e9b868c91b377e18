// replaceFile: crash-safe replacement of a file whole.
//
// replaceFile(data, path, options) is the one way this system replaces a
// file whole; the writers differ only in ReplaceOptions:
//   1. create the temporary file beside the target, named by `temporary`:
//        besideTarget "<path>.<UUID>.tmp"          O_EXCL: never an existing file
//        hidden       "<folder>/.<name>.<UUID>.tmp" O_EXCL; hidden names never
//                                                   pass for the folder's files
//        hiddenFixed  "<folder>/.<name>.tmp"        O_TRUNC: one per target, reused
//      with O_WRONLY | O_CREAT | O_CLOEXEC, O_NOFOLLOW unless `links` is
//      Links::follow, and `mode`;
//   2. write every byte, fchmod to `mode` when `setMode` (the umask may
//      have taken bits away), fsync, close (a failing close fails the write
//      when `closeMustSucceed`; EINTR from close never does);
//   3. rename it over the target;
//   4. fsync the target's folder when `syncFolder` (a folder that cannot be
//      opened or synced is skipped: the write has succeeded once the rename
//      has).
// A failure up to and including the rename removes the temporary file,
// leaves the target untouched and comes back as a FileError: call create
// (the temporary's path), write, chmod, fsync, close (the temporary's path)
// or rename (the target's path), with the errno. The result names the
// temporary file either way, for callers whose texts name it.
// writeTemporaryFile does steps 1 and 2 only, for a caller that checks
// something before it renames (renameOver then finishes, steps 3 and 4).
//
//
// Safe from any thread; two writers of one target with UUID-named
// temporaries never share one, and the last rename wins. Linked into the
// exec shim too, so it depends on nothing beyond this folder and UUID.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "MarnowPlatform/fs/FileEnv.hpp"
#include "MarnowPlatform/fs/FileError.hpp"
#include "MarnowPlatform/fs/ReadFile.hpp"

namespace marnow {

enum class TemporaryName : std::uint8_t { besideTarget, hidden, hiddenFixed };

struct ReplaceOptions {
    TemporaryName temporary = TemporaryName::besideTarget;
    mode_t mode = 0600;
    bool setMode = false;
    Links links = Links::refuse;
    bool closeMustSucceed = true;
    bool syncFolder = true;
};

struct Replaced {
    std::string temporary;
    std::optional<FileError> error;

    explicit operator bool() const noexcept { return !error.has_value(); }
};

Replaced replaceFile(std::string_view data, const std::string& path, const ReplaceOptions& options = {},
                     FileEnv& env = FileEnv::system());

// Steps 1 and 2: the temporary file holds `data`, synced and closed; on a
// failure it is gone again.
Replaced writeTemporaryFile(std::string_view data, const std::string& path,
                            const ReplaceOptions& options = {}, FileEnv& env = FileEnv::system());

// Steps 3 and 4: renames `temporary` over `path`; on a failure removes it.
std::optional<FileError> renameOver(const std::string& temporary, const std::string& path, bool syncFolder,
                                    FileEnv& env = FileEnv::system());

// The temporary file's name for `path` (UUID-bearing names take a new one).
std::string temporaryNameFor(const std::string& path, TemporaryName kind);

}  // namespace marnow
