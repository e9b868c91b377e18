// The helper tests' client side: a connected stream socket to a socket path.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>

#include "MarnowPlatform/linux/UnixSocket.hpp"

namespace marnow::test {

// A descriptor connected to `path`, or -1.
inline int connectTo(const std::string& path) {
    sockaddr_un address{};
    socklen_t length = 0;
    unixsocket::makeAddress(path, address, length);
    const int fd = unixsocket::makeStreamSocket(false);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace marnow::test
