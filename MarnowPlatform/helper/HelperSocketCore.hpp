// HelperSocketCore: the listening half the privileged helper's two sockets
// share (the helper's own, RootHelperServer.hpp, and its local authority's,
// AuthorityServer.hpp): one request line and one answer per connection,
// from any local process, within fixed limits.
//
// start(), in order:
//   1. a path longer than 103 bytes: pathTooLong;
//   2. the lock file <socket>.lock (created 0600, a symbolic link refused) is
//      locked exclusively without waiting and held until stop(): a second
//      helper on the same socket gets alreadyRunning and touches nothing;
//   3. something at the path that is not a socket of this process's effective
//      user: notOurs, and it stays; a socket of ours is a leftover of an
//      earlier run (the lock says nobody serves it) and is removed;
//   4. socket, bind, mode 0666 (admission is decided per connection), listen
//      with a backlog of 16; a failure closes and unlinks what was made;
//   5. the accept thread (OS name `acceptThreadName`).
// The accept thread also reads every connection until its request line has
// come, without blocking and without a thread per connection: a connection
// that has not sent its line yet (a silent one) costs one descriptor and no
// place. It polls at most every 200 ms (100 ms while connections are open;
// a place given back or a stop wakes it at once); accept failures for lack
// of descriptors or memory pause it 50 ms. An accepted descriptor is
// close-on-exec and non-blocking. On the accept thread, first: the peer's
// uid from the kernel (SO_PEERCRED; none: closed, "peer unidentified"); then
// the `gate`, when there is one, on that uid alone: a refusal is counted
// under its reason, its reply line (if any) is sent without waiting, and the
// connection is closed. An admitted connection is open: at most
// `maxOpenPerUid` of one uid and `maxOpen` in all. Beyond either bound the
// oldest silent connection (of that uid, or of the uid that holds the most)
// is let go ("silent connection dropped"), one that sent nothing before one
// that sent part of a line, so a user's own silent connections never keep
// its request out; when every open connection of that uid has its request
// already, the new one is closed ("too many connections").
//
// An open connection's line: up to the first line feed, within
// `lineTimeout` of its accept (else closed, "line timeout" and "no request
// line"). A line longer than `maxLineBytes` that arrives with its line feed
// is dropped without a reply; `maxLineBytes` + 1 bytes without one are
// counted "oversized" and answered with `oversizedReply`; a peer that closes
// first is let go; each of these also counts "no request line". Every
// buffer the reading used is zeroed before it is let go (the authority's
// lines carry passwords).
//
// Only a connection with its complete line takes a place. Places are counted
// per uid: at most `maxConnections` handler threads in all and
// `maxConnectionsPerUid` for one uid. A request that finds no place waits
// for one, in the order the lines came, for at most `placeWait` seconds; a
// place given back goes to the first waiting request whose uid may take it;
// a request whose peer hangs up meanwhile is let go; one still waiting at
// the end is answered `busyReply` (if any) and closed ("busy"). With a place,
// a detached thread (OS name `connectionThreadName`) runs the handler with a
// Connection, closes the descriptor after it and gives the place back. One
// user's requests therefore cannot take the places of another's, and no
// number of silent connections takes any.
//
// Connection::readLine hands over that line (once; nothing after). Connection::write
// sends one answer line within `writeTimeout` with MSG_NOSIGNAL (a peer
// that went away is never a SIGPIPE, so "peer gone" is never counted here).
// Connection::peerConnected tells, without waiting, whether the peer still
// holds its end open. Connection::takeToken spends a token of the peer
// uid's own bucket (`bucketCapacity` at once, `bucketRefillPerSecond`), so
// one user's requests do not use up another's.
//
// stop() is idempotent and safe from any thread: it marks the core stopped,
// removes the socket only if it is still the one bound here, and releases the
// lock; the accept thread wakes, closes the listening descriptor and every
// open connection that has no place yet. Time limits and the
// token bucket read the injected ControlClock, so tests drive them without
// waiting. All shared state sits behind one mutex, never held across a
// system call that waits.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "MarnowPlatform/control/ControlClock.hpp"
#include "MarnowPlatform/fs/UniqueFd.hpp"
#include "MarnowPlatform/util/ThreadAnnotations.hpp"
#include "core/ipc/TokenBucket.hpp"

namespace marnow {

// Why a helper socket could not start. describe() is the error's text: the
// case name and its values, pathTooLong(104), notOurs("…"),
// alreadyRunning("/var/run/…sock"), system("bind", 98).
class RootHelperServerError : public std::exception {
  public:
    enum class Kind { pathTooLong, notOurs, alreadyRunning, system };

    static RootHelperServerError pathTooLong(std::int64_t length);
    static RootHelperServerError notOurs(std::string message);
    static RootHelperServerError alreadyRunning(std::string socketPath);
    static RootHelperServerError system(std::string step, std::int32_t errorNumber);

    Kind kind() const noexcept { return kind_; }
    std::int64_t length() const noexcept { return length_; }
    const std::string& text() const noexcept { return text_; }
    std::int32_t errorNumber() const noexcept { return errorNumber_; }
    const std::string& describe() const noexcept { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

    friend bool operator==(const RootHelperServerError& a, const RootHelperServerError& b) noexcept {
        return a.kind_ == b.kind_ && a.length_ == b.length_ && a.text_ == b.text_ &&
               a.errorNumber_ == b.errorNumber_;
    }

  private:
    RootHelperServerError(Kind kind, std::int64_t length, std::string text, std::int32_t errorNumber);
    Kind kind_;
    std::int64_t length_;
    std::string text_;
    std::int32_t errorNumber_;
    std::string description_;
};

// Why the gate turned a peer away: the reason it is counted under, and the
// line written to it before it is closed (empty: closed without a reply).
struct PeerRefusal {
    std::string reason;
    std::string reply;
};

struct HelperSocketLimits {
    std::string socketPath;
    int maxConnections = 8;
    int maxConnectionsPerUid = 8;
    // Decides from the peer's uid alone, before a place is taken; nothing
    // admits the peer. Called on the accept thread: it must not wait.
    std::function<std::optional<PeerRefusal>(std::uint32_t uid)> gate;
    // Connections without their line yet, of one uid and in all.
    int maxOpenPerUid = 64;
    int maxOpen = 256;
    double lineTimeout = 5;
    double writeTimeout = 5;
    // How long a complete request waits for a place, and the line it hears
    // when none came (empty: closed without a reply).
    double placeWait = 4;
    std::string busyReply;
    double bucketCapacity = 30;
    double bucketRefillPerSecond = 10;
    std::size_t maxLineBytes = 16384;
    // Written (with its line feed) to a peer that sent maxLineBytes + 1 bytes
    // without a line feed.
    std::string oversizedReply;
    std::string acceptThreadName = "helper.accept";
    std::string connectionThreadName = "helper.conn";
};

class HelperSocketCore : public std::enable_shared_from_this<HelperSocketCore> {
  public:
    class Connection {
      public:
        int fd() const noexcept { return fd_; }
        // The peer's uid as the kernel recorded it at connect time.
        std::uint32_t peerUid() const noexcept { return uid_; }
        // The request line without its line feed (read before the handler
        // ran); nothing on a second call.
        std::optional<std::string> readLine();
        // Writes `line` and a line feed; the outcome is not reported.
        void write(std::string_view line);
        // Whether the peer still holds its end of the connection open.
        bool peerConnected() const;
        // Spends one token of the peer uid's bucket; false when none is left.
        bool takeToken();
        // Whether the server was stopped (a connection that waits gives up).
        bool serverStopped() const { return core_.stopped(); }
        void countRefusal(std::string_view reason);
        void countServed();

      private:
        friend class HelperSocketCore;
        Connection(HelperSocketCore& core, int fd, std::uint32_t uid, std::string line)
            : core_(core), fd_(fd), uid_(uid), line_(std::move(line)) {}
        Connection(const Connection&) = delete;
        Connection& operator=(const Connection&) = delete;
        ~Connection();
        HelperSocketCore& core_;
        int fd_;
        std::uint32_t uid_;
        std::optional<std::string> line_;
    };
    using Handler = std::function<void(Connection&)>;

    HelperSocketCore(HelperSocketLimits limits, Handler handler, std::shared_ptr<ControlClock> clock);
    ~HelperSocketCore();

    const HelperSocketLimits& limits() const noexcept { return limits_; }

    // Throws RootHelperServerError; a failed start leaves nothing behind.
    void start() EXCLUDES(mutex_);
    // True when this call stopped a running core.
    bool stop() noexcept EXCLUDES(mutex_);
    bool stopped() const EXCLUDES(mutex_);

    std::map<std::string, std::int64_t, std::less<>> refusals() const EXCLUDES(mutex_);
    std::int64_t served() const EXCLUDES(mutex_);
    // Handler threads alive now (places taken).
    int connections() const EXCLUDES(mutex_);
    // Connections open without a place: still sending their line, or
    // waiting for a place; and the latter alone.
    int openConnections() const EXCLUDES(mutex_);
    int waitingRequests() const EXCLUDES(mutex_);

  private:
    struct Open;
    class Reader;

    // Each closes the descriptor it was given when it ends.
    void acceptLoop(UniqueFd listening) EXCLUDES(mutex_);
    void serve(UniqueFd connection, std::uint32_t uid, std::string line) EXCLUDES(mutex_);
    // Wakes the accept thread (a place was given back, or a stop).
    void wake() const noexcept;
    // Whether a connection of `uid` may take a place now; takes it if so.
    bool takePlace(std::uint32_t uid) EXCLUDES(mutex_);
    void releasePlace(std::uint32_t uid) EXCLUDES(mutex_);
    void count(std::string_view reason) EXCLUDES(mutex_);

    const HelperSocketLimits limits_;
    const Handler handler_;
    const std::shared_ptr<ControlClock> clock_;

    mutable Mutex mutex_;
    bool stopped_ GUARDED_BY(mutex_) = false;
    // Started and not stopped yet (the accept thread owns the listening
    // descriptor and closes it).
    bool listening_ GUARDED_BY(mutex_) = false;
    UniqueFd lockFd_ GUARDED_BY(mutex_);
    std::optional<std::pair<dev_t, ino_t>> bound_ GUARDED_BY(mutex_);
    // An eventfd for wake(); -1 when none could be made (the accept thread's
    // polls then notice within their period).
    const UniqueFd wakeFd_;
    int connections_ GUARDED_BY(mutex_) = 0;
    int open_ GUARDED_BY(mutex_) = 0;
    int waiting_ GUARDED_BY(mutex_) = 0;
    std::map<std::uint32_t, int> connectionsByUid_ GUARDED_BY(mutex_);
    std::map<std::uint32_t, TokenBucket> buckets_ GUARDED_BY(mutex_);
    std::map<std::string, std::int64_t, std::less<>> refused_ GUARDED_BY(mutex_);
    std::int64_t served_ GUARDED_BY(mutex_) = 0;
};

}  // namespace marnow
