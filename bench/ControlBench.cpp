// Cost of the control protocol: parsing and encoding one request, and round
// trips per second over the real socket with a trivial handler, from one
// connection and from sixteen at once.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <variant>

#include "MarnowPlatform/control/ControlServer.hpp"
#include "MarnowPlatform/linux/UnixSocket.hpp"
#include "MarnowPlatform/log/LogSink.hpp"
#include "core/ipc/IPCCodec.hpp"

namespace {

using namespace marnow;

// Measures the control protocol at two levels: the codec alone on text in memory, and whole
// exchanges with a ControlServer over a Unix socket. The codec benchmarks need no server. The
// round-trip benchmark calls benchServer(), whose first call installs a silent log sink and starts
// a server in a temporary folder; it then connects, sends one line at a time and reads until a
// newline comes back. Benchmark threads share that server, while each has its own connection and
// receive buffer.
const std::string kEnableLine =
    R"({"force":true,"id":"ctl-48213","label":"com.example.nightly-backup","v":1,"verb":"enable"})";

void BM_ParseAndEncodeRequest(benchmark::State& state) {
    for (auto _ : state) {
        IPCParseResult parsed = IPCCodec::parse(kEnableLine);
        // std::get throws when the parse gave another alternative, so kEnableLine has to stay a
        // request the codec accepts.
        const IPCRequest& request = std::get<IPCRequest>(parsed);
        std::string encoded = request.encoded();
        benchmark::DoNotOptimize(encoded);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseAndEncodeRequest);

void BM_EncodeResponse(benchmark::State& state) {
    // Built once before the loop, so the iterations time the encoding alone.
    const IPCResponse response = IPCResponse::success(
        "ctl-48213",
        JSONValue::object({{"label", "com.example.nightly-backup"}, {"enabled", true}, {"changed", true}}));
    for (auto _ : state) {
        std::string encoded = response.encoded();
        benchmark::DoNotOptimize(encoded);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EncodeResponse);

// Drops every log line, so the benchmark measures the server, not a sink.
class NullLogSink final : public LogSink {
  public:
    bool enabled(LogLevel) const noexcept override { return false; }
    void write(std::string_view, std::string_view, LogLevel, std::string_view) noexcept override {}
};

// One server for the whole program, with limits that stay out of the way.
class BenchServer {
  public:
    // The sink is installed before the server is created, so the server's start is already silent.
    BenchServer() {
        LogSinks::install(std::make_shared<NullLogSink>());
        // mkdtemp replaces the X's in place, which is why this is a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/marnow-bench-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) {
            throw std::runtime_error("mkdtemp");
        }
        folder_ = pattern;
        ControlServerConfig config(folder_ + "/run/control.sock", ::getuid());
        // Leaves room for the sixteen connections that the larger round-trip run holds open at
        // once.
        config.maxConnections = 64;
        config.bucketCapacity = 1e12;
        config.bucketRefillPerSecond = 1e12;
        config.globalBucketCapacity = 1e12;
        config.globalRefillPerSecond = 1e12;
        // Each client waits for its answer before it sends again, so sixteen threads have at most
        // sixteen requests under way, well below 64.
        config.maxInFlight = 64;
        server_ = std::make_unique<ControlServer>(
            config, makeControlHandler([](IPCRequest request, ControlReply reply) {
                // Replies within the handler call and with the request's own id, so next to no
                // handler work is counted in the round trip.
                reply.send(IPCResponse::success(request.id, JSONValue::object({{"ok", true}})));
            }));
        server_->start();
    }
    ~BenchServer() {
        // The server stops before its folder goes, because the socket lies inside it. The
        // error_code overload reports a failed removal instead of throwing out of the destructor.
        server_->stop();
        std::error_code ec;
        std::filesystem::remove_all(folder_, ec);
    }
    std::string socketPath() const { return server_->config().socketPath; }

  private:
    std::string folder_;
    std::unique_ptr<ControlServer> server_;
};

BenchServer& benchServer() {
    // A function-local static is built once even when sixteen threads arrive together: the others
    // wait until the first has started the server. It is destroyed at program exit.
    static BenchServer server;
    return server;
}

void BM_RoundTrip(benchmark::State& state) {
    const std::string path = benchServer().socketPath();
    const int fd = unixsocket::makeStreamSocket(false);
    sockaddr_un address{};
    socklen_t length = 0;
    unixsocket::makeAddress(path, address, length);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
        state.SkipWithError("connect failed");
        ::close(fd);
        return;
    }
    // The trailing newline ends the request; the read loop below looks for the same sign at the
    // end of the answer.
    const std::string request = R"({"id":"b","v":1,"verb":"status","label":"com.example.job"})"
                                "\n";
    // Lives outside the loop, so bytes received after one answer's newline are kept for the next
    // iteration.
    std::string pending;
    char buffer[4096];
    for (auto _ : state) {
        if (unixsocket::sendNoSignal(fd, request.data(), request.size()) !=
            static_cast<long>(request.size())) {
            state.SkipWithError("send failed");
            break;
        }
        bool answered = false;
        while (!answered) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            // 0 means the server closed the connection and a negative value is an error; either
            // leaves answered false, which ends the benchmark below.
            if (n <= 0) {
                break;
            }
            pending.append(buffer, static_cast<std::size_t>(n));
            // An answer may arrive in several pieces, so the search covers everything gathered so
            // far. With the newline at index 40, 41 bytes are erased.
            if (const auto newline = pending.find('\n'); newline != std::string::npos) {
                pending.erase(0, newline + 1);
                answered = true;
            }
        }
        if (!answered) {
            state.SkipWithError("no answer");
            break;
        }
    }
    ::close(fd);
    state.SetItemsProcessed(state.iterations());
}
// Wall time is used because the client thread mostly sleeps in recv while the server works; its
// CPU time would leave that wait out.
BENCHMARK(BM_RoundTrip)->Threads(1)->Threads(16)->UseRealTime();

}  // namespace
