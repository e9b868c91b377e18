// ControlServer::Core: the control server's state and work, shared by the
// server object, the coroutines on its io_context and the replies still
// pending. Private to the server's two files: ControlServer.cpp (errors,
// binding the socket, start, stop and the public face) and
// ControlConnections.cpp (accepting, admission, and serving each connection
// line by line with its limits and time-outs).
#pragma once

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>

#include <sys/types.h>

#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "MarnowPlatform/control/ControlServer.hpp"
#include "MarnowPlatform/fs/UniqueFd.hpp"
#include "MarnowPlatform/log/TesselLog.hpp"
#include "MarnowPlatform/util/ThreadAnnotations.hpp"
#include "core/ipc/TokenBucket.hpp"

namespace marnow {

// Which file the control socket is: what the server bound, so that it removes
// only its own socket at stop.
struct FileIdentity {
    dev_t dev = 0;
    ino_t ino = 0;
};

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

}  // namespace marnow
