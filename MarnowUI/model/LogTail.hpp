// LogTail: the end of one job log file as the log viewer shows it, read
// backwards in bounded chunks so that a large or growing log is never read
// whole.
//
// read(path, maxLines, maxBytes):
//   0. a path that is not absolute is never opened: the job file's text
//      would be taken relative to the app's own working folder and show an
//      unrelated file as the job's log (the daemon never writes there);
//   1. stat the path (following links): anything but a regular file is
//      refused before it is opened, since opening a device node can have
//      effects of its own (the path comes from a job file);
//   2. open it read-only, non-blocking, close-on-exec, and fstat the
//      descriptor: the file type is checked again for a path swapped in
//      between;
//   3. read chunks of at most 64 KiB with pread from the end backwards until
//      more than maxLines line feeds are held, maxBytes are read, or the
//      start of the file is reached; only bytes below the size fstat gave
//      are read, so a line still being written may be the last one;
//   4. when the start was not reached, drop the partial first line (through
//      the first line feed; without one, the leading UTF-8 continuation
//      bytes);
//   5. split at line feeds, drop one carriage return at the end of each
//      piece and the empty piece after a final line feed, decode as UTF-8
//      with U+FFFD for each invalid sequence, keep the last maxLines lines.
//
// Problems (lines empty, omitted false):
//   relativeProblem (below)                                 (fileSize 0)
//   "the log file does not exist yet"                       (fileSize 0)
//   "cannot open the log file: " + strerror                 (fileSize 0)
//   "cannot read the log file's size"                       (fileSize 0)
//   "the log path is not a regular file"                    (fileSize 0)
//   "cannot read the log file: " + strerror                 (fileSize = size)
//   "the log file changed while it was being read; refresh" (fileSize = size)
// The texts are escaped and cut to 300 characters. readWithRetry reads once
// more after the last one, the file having shrunk under the reader.
//
// Never throws; the descriptor is closed on every path. Holds no state:
// any thread may call it, and two reads of one file may overlap.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace marnow::ui {

// The system calls of the reader; tests override one to count or to change
// the file at the right moment. Each behaves as the call of its name.
class LogFileCalls {
  public:
    virtual ~LogFileCalls() = default;
    static LogFileCalls& system() noexcept;

    virtual int stat(const char* path, struct stat* info);
    virtual int open(const char* path, int flags);
    virtual int fstat(int fd, struct stat* info);
    virtual ssize_t pread(int fd, void* buffer, std::size_t size, off_t offset);
    virtual int close(int fd);
};

struct LogTail {
    static constexpr std::size_t chunkBytes = 65536;
    static constexpr std::string_view changedProblem =
        "the log file changed while it was being read; refresh";
    static constexpr std::string_view relativeProblem =
        "the log path is not absolute, so it is not read (it would be taken relative to the app's working "
        "folder)";

    // Decoded lines, oldest first, without line endings.
    std::vector<std::string> lines;
    // Earlier content of the file exists that is not in `lines`.
    bool omitted = false;
    // The file's size when it was opened; 0 when opening or examining it failed.
    std::int64_t fileSize = 0;
    // Why no lines could be read.
    std::optional<std::string> problem;
    // Opening the file was refused for lack of permission (EACCES, EPERM).
    bool denied = false;

    friend bool operator==(const LogTail&, const LogTail&) = default;

    static LogTail read(const std::string& path, std::size_t maxLines, std::int64_t maxBytes,
                        LogFileCalls& calls = LogFileCalls::system());
    static LogTail readWithRetry(const std::string& path, std::size_t maxLines, std::int64_t maxBytes,
                                 LogFileCalls& calls = LogFileCalls::system());
};

}  // namespace marnow::ui
