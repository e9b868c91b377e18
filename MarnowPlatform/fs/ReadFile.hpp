// readRegularFile: the bytes of one regular file, read no further than a cap.
//
//   const FileRead got = readRegularFile(path, 1 << 20);
//   if (!got) { ... got.error->missing(), got.error->problem ... }
//
// The file is opened O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC (an open
// interrupted by a signal is repeated), plus O_NOFOLLOW when the caller asks
// that a symbolic link at the path be refused (ELOOP). O_NONBLOCK means a
// FIFO at the path never holds the caller: the descriptor's own fstat then
// refuses everything but a regular file (FileProblem::notRegularFile, error
// EISDIR for a folder). The cap counts the bytes actually read, never the
// size fstat claims, so a file that grows meanwhile is still read no further
// than one byte past it: a file longer than `maxBytes` fails with
// FileProblem::overCap (error EFBIG), and `bytes` then holds the first
// maxBytes + 1 bytes for a caller that reports how much it saw.
//
// `info` is the fstat of the descriptor actually read, for callers that
// judge the file's identity (device, inode, times) on what they read.
// Every failure names the call (open, fstat, read), the path and the errno.
// Reads through `env`, so a test double sees every call. Thread-safe.
//
// readRegularFileTail: the last bytes of one regular file, for a file that
// only grows at its end (a log of reports) and whose newest part is what
// counts. It opens and judges the file as readRegularFile does; a file that
// fstat finds longer than `maxBytes` is read from maxBytes before its end,
// and `skipped` tells how many bytes before that were left unread (0 when
// the file was read from its start). It never reads more than maxBytes,
// even from a file that grows meanwhile, and a cut file is no failure.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "MarnowPlatform/fs/FileEnv.hpp"
#include "MarnowPlatform/fs/FileError.hpp"

namespace marnow {

struct FileRead {
    std::string bytes;
    std::optional<FileError> error;
    // What fstat said of the descriptor read (zeros when it was not reached).
    struct stat info {};

    explicit operator bool() const noexcept { return !error.has_value(); }
};

enum class Links : bool { follow, refuse };

FileRead readRegularFile(const std::string& path, std::size_t maxBytes, Links links = Links::follow,
                         FileEnv& env = FileEnv::system());

struct FileTail {
    FileRead read;
    std::uint64_t skipped = 0;
};

FileTail readRegularFileTail(const std::string& path, std::size_t maxBytes, Links links = Links::follow,
                             FileEnv& env = FileEnv::system());

}  // namespace marnow
