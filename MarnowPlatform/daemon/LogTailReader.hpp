// readLogTail: the last `n` lines of a log file for the `tail` verb, reading
// at most the last LogTail::maxBytes bytes into one buffer, and why a log
// could not be read.
//
// The file is opened read-only, non-blocking, close-on-exec and with
// O_NOFOLLOW, then fstat'ed. A log that cannot be read is a problem, never
// an empty answer: an empty file gives no lines and no problem, while these
// give no lines and a problem whose message is "cannot read " + the path +
// ": " + the reason:
//   missing      nothing at the path (ENOENT): strerror
//   unreadable   open refused (EACCES, EPERM, ...): strerror; a symbolic
//                link as the last component: "it is a symbolic link, which
//                is not followed"; anything but a regular file (a folder, a
//                FIFO, a device): "not a regular file"; fstat failing:
//                strerror
// A read that fails part-way keeps the lines read so far and is the problem
// `unreadable` with strerror of the read's error; a file that shrinks under
// the read ends it quietly. `error` is the errno behind the problem (0 for
// "not a regular file"), so a caller can add advice for EACCES and EPERM.
//
// The reads go through `env` (FileEnv::system() in production), so a test
// can make one fail. Never throws, never logs. Safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "MarnowPlatform/fs/FileEnv.hpp"
#include "core/daemon/LogTail.hpp"

namespace marnow {

struct LogReadProblem {
    enum class Kind { missing, unreadable };
    Kind kind = Kind::unreadable;
    int error = 0;
    std::string message;

    // The reader was not let in (EACCES or EPERM).
    bool denied() const noexcept;
};

struct LogTailRead {
    LogTail tail;
    std::optional<LogReadProblem> problem;
};

LogTailRead readLogTail(const std::string& path, std::size_t n, FileEnv& env = FileEnv::system());

}  // namespace marnow
