#include "MarnowPlatform/helper/UnixHelperClient.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <optional>
#include <vector>

#include "MarnowPlatform/fs/UniqueFd.hpp"
#include "MarnowPlatform/linux/UnixSocket.hpp"
#include "core/helper/HelperCodec.hpp"

namespace marnow {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kReadChunk = 65536;
constexpr int kPollMillis = 100;

std::string systemText(int error) {
    return std::strerror(error);
}

// Seconds as a clock duration: negative and non-finite values give zero, and
// values far beyond any real use are capped so the deadline cannot overflow.
Clock::duration limitOf(double seconds) {
    if (!std::isfinite(seconds) || seconds <= 0) {
        return Clock::duration::zero();
    }
    const double capped = seconds > 1e9 ? 1e9 : seconds;
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(capped));
}

// "no answer within " + the whole seconds of the time-out + " s".
std::string noAnswerText(double seconds) {
    const double whole =
        std::isfinite(seconds) && seconds > 0 ? std::trunc(seconds > 1e9 ? 1e9 : seconds) : 0;
    return "no answer within " + std::to_string(static_cast<long long>(whole)) + " s";
}

// The kernel's send time-out (which also bounds a blocking connect) set to
// `left`, at least one microsecond: zero would mean no limit at all.
bool limitSends(int fd, Clock::duration left) {
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(left).count();
    if (micros < 1) {
        micros = 1;
    }
    timeval limit{};
    limit.tv_sec = static_cast<time_t>(micros / 1'000'000);
    limit.tv_usec = static_cast<suseconds_t>(micros % 1'000'000);
    return ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) == 0;
}

HelperExchangeResult unreachable(std::string text) {
    return {HelperTransportError::unreachable(std::move(text))};
}

HelperExchangeResult timedOut(std::string text) {
    return {HelperTransportError::timedOut(std::move(text))};
}

HelperExchangeResult protocolViolation(std::string text) {
    return {HelperTransportError::protocolViolation(std::move(text))};
}

}  // namespace

HelperExchangeResult UnixHelperClient::send(const HelperRequest& request) {
    return exchange(request, socketPath_, timeout_);
}

HelperExchangeResult UnixHelperClient::exchange(const HelperRequest& request, const std::string& socketPath,
                                                double timeout) {
    return exchange(request, socketPath, timeout, [] { return Clock::now(); });
}

HelperExchangeResult UnixHelperClient::exchange(const HelperRequest& request, const std::string& socketPath,
                                                double timeout, const SteadyNow& now) {
    if (socketPath.size() > unixsocket::kMaxPathBytes) {
        return unreachable("socket path is longer than " + std::to_string(unixsocket::kMaxPathBytes) +
                           " bytes");
    }
    const UniqueFd socket(unixsocket::makeStreamSocket(false));
    if (socket.get() < 0) {
        return unreachable("socket(): " + systemText(errno));
    }
    const int fd = socket.get();
    const Clock::duration limit = limitOf(timeout);

    // The path, zero-terminated, in the address's path field; the length
    // passed is the whole structure's.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, socketPath.data(), socketPath.size());
    // A blocking connect waits while the helper's listen queue is full; the
    // send time-out bounds that wait (it then fails with EAGAIN).
    const Clock::time_point connectDeadline = now() + limit;
    for (;;) {
        if (!limitSends(fd, connectDeadline - now())) {
            return unreachable("setsockopt(): " + systemText(errno));
        }
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
            break;
        }
        const int error = errno;
        if (error == EISCONN) {
            break;  // an interrupted attempt completed meanwhile
        }
        if (error == EINTR && now() < connectDeadline) {
            continue;
        }
        if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) {
            return timedOut(noAnswerText(timeout));
        }
        // No socket at the path, or one that nobody listens on: the helper
        // does not run (as opposed to a helper that is there and refuses).
        if (error == ENOENT) {
            return {HelperTransportError::unreachable(systemText(error),
                                                      HelperTransportError::Listener::noSocket)};
        }
        if (error == ECONNREFUSED) {
            return {HelperTransportError::unreachable(systemText(error),
                                                      HelperTransportError::Listener::notListening)};
        }
        return unreachable(systemText(error));
    }

    const Clock::time_point deadline = now() + limit;
    const std::string line = HelperCodec::encode(request) + "\n";
    std::size_t sent = 0;
    std::optional<std::string> sendError;
    while (sent < line.size()) {
        if (now() >= deadline) {
            break;
        }
        if (!limitSends(fd, deadline - now())) {
            return unreachable("setsockopt(): " + systemText(errno));
        }
        const long n = unixsocket::sendNoSignal(fd, line.data() + sent, line.size() - sent);
        if (n >= 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        const int error = errno;
        if (error == EINTR || error == EAGAIN || error == EWOULDBLOCK) {
            continue;
        }
        if (error == EPIPE || error == ECONNRESET) {
            // The helper may have answered and closed before reading all
            // of the request: its answer still counts.
            sendError = "could not send the request: " + systemText(error);
            break;
        }
        return unreachable("could not send the request: " + systemText(error));
    }
    if (sent < line.size() && !sendError) {
        return timedOut("could not send the request in time");
    }

    std::vector<char> buffer(kReadChunk);
    std::string answer;
    for (;;) {
        if (now() >= deadline) {
            return timedOut(noAnswerText(timeout));
        }
        const int polled = unixsocket::waitFor(fd, POLLIN, kPollMillis);
        if (polled < 0) {
            if (errno == EINTR) {
                continue;
            }
            return unreachable("poll(): " + systemText(errno));
        }
        if (polled == 0) {
            continue;
        }
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n == 0) {
            return unreachable(sendError ? *sendError : "the helper closed the connection without answering");
        }
        if (n < 0) {
            const int error = errno;
            if (error == EINTR || error == EAGAIN || error == EWOULDBLOCK) {
                continue;
            }
            return unreachable(sendError ? *sendError : "read(): " + systemText(error));
        }
        const std::string_view chunk(buffer.data(), static_cast<std::size_t>(n));
        const auto newline = chunk.find('\n');
        if (newline != std::string_view::npos) {
            answer.append(chunk.substr(0, newline));
            break;
        }
        answer.append(chunk);
        if (answer.size() > maxResponseBytes) {
            return protocolViolation("response too large");
        }
    }
    if (answer.size() > maxResponseBytes) {
        return protocolViolation("response too large");
    }
    HelperDecodeResult decoded = HelperCodec::decode(answer);
    if (!decoded.ok()) {
        return protocolViolation(decoded.error().message);
    }
    return {std::move(decoded).takeResponse()};
}

}  // namespace marnow
