#include "cli/CtlClient.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <vector>

#include "MarnowPlatform/fs/UniqueFd.hpp"

namespace marnow {
namespace {

using Clock = std::chrono::steady_clock;

Clock::duration secondsDuration(double seconds) {
    if (!std::isfinite(seconds) || seconds <= 0) {
        return Clock::duration::zero();
    }
    // Cap far beyond any real use so the addition cannot overflow.
    const double capped = seconds > 1e9 ? 1e9 : seconds;
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(capped));
}

// The kernel's send time-out set to what is left until `deadline`, at least
// one microsecond (zero would mean none).
bool limitSendsUntil(int fd, Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
    if (left.count() < 1) {
        left = std::chrono::microseconds(1);
    }
    timeval limit{};
    limit.tv_sec = static_cast<time_t>(left.count() / 1'000'000);
    limit.tv_usec = static_cast<suseconds_t>(left.count() % 1'000'000);
    return ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) == 0;
}

std::string systemText(int error) {
    return std::strerror(error);
}

// Reads the one response line, waiting until `deadline` in polls of 100 ms.
CtlSendResult readAnswer(int fd, Clock::time_point deadline, double timeoutSeconds) {
    const std::string noAnswer = "no answer within " +
                                 std::to_string(static_cast<long long>(
                                     std::isfinite(timeoutSeconds) ? std::trunc(timeoutSeconds) : 0)) +
                                 " s";
    std::vector<char> buffer(65'536);
    std::string accumulated;
    while (Clock::now() < deadline) {
        pollfd ready{fd, POLLIN, 0};
        const int polled = ::poll(&ready, 1, 100);
        if (polled < 0) {
            if (errno == EINTR) {
                continue;
            }
            return CtlTransportError::unreachable("poll(): " + systemText(errno));
        }
        if (polled == 0) {
            continue;
        }
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n == 0) {
            return CtlTransportError::notAnswering("the daemon closed the connection without answering");
        }
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) {
                continue;
            }
            return CtlTransportError::notAnswering("read(): " + systemText(errno));
        }
        const std::string_view chunk(buffer.data(), static_cast<std::size_t>(n));
        const auto newline = chunk.find('\n');
        if (newline == std::string_view::npos) {
            if (accumulated.size() + chunk.size() > CtlClient::maxResponseBytes) {
                return CtlTransportError::protocolViolation("response too large");
            }
            accumulated.append(chunk);
            continue;
        }
        if (accumulated.size() + newline > CtlClient::maxResponseBytes) {
            return CtlTransportError::protocolViolation("response too large");
        }
        accumulated.append(chunk.substr(0, newline));
        auto response = IPCResponse::decode(accumulated);
        if (!response) {
            return CtlTransportError::protocolViolation(
                "the daemon answered with something that is not a response");
        }
        return std::move(*response);
    }
    return CtlTransportError::notAnswering(noAnswer);
}

}  // namespace

std::string_view ctlReloadOutcomeWord(CtlReloadOutcome outcome) noexcept {
    switch (outcome) {
        case CtlReloadOutcome::reloaded:
            return "reloaded";
        case CtlReloadOutcome::daemonUnreachable:
            return "daemonUnreachable";
        case CtlReloadOutcome::rateLimited:
            return "rateLimited";
        case CtlReloadOutcome::failed:
            return "failed";
        case CtlReloadOutcome::notContacted:
            return "notContacted";
    }
    return "failed";
}

CtlSendResult CtlClient::send(const IPCRequest& request, const std::string& socketPath,
                              double timeoutSeconds) {
    if (socketPath.size() > maxSocketPathBytes) {
        return CtlTransportError::unreachable("socket path is longer than " +
                                              std::to_string(maxSocketPathBytes) + " bytes");
    }
    const UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (socket.get() < 0) {
        return CtlTransportError::unreachable("socket(): " + systemText(errno));
    }
    const int fd = socket.get();
    const Clock::duration limit = secondsDuration(timeoutSeconds);

    // Connect and write share one limit.
    const Clock::time_point sendDeadline = Clock::now() + limit;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, socketPath.data(), socketPath.size());
    for (;;) {
        if (!limitSendsUntil(fd, sendDeadline)) {
            return CtlTransportError::unreachable("setsockopt(): " + systemText(errno));
        }
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
            break;
        }
        const int error = errno;
        if (error == EISCONN) {
            break;
        }
        if (error == EINTR && Clock::now() < sendDeadline) {
            continue;
        }
        // A listener whose backlog stays full holds the connect until the
        // limit: a daemon is there, it does not take connections.
        if (error == EAGAIN || error == ETIMEDOUT || error == EINPROGRESS) {
            return CtlTransportError::notAnswering("it took no connection within " +
                                                   std::to_string(static_cast<long long>(std::trunc(
                                                       std::isfinite(timeoutSeconds) ? timeoutSeconds : 0))) +
                                                   " s");
        }
        return CtlTransportError::unreachable(systemText(error));
    }

    const std::string line = request.encoded() + "\n";
    std::size_t sent = 0;
    int sendError = 0;
    while (sent < line.size() && Clock::now() < sendDeadline) {
        if (!limitSendsUntil(fd, sendDeadline)) {
            break;
        }
        const ssize_t n = ::send(fd, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) {
                continue;
            }
            sendError = errno;
            break;
        }
        sent += static_cast<std::size_t>(n);
    }
    if (sent < line.size()) {
        // A server with every place taken answers "busy" and closes without
        // reading, so the send fails; its answer is waiting all the same and
        // tells the owner more than "unreachable" would.
        if (sendError == EPIPE || sendError == ECONNRESET) {
            auto answer = readAnswer(fd, Clock::now() + limit, timeoutSeconds);
            if (std::holds_alternative<IPCResponse>(answer)) {
                return answer;
            }
        }
        return CtlTransportError::notAnswering("could not send the request");
    }

    // The answer has its own deadline.
    return readAnswer(fd, Clock::now() + limit, timeoutSeconds);
}

bool CtlClient::nobodyOwnsSocket(const std::string& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        return errno == ENOENT || errno == ENOTDIR;
    }
    sockaddr_un address{};
    std::string reachable = path;
    UniqueFd folder;
    if (path.size() >= sizeof address.sun_path) {
        const std::size_t slash = path.rfind('/');
        if (slash == std::string::npos) {
            return false;
        }
        folder.reset(
            ::open(slash == 0 ? "/" : path.substr(0, slash).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (folder.get() < 0) {
            return errno == ENOENT || errno == ENOTDIR;
        }
        reachable = "/proc/self/fd/" + std::to_string(folder.get()) + path.substr(slash);
        if (reachable.size() >= sizeof address.sun_path) {
            return false;
        }
    }
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, reachable.data(), reachable.size());
    const UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (probe.get() < 0) {
        return false;
    }
    if (::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        return false;
    }
    return errno == ECONNREFUSED || errno == ENOENT;
}

}  // namespace marnow
