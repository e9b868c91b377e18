#include "MarnowPlatform/control/ControlServer.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <system_error>
#include <utility>

#include "MarnowPlatform/launch/LaunchDirectories.hpp"
#include "MarnowPlatform/linux/ThreadName.hpp"
#include "MarnowPlatform/linux/UnixSocket.hpp"
#include "MarnowPlatform/log/TesselLog.hpp"
#include "core/Product.hpp"
#include "core/ipc/IPCCodec.hpp"
#include "core/ipc/TokenBucket.hpp"
#include "core/json/JSON.hpp"
#include "core/text/NumberFormat.hpp"

namespace marnow {

// ---------------------------------------------------------------------------
// Errors and statistics

namespace {

// A text as the project's error texts quote it: in double quotes, with '"',
// '\' and control characters escaped by a backslash.
std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\0':
                out += "\\0";
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
                    char buffer[12];
                    std::snprintf(buffer, sizeof buffer, "\\u{%x}",
                                  static_cast<unsigned>(static_cast<unsigned char>(c)));
                    out += buffer;
                } else {
                    out += c;
                }
        }
    }
    out += '"';
    return out;
}

}  // namespace

std::int64_t ControlServerStats::refusedFor(std::string_view reason) const {
    const auto it = refused.find(reason);
    return it == refused.end() ? 0 : it->second;
}

ControlServerError::ControlServerError(Kind kind, std::int64_t length, std::string text,
                                       std::int32_t errorNumber)
    : kind_(kind), length_(length), text_(std::move(text)), errorNumber_(errorNumber) {
    switch (kind_) {
        case Kind::pathTooLong:
            description_ = "pathTooLong(" + std::to_string(length_) + ")";
            break;
        case Kind::alreadyRunning:
            description_ = "alreadyRunning(" + quoted(text_) + ")";
            break;
        case Kind::notOurs:
            description_ = "notOurs(" + quoted(text_) + ")";
            break;
        case Kind::system:
            description_ = "system(" + quoted(text_) + ", " + std::to_string(errorNumber_) + ")";
            break;
    }
}

ControlServerError ControlServerError::pathTooLong(std::int64_t length) {
    return ControlServerError(Kind::pathTooLong, length, {}, 0);
}
ControlServerError ControlServerError::alreadyRunning(std::string socketPath) {
    return ControlServerError(Kind::alreadyRunning, 0, std::move(socketPath), 0);
}
ControlServerError ControlServerError::notOurs(std::string message) {
    return ControlServerError(Kind::notOurs, 0, std::move(message), 0);
}
ControlServerError ControlServerError::system(std::string step, std::int32_t errorNumber) {
    return ControlServerError(Kind::system, 0, std::move(step), errorNumber);
}

// ---------------------------------------------------------------------------
// The state shared by the server object, its threads and pending replies

namespace {

constexpr std::string_view kAcceptThreadName = "control.accept";
constexpr std::string_view kConnectionThreadName = "control.conn";
constexpr int kAcceptWaitMs = 200;
constexpr int kReadWaitMs = 250;
constexpr std::size_t kReadChunk = 2048;
constexpr double kRefusalBudget = 0.2;
constexpr double kAnswerBudget = 1.0;

struct FileIdentity {
    dev_t dev = 0;
    ino_t ino = 0;
};

// The verbs that may use the reserves of the shared bucket and of the
// in-flight places: the read-only views the app polls.
bool usesReserve(IPCVerb verb) noexcept {
    return verb == IPCVerb::list || verb == IPCVerb::status || verb == IPCVerb::health;
}

// The verbs whose requests are logged at info level; the rest at debug.
bool changesState(IPCVerb verb) noexcept {
    switch (verb) {
        case IPCVerb::enable:
        case IPCVerb::disable:
        case IPCVerb::kickstart:
        case IPCVerb::stop:
        case IPCVerb::reload:
        case IPCVerb::runNow:
            return true;
        default:
            return false;
    }
}

void closeQuietly(int fd) noexcept {
    if (fd >= 0) {
        ::close(fd);
    }
}

std::string directoryOf(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) {
        return ".";
    }
    if (slash == 0) {
        return "/";
    }
    return path.substr(0, slash);
}

std::string modeDigits(mode_t mode) {
    char buffer[8];
    std::snprintf(buffer, sizeof buffer, "%04o", static_cast<unsigned>(mode & 07777));
    return buffer;
}

}  // namespace

class ControlServer::Core : public std::enable_shared_from_this<ControlServer::Core> {
  public:
    Core(ControlServerConfig config, std::shared_ptr<ControlHandler> handler, PeerCheck peerCheck,
         AppPeerCheck appPeerCheck, std::shared_ptr<ControlClock> clock)
        : config_(std::move(config)),
          handler_(std::move(handler)),
          peerCheck_(std::move(peerCheck)),
          appPeerCheck_(std::move(appPeerCheck)),
          clock_(std::move(clock)),
          log_(makeModuleLogger("control")),
          globalBucket_(config_.globalBucketCapacity, config_.globalRefillPerSecond),
          reservedBucket_(config_.reservedBucketCapacity, config_.reservedRefillPerSecond) {}

    // start() up to a listening socket; returns the listening descriptor.
    std::thread start();
    void stop(std::thread& acceptThread, std::mutex& threadMutex) noexcept;

    ControlServerStats stats() const {
        const std::lock_guard lock(mutex_);
        return stats_;
    }
    int openConnections() const {
        const std::lock_guard lock(mutex_);
        return connections_;
    }
    int requestsInFlight() const {
        const std::lock_guard lock(mutex_);
        return inFlight_;
    }
    const ControlServerConfig& config() const noexcept { return config_; }

  private:
    struct Connection {
        int fd;
        TokenBucket bucket;
        std::string pending;
        double started;
        double lastRead;
        std::optional<double> lineStarted;
        int streak = 0;
    };

    void checkDirectory(const std::string& directory);
    void clearStaleSocket();
    int bindAndListen(FileIdentity& identity);

    void acceptLoop(int listenFd);
    void admit(int fd);
    void connectionThread(int fd);
    void serveConnection(int fd);
    bool serveLine(const std::string& line, Connection& connection, double now);
    IPCResponse runHandler(const IPCRequest& request);
    bool writeResponse(int fd, const IPCResponse& response, double budget);

    void countRefusal(std::string_view reason) {
        const std::lock_guard lock(mutex_);
        ++stats_.refused[std::string(reason)];
    }
    bool isStopped() const {
        const std::lock_guard lock(mutex_);
        return stopped_;
    }

    const ControlServerConfig config_;
    const std::shared_ptr<ControlHandler> handler_;
    const PeerCheck peerCheck_;
    const AppPeerCheck appPeerCheck_;
    const std::shared_ptr<ControlClock> clock_;
    const TesselLog log_;

    mutable std::mutex mutex_;
    bool stopped_ = false;
    int listenFd_ = -1;
    int wakeFd_ = -1;  // eventfd that interrupts the accept thread's wait
    int connections_ = 0;
    int inFlight_ = 0;
    ControlServerStats stats_;
    int lockFd_ = -1;
    std::optional<FileIdentity> boundIdentity_;
    TokenBucket globalBucket_;
    TokenBucket reservedBucket_;
};

// ---------------------------------------------------------------------------
// Start-up

void ControlServer::Core::checkDirectory(const std::string& directory) {
    struct stat st {};
    if (::lstat(directory.c_str(), &st) != 0) {
        if (errno != ENOENT) {
            throw ControlServerError::system("lstat " + directory, errno);
        }
        if (const int error = createDirectories(directory, 0700); error != 0) {
            throw ControlServerError::system("mkdir " + directory, error);
        }
        if (::lstat(directory.c_str(), &st) != 0) {
            throw ControlServerError::system("lstat " + directory, errno);
        }
    }
    if (!S_ISDIR(st.st_mode)) {
        throw ControlServerError::notOurs(directory + " is not a directory (a symlink is refused)");
    }
    if (st.st_uid != ::getuid()) {
        throw ControlServerError::notOurs(directory + " is not owned by this user");
    }
    if ((st.st_mode & 077) != 0) {
        const std::string mode = modeDigits(st.st_mode);
        log_.error("control.directory.refused", {{"dir", directory}, {"mode", mode}, {"required", "0700"}});
        throw ControlServerError::notOurs(
            directory + " has mode " + mode +
            " but must be 0700 (no group or other access); fix it with: chmod 700 '" + directory + "'");
    }
}

void ControlServer::Core::clearStaleSocket() {
    const std::string& path = config_.socketPath;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        return;
    }
    if (!S_ISSOCK(st.st_mode) || st.st_uid != ::getuid()) {
        throw ControlServerError::notOurs(path + " exists and is not a socket owned by this user");
    }
    // A non-blocking probe, so a live server with a full backlog cannot hold
    // the start-up (it answers EAGAIN, which means someone is listening).
    const int probe = unixsocket::makeStreamSocket(true);
    if (probe < 0) {
        throw ControlServerError::system("socket", errno);
    }
    sockaddr_un address{};
    socklen_t length = 0;
    unixsocket::makeAddress(path, address, length);
    const int result = ::connect(probe, reinterpret_cast<const sockaddr*>(&address), length);
    const int error = result == 0 ? 0 : errno;
    ::close(probe);
    if (result == 0 || error == EAGAIN || error == EINPROGRESS) {
        throw ControlServerError::alreadyRunning(path);
    }
    if (error == ECONNREFUSED || error == ENOENT) {
        if (error == ECONNREFUSED) {
            ::unlink(path.c_str());
        }
        log_.info("control.stale.socket.removed", {{"socket", path}});
        return;
    }
    throw ControlServerError::system("probe " + path, error);
}

int ControlServer::Core::bindAndListen(FileIdentity& identity) {
    const std::string& path = config_.socketPath;
    const int fd = unixsocket::makeStreamSocket(true);
    if (fd < 0) {
        throw ControlServerError::system("socket", errno);
    }
    sockaddr_un address{};
    socklen_t length = 0;
    unixsocket::makeAddress(path, address, length);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
        const int error = errno;
        ::close(fd);
        throw ControlServerError::system("bind", error);
    }
    ::chmod(path.c_str(), 0600);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || (st.st_mode & 07777) != 0600 ||
        st.st_uid != ::getuid()) {
        ::close(fd);
        ::unlink(path.c_str());
        throw ControlServerError::notOurs("socket " + path + " is not mode 0600 owned by this user");
    }
    if (::listen(fd, 16) != 0) {
        const int error = errno;
        ::close(fd);
        ::unlink(path.c_str());
        throw ControlServerError::system("listen", error);
    }
    identity = FileIdentity{st.st_dev, st.st_ino};
    return fd;
}

std::thread ControlServer::Core::start() {
    const std::string& path = config_.socketPath;
    if (path.size() > unixsocket::kMaxPathBytes) {
        throw ControlServerError::pathTooLong(static_cast<std::int64_t>(path.size()));
    }
    const std::string directory = directoryOf(path);
    checkDirectory(directory);

    const std::string lockPath = (directory == "/" ? std::string() : directory) + "/control.lock";
    const int lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (lockFd < 0) {
        throw ControlServerError::system("open " + lockPath, errno);
    }
    if (::flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(lockFd);
        if (error == EWOULDBLOCK) {
            throw ControlServerError::alreadyRunning(path);
        }
        throw ControlServerError::system("flock " + lockPath, error);
    }

    FileIdentity identity;
    int listenFd = -1;
    try {
        clearStaleSocket();
        listenFd = bindAndListen(identity);
    } catch (...) {
        ::close(lockFd);
        throw;
    }

    const int wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd < 0) {
        const int error = errno;
        ::close(listenFd);
        ::unlink(path.c_str());
        ::close(lockFd);
        throw ControlServerError::system("eventfd", error);
    }
    {
        const std::lock_guard lock(mutex_);
        listenFd_ = listenFd;
        wakeFd_ = wakeFd;
        stopped_ = false;
        lockFd_ = lockFd;
        boundIdentity_ = identity;
    }
    std::thread acceptThread;
    try {
        acceptThread = std::thread([self = shared_from_this(), listenFd] { self->acceptLoop(listenFd); });
    } catch (const std::system_error& error) {
        {
            const std::lock_guard lock(mutex_);
            stopped_ = true;
            listenFd_ = -1;
            wakeFd_ = -1;
            lockFd_ = -1;
            boundIdentity_.reset();
        }
        ::close(wakeFd);
        ::close(listenFd);
        ::unlink(path.c_str());
        ::close(lockFd);
        throw ControlServerError::system("thread", error.code().value());
    }
    log_.info("control.listening", {{"socket", path}});
    return acceptThread;
}

// ---------------------------------------------------------------------------
// Stop

void ControlServer::Core::stop(std::thread& acceptThread, std::mutex& threadMutex) noexcept {
    int listenFd = -1;
    int lockFd = -1;
    std::optional<FileIdentity> identity;
    {
        const std::lock_guard lock(mutex_);
        stopped_ = true;
        listenFd = std::exchange(listenFd_, -1);
        lockFd = std::exchange(lockFd_, -1);
        identity = std::exchange(boundIdentity_, std::nullopt);
        if (wakeFd_ >= 0) {
            const std::uint64_t one = 1;
            [[maybe_unused]] const auto written = ::write(wakeFd_, &one, sizeof one);
        }
    }
    {
        const std::lock_guard lock(threadMutex);
        if (acceptThread.joinable()) {
            if (acceptThread.get_id() == std::this_thread::get_id()) {
                acceptThread.detach();
            } else {
                acceptThread.join();
            }
        }
    }
    if (listenFd < 0) {
        return;
    }
    if (identity) {
        struct stat st {};
        if (::lstat(config_.socketPath.c_str(), &st) == 0 && st.st_dev == identity->dev &&
            st.st_ino == identity->ino) {
            ::unlink(config_.socketPath.c_str());
        }
    }
    closeQuietly(lockFd);
    log_.info("control.stopped");
}

// ---------------------------------------------------------------------------
// Accepting and admission

void ControlServer::Core::acceptLoop(int listenFd) {
    nameCurrentThread(kAcceptThreadName);
    int wakeFd = -1;
    {
        const std::lock_guard lock(mutex_);
        wakeFd = wakeFd_;
    }
    while (!isStopped()) {
        struct pollfd waits[2] = {{listenFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
        const int ready = ::poll(waits, 2, kAcceptWaitMs);
        if (ready <= 0 || (waits[0].revents & POLLIN) == 0) {
            continue;
        }
        const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            const double pause = ControlServer::acceptBackoff(errno);
            if (pause > 0) {
                std::this_thread::sleep_for(std::chrono::duration<double>(pause));
            }
            continue;
        }
        admit(fd);
    }
    {
        const std::lock_guard lock(mutex_);
        if (wakeFd_ == wakeFd) {
            wakeFd_ = -1;
        }
        closeQuietly(wakeFd);
    }
    ::close(listenFd);
}

void ControlServer::Core::admit(int fd) {
    {
        const std::lock_guard lock(mutex_);
        ++stats_.accepted;
    }
    // SO_NOSIGPIPE has no Linux counterpart: every send passes MSG_NOSIGNAL.
    const std::optional<PeerCredential> peer = peerCheck_ ? peerCheck_(fd) : std::nullopt;
    if (!peer) {
        countRefusal("peer credentials unavailable");
        log_.error("control.refused", {{"reason", "peer credentials unavailable"}});
        writeResponse(fd,
                      IPCResponse::failure(std::nullopt,
                                           IPCError(IPCErrorCode::forbidden, "peer credentials unavailable")),
                      kRefusalBudget);
        ::close(fd);
        return;
    }
    if (peer->uid != config_.expectedUID) {
        countRefusal("wrong uid");
        log_.error("control.refused", {{"peerUid", std::to_string(peer->uid)}, {"reason", "wrong uid"}});
        writeResponse(fd, IPCResponse::failure(std::nullopt, IPCError(IPCErrorCode::forbidden, "wrong uid")),
                      kRefusalBudget);
        ::close(fd);
        return;
    }
    const bool app = appPeerCheck_ && appPeerCheck_(fd);
    const int limit = config_.maxConnections + (app ? config_.reservedAppConnections : 0);
    bool admitted = false;
    {
        const std::lock_guard lock(mutex_);
        if (connections_ < limit) {
            ++connections_;
            admitted = true;
        }
    }
    if (admitted) {
        try {
            std::thread([self = shared_from_this(), fd] { self->connectionThread(fd); }).detach();
            return;
        } catch (const std::system_error&) {
            // No thread to serve it: refused like a connection over the limit.
            const std::lock_guard lock(mutex_);
            --connections_;
        }
    }
    countRefusal("too many connections");
    log_.error("control.refused", {{"limit", std::to_string(limit)}, {"reason", "too many connections"}});
    writeResponse(fd,
                  IPCResponse::failure(std::nullopt, IPCError(IPCErrorCode::busy, "too many connections")),
                  kRefusalBudget);
    ::close(fd);
}

// ---------------------------------------------------------------------------
// Connections

void ControlServer::Core::connectionThread(int fd) {
    nameCurrentThread(kConnectionThreadName);
    try {
        serveConnection(fd);
    } catch (...) {
        // Out of memory while serving: the connection ends like any other.
    }
    ::close(fd);
    const std::lock_guard lock(mutex_);
    --connections_;
}

void ControlServer::Core::serveConnection(int fd) {
    if (isStopped()) {
        return;
    }
    const double started = clock_->now();
    Connection connection{fd,      TokenBucket(config_.bucketCapacity, config_.bucketRefillPerSecond),
                          {},      started,
                          started, std::nullopt,
                          0};
    char buffer[kReadChunk];
    for (;;) {
        short events = 0;
        const int ready = unixsocket::waitFor(fd, POLLIN, kReadWaitMs, &events);
        const int waitError = errno;
        const double now = clock_->now();
        if (ready < 0 && waitError != EINTR) {
            return;
        }
        if (now - connection.started > config_.maxConnectionAge) {
            countRefusal("max connection age");
            log_.info("control.closed", {{"reason", "max connection age"}});
            writeResponse(fd,
                          IPCResponse::failure(std::nullopt, IPCError(IPCErrorCode::timeout,
                                                                      "connection exceeded maximum age")),
                          kRefusalBudget);
            return;
        }
        if (now - connection.lastRead > config_.idleTimeout) {
            countRefusal("idle timeout");
            log_.info("control.closed", {{"reason", "idle timeout"}});
            return;
        }
        if (connection.lineStarted && now - *connection.lineStarted > config_.lineTimeout) {
            countRefusal("line timeout");
            log_.error("control.refused", {{"reason", "line timeout"}});
            writeResponse(
                fd,
                IPCResponse::failure(std::nullopt, IPCError(IPCErrorCode::timeout,
                                                            "request line not completed in " +
                                                                formatDouble(config_.lineTimeout) + " s")),
                kRefusalBudget);
            return;
        }
        if (ready > 0) {
            const ssize_t count = ::read(fd, buffer, sizeof buffer);
            if (count == 0) {
                return;
            }
            if (count < 0) {
                if (errno != EINTR && errno != EAGAIN) {
                    return;
                }
            } else {
                connection.lastRead = now;
                if (connection.pending.empty()) {
                    connection.lineStarted = now;
                }
                connection.pending.append(buffer, static_cast<std::size_t>(count));
            }
        }

        for (std::size_t newline = connection.pending.find('\n'); newline != std::string::npos;
             newline = connection.pending.find('\n')) {
            const std::string line = connection.pending.substr(0, newline);
            connection.pending.erase(0, newline + 1);
            if (connection.bucket.take(now)) {
                if (!serveLine(line, connection, now)) {
                    return;
                }
                connection.streak = 0;
                connection.lineStarted =
                    connection.pending.empty() ? std::nullopt : std::optional<double>(clock_->now());
                continue;
            }
            countRefusal("rate limited");
            if (connection.streak == 0) {
                log_.error("control.refused", {{"reason", "rate limited"}});
            }
            if (!writeResponse(fd,
                               IPCResponse::failure(std::nullopt, IPCError(IPCErrorCode::rateLimited,
                                                                           "too many requests; slow down")),
                               kAnswerBudget)) {
                return;
            }
            ++connection.streak;
            if (connection.streak >= config_.floodCloseAfter) {
                countRefusal("flood closed");
                log_.error("control.closed",
                           {{"reason", "flood"}, {"refused", std::to_string(connection.streak)}});
                return;
            }
            connection.lineStarted = connection.pending.empty() ? std::nullopt : std::optional<double>(now);
        }

        if (connection.pending.size() > IPCCodec::maxRequestBytes) {
            countRefusal("oversize");
            log_.error("control.refused",
                       {{"bytes", std::to_string(connection.pending.size())}, {"reason", "oversize"}});
            writeResponse(
                fd,
                IPCResponse::failure(std::nullopt, IPCError(IPCErrorCode::tooLarge,
                                                            "request exceeds 4096 bytes without a newline")),
                kAnswerBudget);
            return;
        }
        if (isStopped()) {
            return;
        }
    }
}

bool ControlServer::Core::serveLine(const std::string& line, Connection& connection, double now) {
    const IPCParseResult parsed = IPCCodec::parse(line);
    if (const IPCError* error = std::get_if<IPCError>(&parsed)) {
        const bool tooLarge = error->code() == IPCErrorCode::tooLarge;
        const char* reason = tooLarge ? "oversized" : "malformed";
        countRefusal(reason);
        log_.error("control.refused", {{"detail", error->message()}, {"reason", reason}});
        const bool written =
            writeResponse(connection.fd, IPCResponse::failure(ControlServer::requestIdFromLine(line), *error),
                          kAnswerBudget);
        return written && !tooLarge;
    }
    const IPCRequest& request = std::get<IPCRequest>(parsed);
    const std::string verb(rawValue(request.verb));

    bool admitted = false;
    {
        const std::lock_guard lock(mutex_);
        admitted = globalBucket_.take(now) || (usesReserve(request.verb) && reservedBucket_.take(now));
        if (!admitted) {
            ++stats_.refused["rate limited"];
        }
    }
    if (!admitted) {
        log_.error("control.refused", {{"reason", "shared budget spent"}, {"verb", verb}});
        return writeResponse(
            connection.fd,
            IPCResponse::failure(request.id, IPCError(IPCErrorCode::rateLimited,
                                                      "the daemon is busy with other clients; slow down")),
            kAnswerBudget);
    }

    const double handlerStart = clock_->now();
    const IPCResponse response = runHandler(request);
    {
        const std::lock_guard lock(mutex_);
        ++stats_.served;
    }
    const double elapsedMs = (clock_->now() - handlerStart) * 1000.0;
    LogFields fields{{"verb", verb},
                     {"id", request.id},
                     {"ok", response.ok() ? "true" : "false"},
                     {"ms", std::to_string(elapsedMs > 0 ? static_cast<std::int64_t>(elapsedMs) : 0)}};
    if (request.label) {
        fields["label"] = *request.label;
    }
    if (response.error) {
        fields["error"] = std::string(rawValue(response.error->code()));
    }
    if (changesState(request.verb)) {
        log_.info("control.request", fields);
    } else {
        log_.debug("control.request", fields);
    }
    return writeResponse(connection.fd, response, config_.writeTimeout);
}

IPCResponse ControlServer::Core::runHandler(const IPCRequest& request) {
    const std::string verb(rawValue(request.verb));
    bool admitted = false;
    {
        const std::lock_guard lock(mutex_);
        const int limit = config_.maxInFlight + (usesReserve(request.verb) ? config_.reservedInFlight : 0);
        if (inFlight_ < limit) {
            ++inFlight_;
            admitted = true;
        } else {
            ++stats_.refused["too many in flight"];
        }
    }
    if (!admitted) {
        log_.error("control.refused",
                   {{"limit", std::to_string(config_.maxInFlight)}, {"reason", "too many in flight"}});
        return IPCResponse::failure(
            request.id, IPCError(IPCErrorCode::busy, "the daemon is already handling " +
                                                         std::to_string(config_.maxInFlight) + " requests"));
    }

    // The box gives the place back when the answer arrives, whoever waits.
    auto box = std::make_shared<ControlReplyBox>(
        request.id,
        [self = shared_from_this()] {
            const std::lock_guard lock(self->mutex_);
            --self->inFlight_;
        },
        [log = log_, verb] {
            log.error("control.handler.failed",
                      {{"error", "the request was dropped without an answer"}, {"verb", verb}});
        });
    {
        // This copy keeps the reply alive while handle() runs, so a throw is
        // reported with its own text below.
        const ControlReply reply(box);
        try {
            handler_->handle(request, reply);
        } catch (const IPCError& error) {
            // A coded refusal is an answer, whoever throws it.
            box->deliver(IPCResponse::failure(request.id, error));
        } catch (const std::exception& error) {
            if (box->deliver(
                    IPCResponse::failure(request.id, IPCError(IPCErrorCode::internal, "internal error")))) {
                log_.error("control.handler.failed", {{"error", error.what()}, {"verb", verb}});
            }
        } catch (...) {
            if (box->deliver(
                    IPCResponse::failure(request.id, IPCError(IPCErrorCode::internal, "internal error")))) {
                log_.error("control.handler.failed", {{"error", "unknown exception"}, {"verb", verb}});
            }
        }
    }

    if (std::optional<IPCResponse> response = box->await(*clock_, clock_->now() + config_.handlerTimeout)) {
        return std::move(*response);
    }
    countRefusal("handler timeout");
    log_.error("control.handler.timeout", {{"id", request.id}, {"verb", verb}});
    return IPCResponse::failure(request.id,
                                IPCError(IPCErrorCode::timeout, "the daemon did not answer in " +
                                                                    formatDouble(config_.handlerTimeout) +
                                                                    " s; the request may still complete"));
}

bool ControlServer::Core::writeResponse(int fd, const IPCResponse& response, double budget) {
    std::string bytes = response.encoded();
    bytes.push_back('\n');
    const double deadline = clock_->now() + budget;
    std::size_t written = 0;
    while (written < bytes.size()) {
        const double left = deadline - clock_->now();
        if (left <= 0) {
            countRefusal("write timeout");
            log_.error("control.refused", {{"bytes", std::to_string(bytes.size())},
                                           {"reason", "write timeout"},
                                           {"written", std::to_string(written)}});
            return false;
        }
        const int waitMs = left > 0.25 ? 250 : std::max(1, static_cast<int>(left * 1000));
        const int ready = unixsocket::waitFor(fd, POLLOUT, waitMs);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        if (ready == 0) {
            continue;
        }
        const long sent = unixsocket::sendNoSignal(fd, bytes.data() + written, bytes.size() - written);
        if (sent < 0) {
            if (errno == EINTR || errno == EAGAIN) {
                continue;
            }
            return false;
        }
        written += static_cast<std::size_t>(sent);
    }
    return true;
}

// ---------------------------------------------------------------------------
// The public face

ControlServer::ControlServer(ControlServerConfig config, std::shared_ptr<ControlHandler> handler,
                             PeerCheck peerCheck, AppPeerCheck appPeerCheck,
                             std::shared_ptr<ControlClock> clock)
    : core_(std::make_shared<Core>(std::move(config), std::move(handler), std::move(peerCheck),
                                   std::move(appPeerCheck),
                                   clock ? std::move(clock) : SystemControlClock::shared())) {}

ControlServer::~ControlServer() {
    stop();
}

void ControlServer::start() {
    std::thread thread = core_->start();
    const std::lock_guard lock(threadMutex_);
    if (acceptThread_.joinable()) {
        acceptThread_.join();
    }
    acceptThread_ = std::move(thread);
}

void ControlServer::stop() noexcept {
    core_->stop(acceptThread_, threadMutex_);
}

ControlServerStats ControlServer::stats() const {
    return core_->stats();
}
int ControlServer::openConnections() const {
    return core_->openConnections();
}
int ControlServer::requestsInFlight() const {
    return core_->requestsInFlight();
}
const ControlServerConfig& ControlServer::config() const noexcept {
    return core_->config();
}

std::optional<PeerCredential> ControlServer::systemPeerCheck(int fd) noexcept {
    return readPeerCredential(fd);
}

double ControlServer::acceptBackoff(int errorNumber) noexcept {
    switch (errorNumber) {
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
            return 0.05;
        default:
            return 0;
    }
}

std::optional<std::string> ControlServer::requestIdFromLine(std::string_view line) {
    if (line.size() > IPCCodec::maxRequestBytes) {
        return std::nullopt;
    }
    const json::ParseResult parsed = json::parse(line);
    if (!parsed.ok()) {
        return std::nullopt;
    }
    const JSONValue* id = parsed.value().find("id");
    if (id == nullptr || !id->isString() || !IPCCodec::isValidId(id->asString())) {
        return std::nullopt;
    }
    return id->asString();
}

}  // namespace marnow
