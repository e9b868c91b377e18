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
// The accept thread polls every 200 ms; accept failures for lack of
// descriptors or memory pause it 50 ms. An accepted descriptor is
// close-on-exec and non-blocking; when `maxConnections` connection threads
// are alive it is closed at once ("too many connections"), otherwise a
// detached thread (OS name `connectionThreadName`) runs the handler with a
// Connection and closes the descriptor after it.
//
// Connection::readLine reads up to the first line feed within `lineTimeout`
// (100 ms polls; a stop ends it as a time-out, counted "line timeout"). A
// line longer than `maxLineBytes` that arrives with its line feed is dropped
// without a reply; `maxLineBytes` + 1 bytes without one are counted
// "oversized" and answered with `oversizedReply`. Every buffer the read used
// is zeroed before it returns (the authority's lines carry passwords).
// Connection::write sends one answer line within `writeTimeout` with
// MSG_NOSIGNAL (a peer that went away is never a SIGPIPE, so "peer gone" is
// never counted here).
//
// stop() is idempotent and safe from any thread: it marks the core stopped,
// removes the socket only if it is still the one bound here, and releases the
// lock; the accept thread closes the listening descriptor within one poll,
// and reading connections give up at their next poll. Time limits and the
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

struct HelperSocketLimits {
    std::string socketPath;
    int maxConnections = 8;
    double lineTimeout = 5;
    double writeTimeout = 5;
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
        // One line without its line feed; nothing when none came in time.
        std::optional<std::string> readLine();
        // Writes `line` and a line feed; the outcome is not reported.
        void write(std::string_view line);
        // Spends one token of the shared bucket; false when none is left.
        bool takeToken();
        void countRefusal(std::string_view reason);
        void countServed();

      private:
        friend class HelperSocketCore;
        Connection(HelperSocketCore& core, int fd) : core_(core), fd_(fd) {}
        HelperSocketCore& core_;
        int fd_;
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
    int connections() const EXCLUDES(mutex_);

  private:
    // Each closes the descriptor it was given when it ends.
    void acceptLoop(UniqueFd listening) EXCLUDES(mutex_);
    void serve(UniqueFd connection) EXCLUDES(mutex_);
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
    int connections_ GUARDED_BY(mutex_) = 0;
    TokenBucket bucket_ GUARDED_BY(mutex_);
    std::map<std::string, std::int64_t, std::less<>> refused_ GUARDED_BY(mutex_);
    std::int64_t served_ GUARDED_BY(mutex_) = 0;
};

}  // namespace marnow
