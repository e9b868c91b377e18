// ControlServer::Core: the control server's state and work, shared by the
// server object, the coroutines on its io_context and the replies still
// pending. Private to the server's two files: ControlServer.cpp (errors,
// binding the socket, start, stop and the public face) and
// ControlConnections.cpp (accepting, admission, and serving each connection
// line by line with its limits and time-outs).
//
// Whether a peer beyond the ordinary limit is the app is asked of the app
// check, which reads the peer's program and so may wait as long as the volume
// that program lies on. It runs off the server's thread, on a PeerCheckQueue
// (PeerCheckQueue.hpp) grouped by the peer's program as the kernel names it
// (PeerToken::executableName), on a copy of the connection's descriptor; the
// connection waits for it at most kAppCheckTimeout while the server goes on
// accepting and answering. No answer in time, or that program's check is
// already known to hang: the connection is refused as busy, "too many
// connections; the peer's program could not be identified in 2.0 s",
// counted and logged "peer check timeout". With kMaxAppChecks checks waiting
// already, it is refused as any peer beyond the limit is. A check that hangs
// holds one thread per program, never one per connection. An answer that
// comes after the server object is gone posts nothing (closeGate()).
#pragma once

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/steady_timer.hpp>

#include <sys/types.h>

#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "MarnowPlatform/control/ControlServer.hpp"
#include "MarnowPlatform/control/PeerCheckQueue.hpp"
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

    // Seconds to tell whether a peer beyond the limit is the app.
    static constexpr double kAppCheckTimeout = 2;
    // App checks waiting for their turn at once.
    static constexpr std::size_t kMaxAppChecks = 4;

    Core(asio::io_context& io, ControlServerConfig config, std::shared_ptr<ControlHandler> handler,
         PeerCheck peerCheck, AppPeerCheck appPeerCheck, std::shared_ptr<ControlClock> clock)
        : io_(io),
          config_(std::move(config)),
          handler_(std::move(handler)),
          peerCheck_(std::move(peerCheck)),
          appPeerCheck_(std::move(appPeerCheck)),
          clock_(std::move(clock)),
          log_(makeModuleLogger("control")),
          appChecks_(clock_, kAppCheckTimeout, kMaxAppChecks, "control.peer"),
          globalBucket_(config_.globalBucketCapacity, config_.globalRefillPerSecond),
          reservedBucket_(config_.reservedBucketCapacity, config_.reservedRefillPerSecond) {}

    // On the io_context's thread.
    void start();
    void stop() noexcept;

    // From now on no app check posts to the io_context. From any thread.
    void closeGate() EXCLUDES(gate_->mutex) {
        const MutexLock lock(gate_->mutex);
        gate_->open = false;
    }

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

    // The way back to the io_context for the app checks' threads, which may
    // outlive it.
    struct Gate {
        Mutex mutex;
        bool open GUARDED_BY(mutex) = true;
    };
    // What a connection beyond the limit learnt of its peer.
    enum class AppVerdict { app, other, unanswered };
    // One app check's wait, on the io_context.
    struct AppWait {
        explicit AppWait(asio::io_context& io) : wake(io, asio::steady_timer::time_point::max()) {}
        asio::steady_timer wake;
        std::optional<bool> answer;
    };

    void checkDirectory(const std::string& directory);
    void clearStaleSocket();
    UniqueFd bindAndListen(FileIdentity& identity);

    asio::awaitable<void> acceptLoop();
    asio::awaitable<void> admit(Socket socket);
    // Whether the peer of `fd` is the app, asked on the app check queue
    // within kAppCheckTimeout.
    asio::awaitable<AppVerdict> askApp(int fd);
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
    const std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
    PeerCheckQueue appChecks_;

    // The io_context's alone.
    bool stopped_ = true;
    std::optional<asio::local::stream_protocol::acceptor> acceptor_;
    UniqueFd lockFd_;
    std::optional<FileIdentity> boundIdentity_;
    std::list<std::weak_ptr<Connection>> open_;
    std::list<std::weak_ptr<AppWait>> appWaits_;
    TokenBucket globalBucket_;
    TokenBucket reservedBucket_;

    // Read from any thread.
    mutable Mutex mutex_;
    int connections_ GUARDED_BY(mutex_) = 0;
    int inFlight_ GUARDED_BY(mutex_) = 0;
    ControlServerStats stats_ GUARDED_BY(mutex_);
};

}  // namespace marnow
