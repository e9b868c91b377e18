// readLogTail: the last `n` lines of a log file for the `tail` verb, reading
// at most the last LogTail::maxBytes bytes into one buffer.
//
// The file is opened read-only, non-blocking, close-on-exec and with
// O_NOFOLLOW (a symbolic link as the last component gives nothing); anything
// but a regular file, and every failure to open or stat, gives no lines and
// `truncated` false. A read that fails part-way keeps the bytes read so far.
// Never throws, never logs. Safe from any thread.
#pragma once

#include <cstddef>
#include <string>

#include "core/daemon/LogTail.hpp"

namespace marnow {

LogTail readLogTail(const std::string& path, std::size_t n);

}  // namespace marnow
