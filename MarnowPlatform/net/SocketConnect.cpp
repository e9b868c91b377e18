#include "MarnowPlatform/net/SocketConnect.hpp"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <memory>

#include "MarnowPlatform/fs/UniqueFd.hpp"

namespace marnow::net {
namespace {

using Clock = std::chrono::steady_clock;

// Waits for a non-blocking connect to finish; true when it connected.
bool finishConnect(int fd, Deadline deadline) {
    for (;;) {
        pollfd pfd{fd, POLLOUT, 0};
        const int ready = ::poll(&pfd, 1, pollMillis(deadline));
        if (ready < 0) {
            if (errno == EINTR && Clock::now() < deadline) {
                continue;
            }
            return false;
        }
        if (ready == 0) {
            return false;
        }
        int pending = 0;
        socklen_t length = sizeof pending;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &length) != 0) {
            return false;
        }
        return pending == 0;
    }
}

}  // namespace

Clock::duration seconds(double value) noexcept {
    if (!std::isfinite(value) || value <= 0) {
        return Clock::duration::zero();
    }
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(std::min(value, 1e9)));
}

int pollMillis(Deadline deadline) noexcept {
    const auto left = deadline - Clock::now();
    const auto millis = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return static_cast<int>(std::clamp<std::int64_t>(millis, 1, INT_MAX));
}

std::string unbracketed(const std::string& host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        return host.substr(1, host.size() - 2);
    }
    return host;
}

int connectTCP(const std::string& host, std::uint16_t port, Clock::duration perAddress, Deadline overall) {
    const std::string name = unbracketed(host);
    if (name.empty()) {
        return -1;
    }
    // A job file may carry any text as the host, "\u0000" included. A NUL
    // would cut the name short and probe another host, and no host name
    // holds blanks or control characters: such a host is unreachable.
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte == 0x7F) {
            return -1;
        }
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(name.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || found == nullptr) {
        return -1;
    }
    const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, &::freeaddrinfo);
    for (const addrinfo* address = found; address != nullptr; address = address->ai_next) {
        if (Clock::now() >= overall) {
            return -1;
        }
        UniqueFd candidate(::socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                                    address->ai_protocol));
        const int fd = candidate.get();
        if (fd < 0) {
            continue;
        }
        if (::connect(fd, address->ai_addr, address->ai_addrlen) == 0) {
            return candidate.release();
        }
        if (errno == EINPROGRESS && finishConnect(fd, std::min(Clock::now() + perAddress, overall))) {
            return candidate.release();
        }
    }
    return -1;
}

}  // namespace marnow::net
