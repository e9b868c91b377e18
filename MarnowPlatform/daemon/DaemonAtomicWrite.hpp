// The daemon's crash-safe file replacement, used for job files, the
// deferred ledger changes and the notice and owned-label files.
//
// daemonAtomicWrite(data, path):
//   1. creates "<folder>/.<name>.<UUID>.tmp" beside the target with
//      O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC and mode 0600 (a hidden name
//      that never ends in ".json", so a folder scan never takes it for a
//      job file);
//   2. writes every byte (short writes continued, EINTR repeated), fsyncs
//      and closes it;
//   3. renames it over the target and syncs the folder.
// It is replaceFile (MarnowPlatform/fs/AtomicWrite.hpp) with hidden
// temporary names, links followed and close failures ignored.
// The target ends with the new file's owner and mode 0600; missing folders
// are not created. Every failure leaves the target untouched, removes the
// temporary file and throws StateFileSystemError (errno as code) described
//   "create <tmp>: <system text>"      the temporary file cannot be made
//   "write <tmp>: <system text>"       a write or the fsync failed
//   "rename <tmp>: <system text>"      the rename failed
// A failing close is ignored.
//
// Synchronous; safe from any thread. Two writers of one target never share
// a temporary file; the last rename wins.
#pragma once

#include <string>
#include <string_view>

#include "MarnowPlatform/fs/FileEnv.hpp"

namespace marnow {

void daemonAtomicWrite(std::string_view data, const std::string& path, FileEnv& env = FileEnv::system());

// The temporary name used for `path` with the given UUID text.
std::string daemonAtomicWriteTemporaryPath(const std::string& path, const std::string& uuidText);

}  // namespace marnow
