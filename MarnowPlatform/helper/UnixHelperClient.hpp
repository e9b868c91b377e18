// UnixHelperClient: the clients' end of the helper protocol. One exchange is
// one fresh connection to the helper's Unix socket: connect, write one
// request line, read one response line, close.
//
// Bounds: the connect waits at most the time-out (a helper whose listen
// queue is full cannot hold a client); from the connection on, writing and
// reading share one deadline of the time-out, and a late answer is noticed
// within about 100 ms of it. A response line may hold at most
// maxResponseBytes bytes, newline not counted.
//
// Results: a response (also one carrying the helper's error), or a
// HelperTransportError: unreachable with why no answer came ("socket path is
// longer than 103 bytes", the system's text for a failed connect, with the
// listener noSocket for ENOENT and notListening for ECONNREFUSED, "could not
// send the request: …", "poll(): …", "read(): …", "the helper closed the
// connection without answering"); timedOut when the time-out ran out first
// ("no answer within 5 s", also for a connect the helper's full queue kept
// waiting, "could not send the request in time"); or protocolViolation for
// an answer that is not a response line ("response too large", or the
// decoder's message). A helper
// that answers and closes before reading the whole request still gives its
// answer. The client never retries.
//
// Writes use MSG_NOSIGNAL, so a helper that went away gives EPIPE, never
// SIGPIPE. Holds no state between calls; safe to use from any number of
// threads at once (each exchange has its own socket).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include "MarnowPlatform/helper/RootHelperClient.hpp"

namespace marnow {

class UnixHelperClient final : public RootHelperClient {
  public:
    static constexpr std::size_t maxResponseBytes = 1048576;

    // The steady clock the deadline is measured with; tests pass their own.
    using SteadyNow = std::function<std::chrono::steady_clock::time_point()>;

    UnixHelperClient(std::string socketPath, double timeout)
        : socketPath_(std::move(socketPath)), timeout_(timeout) {}

    const std::string& socketPath() const noexcept { return socketPath_; }
    double timeout() const noexcept { return timeout_; }

    // exchange() with this client's socket path and time-out (blocking).
    HelperExchangeResult send(const HelperRequest& request) override;

    // One blocking exchange; `timeout` in seconds (a negative or non-finite
    // value counts as zero).
    static HelperExchangeResult exchange(const HelperRequest& request, const std::string& socketPath,
                                         double timeout);
    static HelperExchangeResult exchange(const HelperRequest& request, const std::string& socketPath,
                                         double timeout, const SteadyNow& now);

  private:
    std::string socketPath_;
    double timeout_;
};

}  // namespace marnow
