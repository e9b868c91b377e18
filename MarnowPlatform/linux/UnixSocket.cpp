#include "MarnowPlatform/linux/UnixSocket.hpp"

#include <poll.h>

#include <cstring>

namespace marnow::unixsocket {

bool makeAddress(std::string_view path, sockaddr_un& address, socklen_t& length) noexcept {
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof address.sun_path || path.find('\0') != std::string_view::npos) {
        return false;
    }
    std::memcpy(address.sun_path, path.data(), path.size());
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    return true;
}

int makeStreamSocket(bool nonBlocking) noexcept {
    return ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0);
}

int waitFor(int fd, short events, int timeoutMs, short* revents) noexcept {
    struct pollfd entry {};
    entry.fd = fd;
    entry.events = events;
    const int result = ::poll(&entry, 1, timeoutMs);
    if (revents != nullptr) {
        *revents = result > 0 ? entry.revents : 0;
    }
    return result;
}

long sendNoSignal(int fd, const void* data, std::size_t size) noexcept {
    return static_cast<long>(::send(fd, data, size, MSG_NOSIGNAL));
}

}  // namespace marnow::unixsocket
