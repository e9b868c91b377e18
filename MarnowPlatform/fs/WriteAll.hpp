// writeAll: every byte of a text to an open descriptor. A short write goes on
// with the rest and an interrupted one is repeated. Returns 0 once all is
// written, else the errno of the write that failed (EIO for a write that made
// no progress, which would otherwise repeat for ever).
//
// The FileEnv form writes through that FileEnv, so a test double sees every
// call; the other calls write(2). Header-only: the exec shim, which links no
// file layer, uses it too.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "MarnowPlatform/fs/FileEnv.hpp"

namespace marnow {

namespace detail {

template <typename Write>
int writeAllWith(Write write, std::string_view data) {
    std::size_t written = 0;
    while (written < data.size()) {
        const ssize_t n = write(data.data() + written, data.size() - written);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        if (n == 0) {
            return EIO;
        }
        written += static_cast<std::size_t>(n);
    }
    return 0;
}

}  // namespace detail

inline int writeAll(int fd, std::string_view data) {
    return detail::writeAllWith(
        [fd](const char* bytes, std::size_t size) { return ::write(fd, bytes, size); }, data);
}

inline int writeAll(FileEnv& env, int fd, std::string_view data) {
    return detail::writeAllWith(
        [&env, fd](const char* bytes, std::size_t size) { return env.write(fd, bytes, size); }, data);
}

}  // namespace marnow
