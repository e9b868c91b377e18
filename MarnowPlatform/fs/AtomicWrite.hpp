// Crash-safe replacement of a file, and an exclusive rename.
//
// atomicWrite is replaceFile (ReplaceFile.hpp) with its defaults and texts
// of its own.
//
// atomicWrite(data, path) leaves every reader seeing either the complete old
// bytes or the complete new bytes at `path`, also after a crash or power loss
// in the middle:
//   1. create "<path>.<UUID>.tmp" beside the target (O_WRONLY | O_CREAT |
//      O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode 0600), so it can never be a file
//      that already exists;
//   2. write every byte (short writes continued, EINTR retried), fsync, close;
//   3. rename it over the target;
//   4. fsync the target's folder (a folder that cannot be opened or synced is
//      skipped: the write has succeeded once the rename has).
// Any failure up to and including the rename removes the temporary file and
// leaves the target untouched; it throws LedgerError::io with
//   "cannot create <tmp>: <reason>"   (step 1),
//   "cannot write <tmp>: <reason>"    (write, fsync or close; the first one),
//   "cannot replace <path>: <reason>" (rename).
// The target ends with mode 0600. The folder is not created and no lock is
// taken: a caller that needs exclusion calls this inside withLockFile.
//
// renameExclusive(from, to) moves `from` to `to` only when nothing exists at
// `to` (renameat2 with RENAME_NOREPLACE; where the file system or kernel
// refuses that flag, link then unlink, which works for files only).
//
// Both are safe to call from any thread; concurrent atomic writes to one
// target all succeed and the file ends as one of the complete contents.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "MarnowPlatform/fs/FileEnv.hpp"
#include "MarnowPlatform/fs/ReplaceFile.hpp"

namespace marnow {

void atomicWrite(std::string_view data, const std::string& path, FileEnv& env = FileEnv::system());

// 0 on success, otherwise the errno of the failure: EEXIST when `to` exists.
int renameExclusive(const std::string& from, const std::string& to, FileEnv& env = FileEnv::system());

// A new random (version 4) UUID in its standard 36-character upper-case text
// form, e.g. "1B4E28BA-2FA1-41D2-883F-0016D3CCA427". Throws std::system_error
// when the system's random source fails.
std::string randomUUIDText();

}  // namespace marnow
