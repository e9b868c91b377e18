// Test helpers for the control server: a raw socket client and fake
// handlers (fast, held until released, throwing, dropping).
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "MarnowPlatform/control/ControlServer.hpp"
#include "tests/support/TestSupport.hpp"

namespace marnow::test {

// A blocking client on a Unix-domain socket. Reads give up after a real-time
// guard so a broken test fails instead of hanging; the guard is never what a
// test measures.
class RawClient {
  public:
    explicit RawClient(const std::string& path);
    ~RawClient();
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool connected() const noexcept { return fd_ >= 0; }
    int fd() const noexcept { return fd_; }
    void send(std::string_view bytes);
    // The next line without its line feed; nothing at end of file or after the guard.
    std::optional<std::string> readLine(std::chrono::milliseconds guard = std::chrono::seconds(10));
    // True when the server closed the connection (end of file or reset) with
    // nothing more to read.
    bool closedByServer(std::chrono::milliseconds guard = std::chrono::seconds(10));
    // True when a byte (or end of file) can be read within `wait`.
    bool readable(std::chrono::milliseconds wait);

  private:
    int fd_ = -1;
    std::string buffer_;
};

// Advances `clock` by `step` seconds until `done` holds, giving the server's
// threads a moment between steps; false after `maxSteps`.
bool advanceUntil(ManualControlClock& clock, double step, const std::function<bool()>& done,
                  int maxSteps = 200);

// A handler that answers at once with {"verb": <word>, "label": <label or null>}.
std::shared_ptr<ControlHandler> echoHandler();

// A handler that keeps every reply until the test releases it.
class HeldHandler final : public ControlHandler {
  public:
    void handle(IPCRequest request, ControlReply reply) override;
    std::size_t waiting() const;
    // Answers the oldest held request with the echo answer; false when none.
    bool releaseOne();
    void releaseAll();
    // Drops every held reply without answering.
    void dropAll();

  private:
    mutable std::mutex mutex_;
    std::deque<std::pair<IPCRequest, ControlReply>> held_;
};

// The echo answer for a request.
IPCResponse echoResponse(const IPCRequest& request);

// The line the server writes for a failure.
std::string failureLine(std::optional<std::string> id, IPCErrorCode code, const std::string& message);

// A request line for `verb` with id "t" (and label "x" where the verb needs one).
std::string requestLine(IPCVerb verb, const std::string& id = "t");

}  // namespace marnow::test
