// Test helpers of the control tool: an environment that captures what the
// tool writes, a fake daemon (the real control server with a scripted
// handler), and a raw socket server that answers with exactly the bytes a
// test gives (for answers no daemon would write).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "MarnowPlatform/control/ControlServer.hpp"
#include "cli/CtlEnvironment.hpp"
#include "tests/support/TestSupport.hpp"

namespace marnow::test {

// What a CapturedEnvironment's operations saw.
struct Captured {
    std::string out;
    std::string err;
    int outWrites = 0;
    int errWrites = 0;
    std::vector<double> sleeps;
};

// A substitute environment: home `home`, a clock fixed at `now` (UTC), output
// captured into `captured`, no terminal, no input, sleeps recorded.
CtlEnvironment capturedEnvironment(std::shared_ptr<Captured> captured, std::string home,
                                   std::int64_t now = 1'700'000'000);

// The real control server on <supportDir>/run/control.sock, answering every
// request with `answer` and recording the requests.
class FakeDaemon {
  public:
    using Answer = std::function<IPCResponse(const IPCRequest&)>;
    FakeDaemon(const std::string& supportDir, Answer answer);
    ~FakeDaemon();

    std::vector<IPCRequest> requests() const;

  private:
    struct State;
    std::shared_ptr<State> state_;
    std::unique_ptr<ControlServer> server_;
};

// A listening Unix socket; each accepted connection is handed to `serve`
// with its descriptor, on the server's thread, one after the other.
class RawServer {
  public:
    RawServer(const std::string& path, std::function<void(int fd)> serve);
    ~RawServer();
    // Reads one line (without its line feed) from a connection; empty at end.
    static std::string readLine(int fd);
    static void writeAll(int fd, const std::string& bytes);

  private:
    std::string path_;
    int listener_ = -1;
    int wake_[2] = {-1, -1};
    std::thread thread_;
};

}  // namespace marnow::test
