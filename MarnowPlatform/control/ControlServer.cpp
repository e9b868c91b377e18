#include "MarnowPlatform/control/ControlServer.hpp"
#include "MarnowPlatform/control/ControlServerCore.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/post.hpp>

#include <future>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <utility>

#include "MarnowPlatform/fs/UniqueFd.hpp"
#include "MarnowPlatform/launch/LaunchDirectories.hpp"
#include "MarnowPlatform/linux/ThreadName.hpp"
#include "MarnowPlatform/linux/UnixSocket.hpp"
#include "MarnowPlatform/log/TesselLog.hpp"
#include "MarnowPlatform/util/ThreadAnnotations.hpp"
#include "core/ipc/IPCCodec.hpp"
#include "core/json/JSON.hpp"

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
// The socket's folder and file (the server's state is ControlServerCore.hpp)

namespace {

constexpr std::string_view kServerThreadName = "control";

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
    // Idle connections end now; one serving a request ends after its answer;
    // one waiting for its app check ends unanswered.
    for (const auto& weak : open_) {
        if (auto connection = weak.lock()) {
            std::error_code ignored;
            connection->socket.cancel(ignored);
        }
    }
    for (const auto& weak : appWaits_) {
        if (auto wait = weak.lock()) {
            wait->wake.cancel();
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
    // An app check that answers from now on posts nothing: the io_context
    // may go with this object.
    core_->closeGate();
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
