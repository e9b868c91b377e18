// HelperPidFile: the file that names the process of the helper serving a
// socket, so that an administrator ends that helper alone (`pkill -F <file>
// -x marnow-helper`) and never every helper on the machine (a container's,
// another namespace's).
//
// pathFor(socket) is "<socket>.pid", beside the socket and its lock file
// "<socket>.lock" (for the installed helper
// /var/run/com.tandry.quillon.helper.sock.pid).
//
// write(path, pid) is called once the helper holds the socket's lock, so no
// other helper writes the same file meanwhile. It replaces the file whole
// (replaceFile: a temporary file beside it, synced, renamed over it; a
// symbolic link at the path is replaced, never followed): readers see the
// old pid or the new one, never a part. The file holds the decimal pid and
// a line feed, mode 0644. A failure is returned (the caller logs it and
// serves all the same); nothing is left half-written.
//
// remove() unlinks the file only while it still names this process's pid,
// so a helper that stops never removes the file of the helper after it. The
// caller removes it before it lets go of the socket's lock; a pid file left
// by a helper that died names a pid the next helper overwrites at its start.
//
// Plain file operations on the calling thread; one object per helper.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "MarnowPlatform/fs/FileError.hpp"

namespace marnow {

class HelperPidFile {
  public:
    static std::string pathFor(const std::string& socketPath) { return socketPath + ".pid"; }

    // The pid file of `pid` at `path`, not written yet.
    HelperPidFile(std::string path, pid_t pid) : path_(std::move(path)), pid_(pid) {}

    // Writes the file; the failure when it could not be.
    std::optional<FileError> write() const;
    // Removes the file when it names this pid; true when it did.
    bool remove() const noexcept;

    const std::string& path() const noexcept { return path_; }

  private:
    std::string path_;
    pid_t pid_;
};

}  // namespace marnow
