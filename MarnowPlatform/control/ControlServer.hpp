// ControlServer: the daemon's end of the control protocol.
//
// It owns the Unix-domain stream socket run/control.sock in the support
// directory, makes sure only one daemon serves a directory (an exclusive
// flock on control.lock beside the socket, held from start() to stop()),
// admits connections from processes of the expected user only (the peer's
// credentials as the kernel recorded them), and serves each admitted
// connection as a coroutine: one JSON request line in, one JSON response line
// out, strictly one after the other.
//
// Limits, from the outside in (every one a field of ControlServerConfig):
// open connections (with extra places for the app), connection age and
// idleness, the time to finish a line, 4096 bytes without a line feed, a token
// bucket per connection (closing a connection that floods), a token bucket
// shared by all connections with a reserve for list, status and health, the
// number of requests in the handler at once (with a reserve for the same
// verbs), the handler's answer time and the time to write an answer. Every
// refusal that can still be answered gets a coded failure first.
//
// Threads: the server runs on one io_context: the caller's (the daemon
// passes its executor, so accepting, reading and writing cost no thread of
// their own), or one it makes with a thread of its own ("control", for tools
// and tests). The acceptor and every connection wait on their descriptors;
// time limits are timers of the injected ControlClock, so nothing wakes but
// for a connection, a request or a deadline. Requests are answered by the
// injected ControlHandler (ControlHandler.hpp), called on the io_context's
// thread. The counters below sit behind one mutex; everything else is the
// io_context's.
//
// Lifetime: stop() (also run by the destructor) stops accepting, removes the
// socket file only if it is still the one this server bound, releases the
// lock and ends idle connections; a connection serving a request ends after
// answering it. Connections and any request still in the handler keep the
// server's inner state alive, so the object may be destroyed at any time.
// stats(), openConnections() and requestsInFlight() are safe from any thread;
// start() and stop() from any thread when the server runs its own
// io_context, else on that io_context's thread.
#pragma once

#include <asio/io_context.hpp>

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "MarnowPlatform/control/ControlClock.hpp"
#include "MarnowPlatform/control/ControlHandler.hpp"
#include "MarnowPlatform/linux/PeerCredentials.hpp"

namespace marnow {

struct ControlServerConfig {
    std::string socketPath;          // path of the listening socket
    std::uint32_t expectedUID = 0;   // the only user id allowed to connect
    int maxConnections = 16;         // open connections allowed
    int reservedAppConnections = 2;  // extra connections for the app peer
    double bucketCapacity = 20;      // per-connection token bucket
    double bucketRefillPerSecond = 10;
    int floodCloseAfter = 50;           // consecutive refusals that close a connection
    double idleTimeout = 30;            // seconds without bytes before a connection is closed
    double maxConnectionAge = 300;      // seconds a connection may live
    double lineTimeout = 5;             // seconds to finish a started line
    double handlerTimeout = 10;         // seconds to wait for the handler's answer
    double globalBucketCapacity = 200;  // shared by all connections
    double globalRefillPerSecond = 100;
    double reservedBucketCapacity = 20;  // reserve for list, status and health
    double reservedRefillPerSecond = 10;
    int maxInFlight = 8;       // requests in the handler at once
    int reservedInFlight = 2;  // extra places for list, status and health
    double writeTimeout = 5;   // seconds to write one answer

    ControlServerConfig() = default;
    ControlServerConfig(std::string path, std::uint32_t uid)
        : socketPath(std::move(path)), expectedUID(uid) {}
};

struct ControlServerStats {
    std::int64_t accepted = 0;  // connections accepted
    std::int64_t served = 0;    // parsed requests past the shared bucket
    // Refusals by reason: "peer credentials unavailable", "wrong uid",
    // "too many connections", "max connection age", "idle timeout",
    // "line timeout", "rate limited", "flood closed", "oversize", "oversized",
    // "malformed", "too many in flight", "handler timeout", "write timeout"
    // ("peer gone" is never counted on Linux: sends use MSG_NOSIGNAL).
    std::map<std::string, std::int64_t, std::less<>> refused;

    std::int64_t refusedFor(std::string_view reason) const;
};

// Why start() failed.
class ControlServerError : public std::exception {
  public:
    enum class Kind { pathTooLong, alreadyRunning, notOurs, system };

    static ControlServerError pathTooLong(std::int64_t length);
    static ControlServerError alreadyRunning(std::string socketPath);
    static ControlServerError notOurs(std::string message);
    static ControlServerError system(std::string step, std::int32_t errorNumber);

    Kind kind() const noexcept { return kind_; }
    // pathTooLong: the path's length in bytes.
    std::int64_t length() const noexcept { return length_; }
    // alreadyRunning: the socket path; notOurs: the message; system: the step.
    const std::string& text() const noexcept { return text_; }
    // system: the error number.
    std::int32_t errorNumber() const noexcept { return errorNumber_; }

    // The error's text by the project's convention for errors without a text
    // of their own: the case name and its values, e.g. pathTooLong(104),
    // notOurs("/x is not a directory (a symlink is refused)"), system("bind", 98).
    const std::string& description() const noexcept { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

  private:
    ControlServerError(Kind kind, std::int64_t length, std::string text, std::int32_t errorNumber);
    Kind kind_;
    std::int64_t length_;
    std::string text_;
    std::int32_t errorNumber_;
    std::string description_;
};

class ControlServer {
  public:
    // Identifies the peer of a connected socket; nothing when it cannot.
    using PeerCheck = std::function<std::optional<PeerCredential>(int fd)>;
    // True when the peer of a connected socket is the app.
    using AppPeerCheck = std::function<bool(int fd)>;

    // Stores its arguments; nothing is opened. Runs on an io_context and a
    // thread of its own.
    ControlServer(ControlServerConfig config, std::shared_ptr<ControlHandler> handler,
                  PeerCheck peerCheck = systemPeerCheck, AppPeerCheck appPeerCheck = {},
                  std::shared_ptr<ControlClock> clock = SystemControlClock::shared());
    // Runs on `io`, whose thread the caller drives.
    ControlServer(asio::io_context& io, ControlServerConfig config, std::shared_ptr<ControlHandler> handler,
                  PeerCheck peerCheck = systemPeerCheck, AppPeerCheck appPeerCheck = {},
                  std::shared_ptr<ControlClock> clock = SystemControlClock::shared());
    ~ControlServer();
    ControlServer(const ControlServer&) = delete;
    ControlServer& operator=(const ControlServer&) = delete;

    // Checks the socket's folder (created 0700 when missing; refused when it is
    // a symlink, not the user's own or open to group or others), takes
    // control.lock, clears a stale socket, binds (mode 0600), listens and
    // starts accepting. Throws ControlServerError; a failed start leaves
    // nothing open and no socket file of its own behind.
    void start();

    // Stops accepting; removes the socket file if it is still the one bound
    // here; releases control.lock. Never fails; does nothing when not running.
    void stop() noexcept;

    ControlServerStats stats() const;
    int openConnections() const;
    int requestsInFlight() const;
    const ControlServerConfig& config() const noexcept;

    // The standard peer check: the peer's user and group id (SO_PEERCRED).
    static std::optional<PeerCredential> systemPeerCheck(int fd) noexcept;
    // Seconds to pause after a failed accept: 0.05 when descriptors or memory
    // ran out (EMFILE, ENFILE, ENOBUFS, ENOMEM), else 0.
    static double acceptBackoff(int errorNumber) noexcept;
    // The id to answer a line that failed to parse with: the line's "id" when
    // the line has at most 4096 bytes, is a JSON object and its id is valid.
    static std::optional<std::string> requestIdFromLine(std::string_view line);

    class Core;

  private:
    // Runs `work` on the io_context's thread and waits for it.
    void onServerThread(const std::function<void()>& work);

    std::unique_ptr<asio::io_context> ownIO_;
    asio::io_context& io_;
    std::shared_ptr<Core> core_;
    std::thread thread_;
};

}  // namespace marnow
