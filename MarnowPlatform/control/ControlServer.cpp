#include "MarnowPlatform/control/ControlServer.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <future>
#include <list>

#include <fcntl.h>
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

#include "MarnowPlatform/fs/UniqueFd.hpp"
#include "MarnowPlatform/launch/LaunchDirectories.hpp"
#include "MarnowPlatform/linux/ThreadName.hpp"
#include "MarnowPlatform/linux/UnixSocket.hpp"
#include "MarnowPlatform/log/TesselLog.hpp"
#include "MarnowPlatform/util/ThreadAnnotations.hpp"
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

constexpr std::string_view kServerThreadName = "control";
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

// Resumes after `seconds` of real time (the pause after a failed accept).
asio::awaitable<void> pause(double seconds) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(seconds)));
    std::error_code ignored;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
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
    using Socket = asio::local::stream_protocol::socket;

    Core(asio::io_context& io, ControlServerConfig config, std::shared_ptr<ControlHandler> handler,
         PeerCheck peerCheck, AppPeerCheck appPeerCheck, std::shared_ptr<ControlClock> clock)
        : io_(io),
          config_(std::move(config)),
          handler_(std::move(handler)),
          peerCheck_(std::move(peerCheck)),
          appPeerCheck_(std::move(appPeerCheck)),
          clock_(std::move(clock)),
          log_(makeModuleLogger("control")),
          globalBucket_(config_.globalBucketCapacity, config_.globalRefillPerSecond),
          reservedBucket_(config_.reservedBucketCapacity, config_.reservedRefillPerSecond) {}

    // On the io_context's thread.
    void start();
    void stop() noexcept;

    ControlServerStats stats() const EXCLUDES(mutex_) {
        const MutexLock lock(mutex_);
        return stats_;
    }
    int openConnections() const EXCLUDES(mutex_) {
        const MutexLock lock(mutex_);
        return connections_;
    }
    int requestsInFlight() const EXCLUDES(mutex_) {
        const MutexLock lock(mutex_);
        return inFlight_;
    }
    const ControlServerConfig& config() const noexcept { return config_; }

  private:
    struct Connection {
        explicit Connection(Socket s, double now, double refill, double capacity)
            : socket(std::move(s)), bucket(capacity, refill), started(now), lastRead(now) {}
        Socket socket;
        TokenBucket bucket;
        std::string pending;
        double started;
        double lastRead;
        std::optional<double> lineStarted;
        int streak = 0;
    };

    void checkDirectory(const std::string& directory);
    void clearStaleSocket();
    UniqueFd bindAndListen(FileIdentity& identity);

    asio::awaitable<void> acceptLoop();
    asio::awaitable<void> admit(Socket socket);
    asio::awaitable<void> serve(std::shared_ptr<Connection> connection);
    // The earliest time limit of the connection now.
    double nextDeadline(const Connection& connection) const;
    asio::awaitable<bool> serveLine(const std::string& line, Connection& connection, double now);
    asio::awaitable<IPCResponse> runHandler(const IPCRequest& request);
    // Waits for the answer of `box` until `deadline`; nothing on time-out.
    asio::awaitable<std::optional<IPCResponse>> awaitAnswer(std::shared_ptr<ControlReplyBox> box,
                                                            double deadline);
    asio::awaitable<bool> writeResponse(Socket& socket, const IPCResponse& response, double budget);
    // Sends a refusal (within kRefusalBudget) and closes the socket.
    asio::awaitable<void> refuse(Socket socket, IPCResponse response);

    // Takes one connection place when fewer than `limit` are open.
    bool takeConnection(int limit) EXCLUDES(mutex_) {
        const MutexLock lock(mutex_);
        if (connections_ >= limit) {
            return false;
        }
        ++connections_;
        return true;
    }

    void countRefusal(std::string_view reason) EXCLUDES(mutex_) {
        const MutexLock lock(mutex_);
        ++stats_.refused[std::string(reason)];
    }

    asio::io_context& io_;
    const ControlServerConfig config_;
    const std::shared_ptr<ControlHandler> handler_;
    const PeerCheck peerCheck_;
    const AppPeerCheck appPeerCheck_;
    const std::shared_ptr<ControlClock> clock_;
    const TesselLog log_;

    // The io_context's alone.
    bool stopped_ = true;
    std::optional<asio::local::stream_protocol::acceptor> acceptor_;
    UniqueFd lockFd_;
    std::optional<FileIdentity> boundIdentity_;
    std::list<std::weak_ptr<Connection>> open_;
    TokenBucket globalBucket_;
    TokenBucket reservedBucket_;

    // Read from any thread.
    mutable Mutex mutex_;
    int connections_ GUARDED_BY(mutex_) = 0;
    int inFlight_ GUARDED_BY(mutex_) = 0;
    ControlServerStats stats_ GUARDED_BY(mutex_);
};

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
    UniqueFd probe(unixsocket::makeStreamSocket(true));
    if (probe.get() < 0) {
        throw ControlServerError::system("socket", errno);
    }
    sockaddr_un address{};
    socklen_t length = 0;
    unixsocket::makeAddress(path, address, length);
    const int result = ::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), length);
    const int error = result == 0 ? 0 : errno;
    probe.reset();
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

UniqueFd ControlServer::Core::bindAndListen(FileIdentity& identity) {
    const std::string& path = config_.socketPath;
    UniqueFd listening(unixsocket::makeStreamSocket(true));
    if (listening.get() < 0) {
        throw ControlServerError::system("socket", errno);
    }
    sockaddr_un address{};
    socklen_t length = 0;
    unixsocket::makeAddress(path, address, length);
    if (::bind(listening.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) {
        throw ControlServerError::system("bind", errno);
    }
    ::chmod(path.c_str(), 0600);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || (st.st_mode & 07777) != 0600 ||
        st.st_uid != ::getuid()) {
        listening.reset();
        ::unlink(path.c_str());
        throw ControlServerError::notOurs("socket " + path + " is not mode 0600 owned by this user");
    }
    if (::listen(listening.get(), 16) != 0) {
        const int error = errno;
        listening.reset();
        ::unlink(path.c_str());
        throw ControlServerError::system("listen", error);
    }
    identity = FileIdentity{st.st_dev, st.st_ino};
    return listening;
}

// ---------------------------------------------------------------------------
// Start-up

void ControlServer::Core::start() {
    const std::string& path = config_.socketPath;
    if (path.size() > unixsocket::kMaxPathBytes) {
        throw ControlServerError::pathTooLong(static_cast<std::int64_t>(path.size()));
    }
    const std::string directory = directoryOf(path);
    checkDirectory(directory);

    const std::string lockPath = (directory == "/" ? std::string() : directory) + "/control.lock";
    UniqueFd lockFd(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (lockFd.get() < 0) {
        throw ControlServerError::system("open " + lockPath, errno);
    }
    if (::flock(lockFd.get(), LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        lockFd.reset();
        if (error == EWOULDBLOCK) {
            throw ControlServerError::alreadyRunning(path);
        }
        throw ControlServerError::system("flock " + lockPath, error);
    }

    FileIdentity identity;
    clearStaleSocket();
    UniqueFd listening = bindAndListen(identity);
    try {
        acceptor_.emplace(io_, asio::local::stream_protocol(), listening.get());
        listening.release();  // the acceptor's now
    } catch (const std::system_error& error) {
        listening.reset();
        ::unlink(path.c_str());
        throw ControlServerError::system("acceptor", error.code().value());
    }
    stopped_ = false;
    lockFd_ = std::move(lockFd);
    boundIdentity_ = identity;
    asio::co_spawn(io_, acceptLoop(), asio::detached);
    log_.info("control.listening", {{"socket", path}});
}

// ---------------------------------------------------------------------------
// Stop

void ControlServer::Core::stop() noexcept {
    if (stopped_ && !acceptor_) {
        return;
    }
    stopped_ = true;
    UniqueFd lockFd = std::move(lockFd_);  // released last, after the socket's removal
    const std::optional<FileIdentity> identity = std::exchange(boundIdentity_, std::nullopt);
    const bool wasListening = acceptor_.has_value();
    if (acceptor_) {
        std::error_code ignored;
        acceptor_->close(ignored);
        acceptor_.reset();
    }
    // Idle connections end now; one serving a request ends after its answer.
    for (const auto& weak : open_) {
        if (auto connection = weak.lock()) {
            std::error_code ignored;
            connection->socket.cancel(ignored);
        }
    }
    if (!wasListening) {
        return;
    }
    if (identity) {
        struct stat st {};
        if (::lstat(config_.socketPath.c_str(), &st) == 0 && st.st_dev == identity->dev &&
            st.st_ino == identity->ino) {
            ::unlink(config_.socketPath.c_str());
        }
    }
    lockFd.reset();
    log_.info("control.stopped");
}

// ---------------------------------------------------------------------------
// Accepting and admission

asio::awaitable<void> ControlServer::Core::acceptLoop() {
    auto self = shared_from_this();
    while (!stopped_ && acceptor_) {
        std::error_code error;
        co_await acceptor_->async_wait(asio::local::stream_protocol::acceptor::wait_read,
                                       asio::redirect_error(asio::use_awaitable, error));
        if (stopped_ || !acceptor_) {
            break;
        }
        if (error) {
            continue;
        }
        // accept4 itself, so the descriptor is close-on-exec from its first
        // moment (a spawn on another thread must never inherit it).
        UniqueFd accepted(
            ::accept4(acceptor_->native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (accepted.get() < 0) {
            if (const double wait = ControlServer::acceptBackoff(errno); wait > 0) {
                co_await pause(wait);
            }
            continue;
        }
        Socket socket(io_);
        std::error_code assigned;
        socket.assign(asio::local::stream_protocol(), accepted.get(), assigned);
        if (assigned) {
            continue;
        }
        accepted.release();  // the socket's now
        asio::co_spawn(io_, admit(std::move(socket)), asio::detached);
    }
}

asio::awaitable<void> ControlServer::Core::admit(Socket socket) {
    auto self = shared_from_this();
    {
        const MutexLock lock(mutex_);
        ++stats_.accepted;
    }
    // SO_NOSIGPIPE has no Linux counterpart: every send passes MSG_NOSIGNAL.
    const int fd = socket.native_handle();
    const std::optional<PeerCredential> peer = peerCheck_ ? peerCheck_(fd) : std::nullopt;
    if (!peer) {
        countRefusal("peer credentials unavailable");
        log_.error("control.refused", {{"reason", "peer credentials unavailable"}});
        co_await refuse(std::move(socket),
                        IPCResponse::failure(
                            std::nullopt, IPCError(IPCErrorCode::forbidden, "peer credentials unavailable")));
        co_return;
    }
    if (peer->uid != config_.expectedUID) {
        countRefusal("wrong uid");
        log_.error("control.refused", {{"peerUid", std::to_string(peer->uid)}, {"reason", "wrong uid"}});
        co_await refuse(std::move(socket),
                        IPCResponse::failure(std::nullopt, IPCError(IPCErrorCode::forbidden, "wrong uid")));
        co_return;
    }
    // Whether the peer is the app (which may take the reserved places) is
    // asked only of a connection beyond the ordinary limit: the check reads
    // the peer's process, and every other connection is admitted without it.
    int limit = config_.maxConnections;
    bool admitted = takeConnection(limit);
    if (!admitted && appPeerCheck_ && appPeerCheck_(fd)) {
        limit += config_.reservedAppConnections;
        admitted = takeConnection(limit);
    }
    if (!admitted) {
        countRefusal("too many connections");
        log_.error("control.refused", {{"limit", std::to_string(limit)}, {"reason", "too many connections"}});
        co_await refuse(
            std::move(socket),
            IPCResponse::failure(std::nullopt, IPCError(IPCErrorCode::busy, "too many connections")));
        co_return;
    }
    const double now = clock_->now();
    auto connection = std::make_shared<Connection>(std::move(socket), now, config_.bucketRefillPerSecond,
                                                   config_.bucketCapacity);
    std::error_code ignored;
    connection->socket.non_blocking(true, ignored);
    open_.push_back(connection);
    try {
        co_await serve(connection);
    } catch (...) {
        // Out of memory while serving: the connection ends like any other.
    }
    connection->socket.close(ignored);
    open_.remove_if([](const std::weak_ptr<Connection>& weak) { return weak.expired(); });
    const MutexLock lock(mutex_);
    --connections_;
}

asio::awaitable<void> ControlServer::Core::refuse(Socket socket, IPCResponse response) {
    co_await writeResponse(socket, response, kRefusalBudget);
    std::error_code ignored;
    socket.close(ignored);
}

// ---------------------------------------------------------------------------
// Connections

double ControlServer::Core::nextDeadline(const Connection& connection) const {
    // A hair past each limit: the limits below are "more than".
    constexpr double past = 1e-6;
    double deadline =
        std::min(connection.started + config_.maxConnectionAge, connection.lastRead + config_.idleTimeout);
    if (connection.lineStarted) {
        deadline = std::min(deadline, *connection.lineStarted + config_.lineTimeout);
    }
    return deadline + past;
}

asio::awaitable<void> ControlServer::Core::serve(std::shared_ptr<Connection> connection) {
    if (stopped_) {
        co_return;
    }
    Socket& socket = connection->socket;
    char buffer[kReadChunk];
    for (;;) {
        // Wait until the socket is readable or the earliest limit passes.
        bool timedOut = false;
        auto timer = clock_->at(io_, nextDeadline(*connection), [&socket, &timedOut] {
            timedOut = true;
            std::error_code ignored;
            socket.cancel(ignored);
        });
        std::error_code waitError;
        co_await socket.async_wait(Socket::wait_read, asio::redirect_error(asio::use_awaitable, waitError));
        timer->cancel();
        const bool readable = !waitError;
        if (waitError && !timedOut && waitError != asio::error::operation_aborted) {
            co_return;
        }
        const double now = clock_->now();
        if (now - connection->started > config_.maxConnectionAge) {
            countRefusal("max connection age");
            log_.info("control.closed", {{"reason", "max connection age"}});
            co_await writeResponse(
                socket,
                IPCResponse::failure(std::nullopt,
                                     IPCError(IPCErrorCode::timeout, "connection exceeded maximum age")),
                kRefusalBudget);
            co_return;
        }
        if (now - connection->lastRead > config_.idleTimeout) {
            countRefusal("idle timeout");
            log_.info("control.closed", {{"reason", "idle timeout"}});
            co_return;
        }
        if (connection->lineStarted && now - *connection->lineStarted > config_.lineTimeout) {
            countRefusal("line timeout");
            log_.error("control.refused", {{"reason", "line timeout"}});
            co_await writeResponse(
                socket,
                IPCResponse::failure(std::nullopt, IPCError(IPCErrorCode::timeout,
                                                            "request line not completed in " +
                                                                formatDouble(config_.lineTimeout) + " s")),
                kRefusalBudget);
            co_return;
        }
        if (readable) {
            std::error_code readError;
            const std::size_t count = socket.read_some(asio::buffer(buffer, sizeof buffer), readError);
            if (readError == asio::error::eof) {
                co_return;
            }
            if (readError) {
                if (readError != asio::error::would_block && readError != asio::error::interrupted) {
                    co_return;
                }
            } else {
                connection->lastRead = now;
                if (connection->pending.empty()) {
                    connection->lineStarted = now;
                }
                connection->pending.append(buffer, count);
            }
        }

        for (std::size_t newline = connection->pending.find('\n'); newline != std::string::npos;
             newline = connection->pending.find('\n')) {
            const std::string line = connection->pending.substr(0, newline);
            connection->pending.erase(0, newline + 1);
            if (connection->bucket.take(now)) {
                if (!co_await serveLine(line, *connection, now)) {
                    co_return;
                }
                connection->streak = 0;
                connection->lineStarted =
                    connection->pending.empty() ? std::nullopt : std::optional<double>(clock_->now());
                continue;
            }
            countRefusal("rate limited");
            if (connection->streak == 0) {
                log_.error("control.refused", {{"reason", "rate limited"}});
            }
            if (!co_await writeResponse(
                    socket,
                    IPCResponse::failure(std::nullopt,
                                         IPCError(IPCErrorCode::rateLimited, "too many requests; slow down")),
                    kAnswerBudget)) {
                co_return;
            }
            ++connection->streak;
            if (connection->streak >= config_.floodCloseAfter) {
                countRefusal("flood closed");
                log_.error("control.closed",
                           {{"reason", "flood"}, {"refused", std::to_string(connection->streak)}});
                co_return;
            }
            connection->lineStarted = connection->pending.empty() ? std::nullopt : std::optional<double>(now);
        }

        if (connection->pending.size() > IPCCodec::maxRequestBytes) {
            countRefusal("oversize");
            log_.error("control.refused",
                       {{"bytes", std::to_string(connection->pending.size())}, {"reason", "oversize"}});
            co_await writeResponse(
                socket,
                IPCResponse::failure(std::nullopt, IPCError(IPCErrorCode::tooLarge,
                                                            "request exceeds 4096 bytes without a newline")),
                kAnswerBudget);
            co_return;
        }
        if (stopped_) {
            co_return;
        }
    }
}

asio::awaitable<bool> ControlServer::Core::serveLine(const std::string& line, Connection& connection,
                                                     double now) {
    const IPCParseResult parsed = IPCCodec::parse(line);
    if (const IPCError* error = std::get_if<IPCError>(&parsed)) {
        const bool tooLarge = error->code() == IPCErrorCode::tooLarge;
        const char* reason = tooLarge ? "oversized" : "malformed";
        countRefusal(reason);
        log_.error("control.refused", {{"detail", error->message()}, {"reason", reason}});
        const bool written = co_await writeResponse(
            connection.socket, IPCResponse::failure(ControlServer::requestIdFromLine(line), *error),
            kAnswerBudget);
        co_return written && !tooLarge;
    }
    const IPCRequest& request = std::get<IPCRequest>(parsed);
    const std::string verb(rawValue(request.verb));

    const bool admitted = globalBucket_.take(now) || (usesReserve(request.verb) && reservedBucket_.take(now));
    if (!admitted) {
        countRefusal("rate limited");
        log_.error("control.refused", {{"reason", "shared budget spent"}, {"verb", verb}});
        co_return co_await writeResponse(
            connection.socket,
            IPCResponse::failure(request.id, IPCError(IPCErrorCode::rateLimited,
                                                      "the daemon is busy with other clients; slow down")),
            kAnswerBudget);
    }

    const double handlerStart = clock_->now();
    const IPCResponse response = co_await runHandler(request);
    {
        const MutexLock lock(mutex_);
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
    co_return co_await writeResponse(connection.socket, response, config_.writeTimeout);
}

asio::awaitable<IPCResponse> ControlServer::Core::runHandler(const IPCRequest& request) {
    const std::string verb(rawValue(request.verb));
    bool admitted = false;
    {
        const MutexLock lock(mutex_);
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
        co_return IPCResponse::failure(
            request.id, IPCError(IPCErrorCode::busy, "the daemon is already handling " +
                                                         std::to_string(config_.maxInFlight) + " requests"));
    }

    // The box gives the place back when the answer arrives, whoever waits.
    auto box = std::make_shared<ControlReplyBox>(
        request.id,
        [self = shared_from_this()] {
            const MutexLock lock(self->mutex_);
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

    std::optional<IPCResponse> answer = co_await awaitAnswer(box, clock_->now() + config_.handlerTimeout);
    if (answer) {
        co_return std::move(*answer);
    }
    countRefusal("handler timeout");
    log_.error("control.handler.timeout", {{"id", request.id}, {"verb", verb}});
    co_return IPCResponse::failure(request.id,
                                   IPCError(IPCErrorCode::timeout, "the daemon did not answer in " +
                                                                       formatDouble(config_.handlerTimeout) +
                                                                       " s; the request may still complete"));
}

asio::awaitable<std::optional<IPCResponse>> ControlServer::Core::awaitAnswer(
    std::shared_ptr<ControlReplyBox> box, double deadline) {
    if (auto answer = box->answer()) {
        co_return answer;
    }
    // The first of the answer and the deadline wakes the waiting timer.
    // What the callbacks below may touch, and only while the wait lasts.
    struct Wait {
        explicit Wait(asio::io_context& io) : wake(io, asio::steady_timer::time_point::max()) {}
        asio::steady_timer wake;
        bool alive = true;
        bool answered = false;
    };
    // Only this frame owns the wait: a callback that outlives it (a late
    // answer's post, dropped when the io_context shuts down) must not be the
    // one to destroy its timer after the timer service is gone.
    auto wait = std::make_shared<Wait>(io_);
    const std::weak_ptr<Wait> weakWait = wait;
    box->whenAnswered([this, weakWait] {
        asio::post(io_, [weakWait] {
            if (const auto live = weakWait.lock(); live && live->alive) {
                live->answered = true;
                live->wake.cancel();
            }
        });
    });
    auto timer = clock_->at(io_, deadline, [weakWait] {
        if (const auto live = weakWait.lock(); live && live->alive) {
            live->wake.cancel();
        }
    });
    // However this wait ends (the connection's coroutine may be destroyed
    // with its io_context), a late answer or deadline wakes nothing.
    struct Unhook {
        ControlReplyBox& box;
        Wait& wait;
        ~Unhook() {
            wait.alive = false;
            box.stopWaiting();
        }
    } unhook{*box, *wait};
    std::error_code ignored;
    co_await wait->wake.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    timer->cancel();
    if (wait->answered) {
        co_return box->answer();
    }
    box->cancel();
    co_return std::nullopt;
}

asio::awaitable<bool> ControlServer::Core::writeResponse(Socket& socket, const IPCResponse& response,
                                                         double budget) {
    std::string bytes = response.encoded();
    bytes.push_back('\n');
    bool timedOut = false;
    auto timer = clock_->at(io_, clock_->now() + budget, [&socket, &timedOut] {
        timedOut = true;
        std::error_code ignored;
        socket.cancel(ignored);
    });
    std::size_t written = 0;
    std::error_code error;
    while (written < bytes.size() && !error) {
        // Sockets send with MSG_NOSIGNAL: a peer that went away never raises
        // SIGPIPE.
        const std::size_t sent =
            co_await socket.async_send(asio::buffer(bytes.data() + written, bytes.size() - written),
                                       MSG_NOSIGNAL, asio::redirect_error(asio::use_awaitable, error));
        written += sent;
    }
    timer->cancel();
    if (written == bytes.size()) {
        co_return true;
    }
    if (timedOut) {
        countRefusal("write timeout");
        log_.error("control.refused", {{"bytes", std::to_string(bytes.size())},
                                       {"reason", "write timeout"},
                                       {"written", std::to_string(written)}});
    }
    co_return false;
}

// ---------------------------------------------------------------------------
// The public face

ControlServer::ControlServer(ControlServerConfig config, std::shared_ptr<ControlHandler> handler,
                             PeerCheck peerCheck, AppPeerCheck appPeerCheck,
                             std::shared_ptr<ControlClock> clock)
    : ownIO_(std::make_unique<asio::io_context>(1)),
      io_(*ownIO_),
      core_(std::make_shared<Core>(io_, std::move(config), std::move(handler), std::move(peerCheck),
                                   std::move(appPeerCheck),
                                   clock ? std::move(clock) : SystemControlClock::shared())) {}

ControlServer::ControlServer(asio::io_context& io, ControlServerConfig config,
                             std::shared_ptr<ControlHandler> handler, PeerCheck peerCheck,
                             AppPeerCheck appPeerCheck, std::shared_ptr<ControlClock> clock)
    : io_(io),
      core_(std::make_shared<Core>(io_, std::move(config), std::move(handler), std::move(peerCheck),
                                   std::move(appPeerCheck),
                                   clock ? std::move(clock) : SystemControlClock::shared())) {}

ControlServer::~ControlServer() {
    stop();
    if (thread_.joinable()) {
        // Connections still open end with the io_context.
        ownIO_->stop();
        thread_.join();
    }
}

void ControlServer::onServerThread(const std::function<void()>& work) {
    if (!ownIO_ || io_.get_executor().running_in_this_thread()) {
        work();
        return;
    }
    if (!thread_.joinable()) {
        thread_ = std::thread([io = ownIO_.get()] {
            nameCurrentThread(kServerThreadName);
            auto guard = asio::make_work_guard(*io);
            io->run();
        });
    }
    std::promise<void> done;
    asio::post(io_, [&] {
        try {
            work();
            done.set_value();
        } catch (...) {
            done.set_exception(std::current_exception());
        }
    });
    done.get_future().get();
}

void ControlServer::start() {
    onServerThread([this] { core_->start(); });
}

void ControlServer::stop() noexcept {
    try {
        if (ownIO_ && !thread_.joinable()) {
            return;  // never started
        }
        onServerThread([this] { core_->stop(); });
    } catch (...) {
    }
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
