#include "MarnowPlatform/helper/HelperSocketCore.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "MarnowPlatform/linux/PeerCredentials.hpp"
#include "MarnowPlatform/linux/ThreadName.hpp"
#include "MarnowPlatform/linux/UnixSocket.hpp"
#include "core/helper/AuthorityProtocol.hpp"
#include "core/json/JSON.hpp"

namespace marnow {
namespace {

constexpr int kAcceptPollMs = 200;
constexpr int kReadPollMs = 100;
constexpr std::size_t kReadChunk = 2048;
constexpr int kBacklog = 16;
// Buckets kept before the full ones (which a new bucket equals) are let go.
constexpr std::size_t kKeptBuckets = 256;

std::string quoted(std::string_view text) {
    std::string out;
    json::appendQuoted(out, text);
    return out;
}

void wipeBytes(char* data, std::size_t size) noexcept {
    volatile char* bytes = data;
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = 0;
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Errors

RootHelperServerError::RootHelperServerError(Kind kind, std::int64_t length, std::string text,
                                             std::int32_t errorNumber)
    : kind_(kind), length_(length), text_(std::move(text)), errorNumber_(errorNumber) {
    switch (kind_) {
        case Kind::pathTooLong:
            description_ = "pathTooLong(" + std::to_string(length_) + ")";
            break;
        case Kind::notOurs:
            description_ = "notOurs(" + quoted(text_) + ")";
            break;
        case Kind::alreadyRunning:
            description_ = "alreadyRunning(" + quoted(text_) + ")";
            break;
        case Kind::system:
            description_ = "system(" + quoted(text_) + ", " + std::to_string(errorNumber_) + ")";
            break;
    }
}

RootHelperServerError RootHelperServerError::pathTooLong(std::int64_t length) {
    return RootHelperServerError(Kind::pathTooLong, length, {}, 0);
}
RootHelperServerError RootHelperServerError::notOurs(std::string message) {
    return RootHelperServerError(Kind::notOurs, 0, std::move(message), 0);
}
RootHelperServerError RootHelperServerError::alreadyRunning(std::string socketPath) {
    return RootHelperServerError(Kind::alreadyRunning, 0, std::move(socketPath), 0);
}
RootHelperServerError RootHelperServerError::system(std::string step, std::int32_t errorNumber) {
    return RootHelperServerError(Kind::system, 0, std::move(step), errorNumber);
}

// ---------------------------------------------------------------------------
// Life

HelperSocketCore::HelperSocketCore(HelperSocketLimits limits, Handler handler,
                                   std::shared_ptr<ControlClock> clock)
    : limits_(std::move(limits)),
      handler_(std::move(handler)),
      clock_(clock ? std::move(clock) : SystemControlClock::shared()) {}

HelperSocketCore::~HelperSocketCore() {
    stop();
}

void HelperSocketCore::start() {
    const std::string& path = limits_.socketPath;
    if (path.size() > unixsocket::kMaxPathBytes) {
        throw RootHelperServerError::pathTooLong(static_cast<std::int64_t>(path.size()));
    }
    const std::string lockPath = path + ".lock";
    UniqueFd lockFd(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (lockFd.get() < 0) {
        throw RootHelperServerError::system("lock", errno);
    }
    if (::flock(lockFd.get(), LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        lockFd.reset();
        if (error == EWOULDBLOCK) {
            throw RootHelperServerError::alreadyRunning(path);
        }
        throw RootHelperServerError::system("lock", error);
    }

    struct stat existing {};
    if (::lstat(path.c_str(), &existing) == 0) {
        if (!S_ISSOCK(existing.st_mode) || existing.st_uid != ::geteuid()) {
            throw RootHelperServerError::notOurs(path + " exists and is not a socket of this account");
        }
        ::unlink(path.c_str());
    }

    UniqueFd listening(unixsocket::makeStreamSocket(false));
    if (listening.get() < 0) {
        throw RootHelperServerError::system("socket", errno);
    }
    sockaddr_un address{};
    socklen_t length = 0;
    unixsocket::makeAddress(path, address, length);
    if (::bind(listening.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) {
        throw RootHelperServerError::system("bind", errno);
    }
    struct stat bound {};
    if (::chmod(path.c_str(), 0666) != 0 || ::listen(listening.get(), kBacklog) != 0 ||
        ::lstat(path.c_str(), &bound) != 0) {
        const int error = errno;
        listening.reset();
        ::unlink(path.c_str());
        throw RootHelperServerError::system("listen", error);
    }
    {
        const MutexLock lock(mutex_);
        listening_ = true;
        lockFd_ = std::move(lockFd);
        bound_ = std::make_pair(bound.st_dev, bound.st_ino);
        stopped_ = false;
    }
    try {
        std::thread([self = shared_from_this(), fd = listening.get()] {
            self->acceptLoop(UniqueFd(fd));
        }).detach();
        listening.release();  // the accept thread's now
    } catch (const std::system_error& error) {
        {
            const MutexLock lock(mutex_);
            stopped_ = true;
            listening_ = false;
            lockFd = std::move(lockFd_);
            bound_.reset();
        }
        listening.reset();
        ::unlink(path.c_str());
        throw RootHelperServerError::system("thread", error.code().value());
    }
}

bool HelperSocketCore::stop() noexcept {
    bool listening = false;
    UniqueFd lockFd;  // released last, after the socket's removal
    std::optional<std::pair<dev_t, ino_t>> bound;
    {
        const MutexLock lock(mutex_);
        stopped_ = true;
        listening = std::exchange(listening_, false);
        lockFd = std::move(lockFd_);
        bound = std::exchange(bound_, std::nullopt);
    }
    if (!listening) {
        return false;
    }
    struct stat now {};
    if (bound && ::lstat(limits_.socketPath.c_str(), &now) == 0 && now.st_dev == bound->first &&
        now.st_ino == bound->second) {
        ::unlink(limits_.socketPath.c_str());
    }
    return true;
}

bool HelperSocketCore::stopped() const {
    const MutexLock lock(mutex_);
    return stopped_;
}

std::map<std::string, std::int64_t, std::less<>> HelperSocketCore::refusals() const {
    const MutexLock lock(mutex_);
    return refused_;
}

std::int64_t HelperSocketCore::served() const {
    const MutexLock lock(mutex_);
    return served_;
}

int HelperSocketCore::connections() const {
    const MutexLock lock(mutex_);
    return connections_;
}

void HelperSocketCore::count(std::string_view reason) {
    const MutexLock lock(mutex_);
    auto found = refused_.find(reason);
    if (found == refused_.end()) {
        refused_.emplace(std::string(reason), 1);
    } else {
        ++found->second;
    }
}

// ---------------------------------------------------------------------------
// Accepting

void HelperSocketCore::acceptLoop(UniqueFd listening) {
    nameCurrentThread(limits_.acceptThreadName);
    while (!stopped()) {
        pollfd entry{listening.get(), POLLIN, 0};
        const int ready = ::poll(&entry, 1, kAcceptPollMs);
        if (ready <= 0) {
            continue;
        }
        UniqueFd accepted(::accept4(listening.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (accepted.get() < 0) {
            const int error = errno;
            if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            continue;
        }
        const std::optional<PeerCredential> peer = readPeerCredential(accepted.get());
        if (!peer) {
            count("peer unidentified");
            continue;
        }
        std::optional<PeerRefusal> refusal;
        if (limits_.gate) {
            try {
                refusal = limits_.gate(peer->uid);
            } catch (...) {
                refusal = PeerRefusal{"peer refused", {}};
            }
        }
        if (refusal) {
            count(refusal->reason);
            if (!refusal->reply.empty()) {
                // The socket is non-blocking and still empty: the short line
                // goes at once or not at all.
                const std::string line = refusal->reply + "\n";
                (void)unixsocket::sendNoSignal(accepted.get(), line.data(), line.size());
            }
            continue;
        }
        if (!takePlace(peer->uid)) {
            count("too many connections");
            continue;
        }
        try {
            std::thread([self = shared_from_this(), fd = accepted.get(), uid = peer->uid] {
                self->serve(UniqueFd(fd), uid);
            }).detach();
            accepted.release();  // the connection thread's now
        } catch (const std::system_error&) {
            accepted.reset();
            releasePlace(peer->uid);
        }
    }
}

bool HelperSocketCore::takePlace(std::uint32_t uid) {
    const MutexLock lock(mutex_);
    int& mine = connectionsByUid_[uid];
    if (connections_ >= limits_.maxConnections || mine >= limits_.maxConnectionsPerUid) {
        if (mine == 0) {
            connectionsByUid_.erase(uid);
        }
        return false;
    }
    ++connections_;
    ++mine;
    return true;
}

void HelperSocketCore::releasePlace(std::uint32_t uid) {
    const MutexLock lock(mutex_);
    --connections_;
    const auto found = connectionsByUid_.find(uid);
    if (found != connectionsByUid_.end() && --found->second <= 0) {
        connectionsByUid_.erase(found);
    }
}

void HelperSocketCore::serve(UniqueFd descriptor, std::uint32_t uid) {
    nameCurrentThread(limits_.connectionThreadName);
    Connection connection(*this, descriptor.get(), uid);
    try {
        handler_(connection);
    } catch (...) {
        // One connection's failure ends that connection only.
    }
    // The peer sees the end before the place is given back.
    descriptor.reset();
    releasePlace(uid);
}

// ---------------------------------------------------------------------------
// One connection

bool HelperSocketCore::Connection::takeToken() {
    const double now = core_.clock_->now();
    const HelperSocketLimits& limits = core_.limits_;
    const MutexLock lock(core_.mutex_);
    auto& buckets = core_.buckets_;
    auto found = buckets.find(uid_);
    if (found == buckets.end()) {
        if (buckets.size() >= kKeptBuckets) {
            // A bucket that has filled up again is no different from a new one.
            std::erase_if(buckets, [&](const auto& entry) {
                const TokenBucket& bucket = entry.second;
                const double earned =
                    bucket.last() ? (now - *bucket.last()) * bucket.refillPerSecond() : bucket.capacity();
                return bucket.tokens() + earned >= bucket.capacity();
            });
        }
        found = buckets.emplace(uid_, TokenBucket(limits.bucketCapacity, limits.bucketRefillPerSecond)).first;
    }
    return found->second.take(now);
}

bool HelperSocketCore::Connection::peerConnected() const {
    pollfd entry{fd_, POLLRDHUP, 0};
    if (::poll(&entry, 1, 0) < 0) {
        return true;  // not known to be gone
    }
    return (entry.revents & (POLLHUP | POLLRDHUP | POLLERR)) == 0;
}

void HelperSocketCore::Connection::countRefusal(std::string_view reason) {
    core_.count(reason);
}

void HelperSocketCore::Connection::countServed() {
    const MutexLock lock(core_.mutex_);
    ++core_.served_;
}

std::optional<std::string> HelperSocketCore::Connection::readLine() {
    const HelperSocketLimits& limits = core_.limits_;
    const double deadline = core_.clock_->now() + limits.lineTimeout;
    char chunk[kReadChunk];
    std::string accumulated;
    accumulated.reserve(limits.maxLineBytes + kReadChunk + 1);
    const auto finish = [&](std::optional<std::string> line) {
        wipeBytes(chunk, sizeof chunk);
        AuthorityProtocol::wipe(accumulated);
        return line;
    };
    for (;;) {
        if (core_.clock_->now() >= deadline || core_.stopped()) {
            core_.count("line timeout");
            return finish(std::nullopt);
        }
        pollfd entry{fd_, POLLIN, 0};
        const int ready = ::poll(&entry, 1, kReadPollMs);
        if (ready < 0 && errno != EINTR) {
            return finish(std::nullopt);
        }
        if (ready <= 0) {
            continue;
        }
        const ssize_t n = ::read(fd_, chunk, sizeof chunk);
        if (n == 0) {
            return finish(std::nullopt);
        }
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) {
                continue;
            }
            return finish(std::nullopt);
        }
        const std::string_view bytes(chunk, static_cast<std::size_t>(n));
        const std::size_t feed = bytes.find('\n');
        if (feed != std::string_view::npos) {
            if (accumulated.size() + feed > limits.maxLineBytes) {
                return finish(std::nullopt);
            }
            std::string line;
            line.reserve(accumulated.size() + feed);
            line.append(accumulated).append(bytes.substr(0, feed));
            return finish(std::move(line));
        }
        accumulated.append(bytes);
        if (accumulated.size() >= limits.maxLineBytes + 1) {
            core_.count("oversized");
            write(limits.oversizedReply);
            return finish(std::nullopt);
        }
    }
}

void HelperSocketCore::Connection::write(std::string_view line) {
    std::string bytes;
    bytes.reserve(line.size() + 1);
    bytes.append(line).push_back('\n');
    const double deadline = core_.clock_->now() + core_.limits_.writeTimeout;
    std::size_t sent = 0;
    while (sent < bytes.size() && core_.clock_->now() < deadline) {
        const long n = unixsocket::sendNoSignal(fd_, bytes.data() + sent, bytes.size() - sent);
        if (n >= 0) {
            sent += static_cast<std::size_t>(n);
        } else if (errno == EINTR) {
            continue;
        } else if (errno == EAGAIN) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        } else {
            break;
        }
    }
    AuthorityProtocol::wipe(bytes);
}

}  // namespace marnow
