#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "MarnowPlatform/helper/PeerVerifier.hpp"
#include "MarnowPlatform/linux/PeerToken.hpp"
#include "tests/platform/control/ControlServerFixture.hpp"

namespace marnow::test {
namespace {

using namespace std::chrono_literals;

class ControlServerConnection : public ControlServerFixture {};

std::string okLine(IPCVerb verb, const std::string& id = "t") {
    IPCRequest request;
    request.id = id;
    request.verb = verb;
    if (ipcVerbNeedsLabel(verb)) {
        request.label.emplace(1, 'x');
    }
    return echoResponse(request).encoded();
}

// --- admission ------------------------------------------------------------

TEST_F(ControlServerConnection, PeersThatAreNotTheUserAreRefused) {
    struct Case {
        const char* name;
        ControlServer::PeerCheck check;
        std::string message;
        std::string reason;
        std::string logLine;
    };
    const Case cases[] = {
        {"credentials unreadable", [](int) { return std::optional<PeerCredential>(); },
         "peer credentials unavailable", "peer credentials unavailable",
         "control.refused reason=\"peer credentials unavailable\""},
        {"another uid",
         [](int) {
             return std::optional<PeerCredential>(PeerCredential{4242, 4242});
         },
         "wrong uid", "wrong uid", "control.refused peerUid=4242 reason=\"wrong uid\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        removeTree(dir.file("run"));
        ControlServer& server = startServer(config(), echoHandler(), c.check);
        RawClient client(socketPath);
        EXPECT_EQ(client.readLine(), failureLine(std::nullopt, IPCErrorCode::forbidden, c.message));
        EXPECT_TRUE(client.closedByServer());
        EXPECT_EQ(server.stats().refusedFor(c.reason), 1);
        EXPECT_EQ(countLines(c.logLine), 1);
        server.stop();
    }
}

// The real mechanism: the server runs as another user and the kernel's
// record of the connecting root process refuses it.
TEST_F(ControlServerConnection, ARootClientOfAServerOfAnotherUserIsRefused) {
    if (!runningAsRoot()) {
        GTEST_SKIP() << "needs root to run the server as another user";
    }
    ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0);
    const std::string run = dir.file("run");
    ASSERT_EQ(::mkdir(run.c_str(), 0700), 0);
    ASSERT_EQ(::chown(run.c_str(), kNobodyUid, kNobodyGid), 0);
    int done[2];
    ASSERT_EQ(::pipe2(done, O_CLOEXEC), 0);

    // Forked from the test's own thread, so the child starts its server's
    // threads in a process that had only one.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(done[1]);
        if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobodyGid, kNobodyGid, kNobodyGid) != 0 ||
            ::setresuid(kNobodyUid, kNobodyUid, kNobodyUid) != 0) {
            ::_exit(98);
        }
        int code = 0;
        try {
            ControlServer server(ControlServerConfig(socketPath, kNobodyUid), echoHandler());
            server.start();
            char byte = 0;
            [[maybe_unused]] const auto n = ::read(done[0], &byte, 1);
            server.stop();
        } catch (...) {
            code = 99;
        }
        ::_exit(code);
    }
    ::close(done[0]);
    // The path appears at bind(), a moment before listen(): wait for a
    // connection the server takes, not for the file.
    std::unique_ptr<RawClient> client;
    const bool listening = eventually([&] {
        client = std::make_unique<RawClient>(socketPath);
        return client->connected();
    });
    std::optional<std::string> answer;
    bool closed = false;
    if (listening) {
        answer = client->readLine();
        closed = client->closedByServer();
    }
    client.reset();
    ::close(done[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(listening);
    EXPECT_EQ(answer, failureLine(std::nullopt, IPCErrorCode::forbidden, "wrong uid"));
    EXPECT_TRUE(closed);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_FALSE(exists(socketPath));
}

TEST_F(ControlServerConnection, ConnectionLimitWithTheAppsReserve) {
    struct Case {
        bool app;
        int admitted;
        int appChecks;  // only connections beyond the ordinary 16 ask who the peer is
    };
    for (const Case c : {Case{false, 16, 1}, Case{true, 18, 3}}) {
        SCOPED_TRACE(c.app ? "app" : "other peer");
        removeTree(dir.file("run"));
        auto checks = std::make_shared<std::atomic<int>>(0);
        const ControlServer::AppPeerCheck appCheck = [checks, app = c.app](int) {
            ++*checks;
            return app;
        };
        ControlServer& server =
            startServer(config(), echoHandler(), ControlServer::systemPeerCheck, appCheck);
        std::vector<std::unique_ptr<RawClient>> clients;
        for (int i = 0; i < c.admitted; ++i) {
            clients.push_back(std::make_unique<RawClient>(socketPath));
        }
        ASSERT_TRUE(eventually([&] { return server.openConnections() == c.admitted; }));
        RawClient refused(socketPath);
        EXPECT_EQ(refused.readLine(), failureLine(std::nullopt, IPCErrorCode::busy, "too many connections"));
        EXPECT_TRUE(refused.closedByServer());
        EXPECT_EQ(checks->load(), c.appChecks);
        EXPECT_EQ(countLines("control.refused limit=" + std::to_string(c.admitted) +
                             " reason=\"too many connections\""),
                  1);
        // The admitted ones are still served.
        clients.back()->send(requestLine(IPCVerb::list));
        EXPECT_EQ(clients.back()->readLine(), okLine(IPCVerb::list));
        clients.clear();
        ASSERT_TRUE(eventually([&] { return server.openConnections() == 0; }));
        server.stop();
    }
}

// A volume that stops answering under the peer's program: while held, every
// stat of the program waits (as one on a dead network mount does).
struct HungProgramVolume {
    std::mutex mutex;
    std::condition_variable changed;
    bool held = true;
    std::atomic<int> waiting{0};
    std::atomic<int> calls{0};

    PeerToken::FileStat stat() {
        return [this](const std::string& path, struct stat& out) {
            ++calls;
            {
                std::unique_lock lock(mutex);
                ++waiting;
                changed.wait(lock, [&] { return !held; });
            }
            --waiting;  // the last touch of this object
            return PeerToken::systemStat(path, out);
        };
    }
    void release() {
        {
            const std::lock_guard lock(mutex);
            held = false;
        }
        changed.notify_all();
    }
    ~HungProgramVolume() {
        release();
        eventually([&] { return waiting == 0; });
    }
};

// The app check reads the peer's program. Connections beyond the limit from
// a program whose volume stopped answering: the first one's check hangs on
// a thread of its own, and the connection is refused at the check's time-out
// while the server goes on accepting and answering; every later one of that
// program is refused at once without a check, so however many come, one
// thread waits on the volume. When the volume answers again, the program is
// checked again.
TEST_F(ControlServerConnection, AnAppCheckThatHangsHoldsOneThreadAndNeverTheSocket) {
    HungProgramVolume volume;
    ControlServerConfig cfg = config();
    cfg.maxConnections = 2;
    ControlServer& server =
        startServer(cfg, echoHandler(), ControlServer::systemPeerCheck,
                    SecurityPeerVerifier::signedAppPeerCheck(dir.file("Marnow.app"), volume.stat()));
    std::vector<std::unique_ptr<RawClient>> admitted;
    for (int i = 0; i < 2; ++i) {
        admitted.push_back(std::make_unique<RawClient>(socketPath));
    }
    ASSERT_TRUE(eventually([&] { return server.openConnections() == 2; }));

    RawClient first(socketPath);
    ASSERT_TRUE(eventually([&] { return volume.waiting == 1; }));
    // The server answers while the check waits.
    admitted.back()->send(requestLine(IPCVerb::list));
    EXPECT_EQ(admitted.back()->readLine(), okLine(IPCVerb::list));
    EXPECT_FALSE(first.readable(50ms));

    const std::string refusal =
        failureLine(std::nullopt, IPCErrorCode::busy,
                    "too many connections; the peer's program could not be identified in 2.0 s");
    clock->advance(2.01);
    EXPECT_EQ(first.readLine(), refusal);
    EXPECT_TRUE(first.closedByServer());
    for (int i = 0; i < 40; ++i) {
        RawClient more(socketPath);
        EXPECT_EQ(more.readLine(), refusal);
    }
    EXPECT_EQ(volume.calls, 1) << "one check waits on the volume, whatever the number of connections";
    EXPECT_EQ(server.stats().refusedFor("peer check timeout"), 41);
    EXPECT_EQ(countLines("control.refused limit=2 reason=\"peer check timeout\" seconds=2.0"), 41);

    // A place given back is taken by the next connection, which is served.
    admitted.pop_back();
    ASSERT_TRUE(eventually([&] { return server.openConnections() == 1; }));
    RawClient next(socketPath);
    next.send(requestLine(IPCVerb::status));
    EXPECT_EQ(next.readLine(), okLine(IPCVerb::status));

    // The volume answers: the check returns, and the next connection beyond
    // the limit is checked again (this test's program is not the app).
    volume.release();
    EXPECT_TRUE(eventually([&] {
        RawClient after(socketPath);
        return after.readLine() == failureLine(std::nullopt, IPCErrorCode::busy, "too many connections");
    }));
}

// An app check still waiting when its server goes posts nothing to the
// io_context the server ran on.
TEST_F(ControlServerConnection, AnAppCheckThatReturnsAfterItsServerPostsNothing) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> begun{0};
    std::atomic<int> returned{0};
    asio::io_context io;
    ControlServerConfig cfg = config();
    cfg.maxConnections = 0;
    auto server = std::make_unique<ControlServer>(
        io, cfg, echoHandler(), ControlServer::systemPeerCheck,
        [&, released](int) {
            ++begun;
            released.wait();
            ++returned;
            return true;
        },
        clock);
    server->start();
    RawClient client(socketPath);
    ASSERT_TRUE(eventually([&] {
        io.poll();
        return begun == 1;
    }));
    server.reset();
    io.restart();
    io.poll();
    release.set_value();
    ASSERT_TRUE(eventually([&] { return returned == 1; }));
    std::size_t handled = 0;
    for (int i = 0; i < 50; ++i) {
        io.restart();
        handled += io.poll();
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(handled, 0u) << "the late answer posted to the io_context";
}

// --- lines and their limits ---------------------------------------------------

TEST_F(ControlServerConnection, ServesRequestsInTurnAndLogsThem) {
    startServer(config());
    RawClient client(socketPath);
    // Two requests in one write, the second cut in two.
    client.send(requestLine(IPCVerb::enable, "a") + R"({"id":"b","v":1,)");
    EXPECT_EQ(client.readLine(), okLine(IPCVerb::enable, "a"));
    client.send(R"("verb":"health"})"
                "\n");
    EXPECT_EQ(client.readLine(), okLine(IPCVerb::health, "b"));
    EXPECT_EQ(countLines("control.request id=a label=x ms=0 ok=true verb=enable"), 1);
    EXPECT_EQ(countLines("control.request id=b ms=0 ok=true verb=health"), 1);
    const auto entries = sink->entries();
    for (const auto& entry : entries) {
        if (entry.message.find("verb=enable") != std::string::npos) {
            EXPECT_EQ(entry.level, LogLevel::Info);
        }
        if (entry.message.find("verb=health") != std::string::npos) {
            EXPECT_EQ(entry.level, LogLevel::Debug);
        }
    }
}

TEST_F(ControlServerConnection, MalformedLinesAreAnsweredAndTheConnectionStaysUsable) {
    ControlServer& server = startServer(config());
    RawClient client(socketPath);
    struct Case {
        std::string line;
        std::string answer;
    };
    const Case cases[] = {
        {"garbage", failureLine(std::nullopt, IPCErrorCode::badRequest, "request is not a JSON object")},
        {"", failureLine(std::nullopt, IPCErrorCode::badRequest, "empty request")},
        {R"({"id":"abc","v":1,"verb":"nope"})",
         failureLine("abc", IPCErrorCode::badRequest, "verb is missing or unknown")},
        {R"({"id":"a b","v":1,"verb":"list"})",
         failureLine(std::nullopt, IPCErrorCode::badRequest,
                     "id must be 1-64 chars of letters, digits, '.', '_' or '-'")},
        {R"({"id":"q","v":1,"verb":"list","extra":true})",
         failureLine("q", IPCErrorCode::badRequest, "unknown field 'extra'")},
    };
    for (const auto& c : cases) {
        client.send(c.line + "\n");
        EXPECT_EQ(client.readLine(), c.answer) << c.line;
    }
    client.send(requestLine(IPCVerb::list));
    EXPECT_EQ(client.readLine(), okLine(IPCVerb::list));
    EXPECT_EQ(server.stats().refusedFor("malformed"), 5);
    EXPECT_EQ(server.stats().served, 1);
    EXPECT_EQ(countLines("control.refused detail=\"verb is missing or unknown\" reason=malformed"), 1);
}

TEST_F(ControlServerConnection, OversizedInputIsRefusedAndClosed) {
    struct Case {
        const char* name;
        std::string bytes;
        std::string answer;
        std::string reason;
    };
    const std::string request = R"({"id":"big","v":1,"verb":"list"})";
    const Case cases[] = {
        {"4097 bytes without a line feed", std::string(4097, ' '),
         failureLine(std::nullopt, IPCErrorCode::tooLarge, "request exceeds 4096 bytes without a newline"),
         "oversize"},
        // The line feed arrives in the third read, when 4096 bytes are pending;
        // a line that long is not searched for its id.
        {"a 5000-byte line", std::string(5000 - request.size(), ' ') + request + "\n",
         failureLine(std::nullopt, IPCErrorCode::tooLarge, "request is 5000 bytes; the limit is 4096"),
         "oversized"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        removeTree(dir.file("run"));
        ControlServer& server = startServer(config());
        RawClient client(socketPath);
        client.send(c.bytes);
        EXPECT_EQ(client.readLine(), c.answer);
        EXPECT_TRUE(client.closedByServer());
        EXPECT_EQ(server.stats().refusedFor(c.reason), 1);
        server.stop();
    }
    EXPECT_EQ(countLines("control.refused bytes=4097 reason=oversize"), 1);
    EXPECT_EQ(
        countLines("control.refused detail=\"request is 5000 bytes; the limit is 4096\" reason=oversized"),
        1);
}

TEST_F(ControlServerConnection, AFloodIsRateLimitedThenClosed) {
    ControlServer& server = startServer(config());
    RawClient client(socketPath);
    std::string burst;
    for (int i = 0; i < 70; ++i) {
        burst += requestLine(IPCVerb::list, "r" + std::to_string(i));
    }
    client.send(burst);  // arrives in two reads at one instant of the frozen clock
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(client.readLine(), okLine(IPCVerb::list, "r" + std::to_string(i)));
    }
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(client.readLine(),
                  failureLine(std::nullopt, IPCErrorCode::rateLimited, "too many requests; slow down"));
    }
    EXPECT_TRUE(client.closedByServer());
    const ControlServerStats stats = server.stats();
    EXPECT_EQ(stats.served, 20);
    EXPECT_EQ(stats.refusedFor("rate limited"), 50);
    EXPECT_EQ(stats.refusedFor("flood closed"), 1);
    EXPECT_EQ(countLines("control.refused reason=\"rate limited\""), 1);
    EXPECT_EQ(countLines("control.closed reason=flood refused=50"), 1);
}

TEST_F(ControlServerConnection, TheConnectionBucketRefillsAndAServedRequestEndsAStreak) {
    ControlServerConfig cfg = config();
    cfg.bucketCapacity = 2;
    cfg.bucketRefillPerSecond = 1;
    cfg.floodCloseAfter = 3;
    ControlServer& server = startServer(cfg);
    RawClient client(socketPath);
    const std::string limited =
        failureLine(std::nullopt, IPCErrorCode::rateLimited, "too many requests; slow down");
    client.send(requestLine(IPCVerb::list) + requestLine(IPCVerb::list) + requestLine(IPCVerb::list) +
                requestLine(IPCVerb::list));
    EXPECT_EQ(client.readLine(), okLine(IPCVerb::list));
    EXPECT_EQ(client.readLine(), okLine(IPCVerb::list));
    EXPECT_EQ(client.readLine(), limited);
    EXPECT_EQ(client.readLine(), limited);
    // One second later one token is back; serving it ends the streak, so two
    // more refusals do not reach the flood limit of three.
    clock->advance(1.0);
    client.send(requestLine(IPCVerb::list) + requestLine(IPCVerb::list) + requestLine(IPCVerb::list));
    EXPECT_EQ(client.readLine(), okLine(IPCVerb::list));
    EXPECT_EQ(client.readLine(), limited);
    EXPECT_EQ(client.readLine(), limited);
    EXPECT_FALSE(client.readable(50ms));
    EXPECT_EQ(server.stats().refusedFor("flood closed"), 0);
    EXPECT_EQ(countLines("control.refused reason=\"rate limited\""), 2);
}

TEST_F(ControlServerConnection, TheSharedBucketKeepsAReserveForReadOnlyVerbs) {
    ControlServerConfig cfg = config();
    cfg.globalBucketCapacity = 2;
    cfg.globalRefillPerSecond = 0;
    cfg.reservedBucketCapacity = 1;
    cfg.reservedRefillPerSecond = 0;
    ControlServer& server = startServer(cfg);
    RawClient first(socketPath);
    RawClient second(socketPath);
    first.send(requestLine(IPCVerb::enable));
    EXPECT_EQ(first.readLine(), okLine(IPCVerb::enable));
    second.send(requestLine(IPCVerb::stop));
    EXPECT_EQ(second.readLine(), okLine(IPCVerb::stop));
    const std::string busy = "the daemon is busy with other clients; slow down";
    first.send(requestLine(IPCVerb::enable, "e"));
    EXPECT_EQ(first.readLine(), failureLine("e", IPCErrorCode::rateLimited, busy));
    second.send(requestLine(IPCVerb::health, "h"));
    EXPECT_EQ(second.readLine(), okLine(IPCVerb::health, "h"));
    first.send(requestLine(IPCVerb::status, "s"));
    EXPECT_EQ(first.readLine(), failureLine("s", IPCErrorCode::rateLimited, busy));
    // The connection stays open after such a refusal.
    EXPECT_FALSE(first.readable(50ms));
    EXPECT_EQ(server.stats().served, 3);
    EXPECT_EQ(server.stats().refusedFor("rate limited"), 2);
    EXPECT_EQ(countLines("control.refused reason=\"shared budget spent\" verb=enable"), 1);
}

// --- time limits (on the manual clock) ----------------------------------------

TEST_F(ControlServerConnection, TimeLimitsOfAConnection) {
    struct Case {
        const char* name;
        double maxAge;
        double step;  // clock steps that pass the limit at stake and no other
        std::string firstBytes;
        std::optional<std::string> answer;
        std::string reason;
        std::string logLine;
    };
    const Case cases[] = {
        {"unfinished line", 300, 6, R"({"v":1,"id":)",
         failureLine(std::nullopt, IPCErrorCode::timeout, "request line not completed in 5.0 s"),
         "line timeout", "control.refused reason=\"line timeout\""},
        {"idle", 300, 31, "", std::nullopt, "idle timeout", "control.closed reason=\"idle timeout\""},
        {"too old", 10, 11, requestLine(IPCVerb::list),
         failureLine(std::nullopt, IPCErrorCode::timeout, "connection exceeded maximum age"),
         "max connection age", "control.closed reason=\"max connection age\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        removeTree(dir.file("run"));
        ControlServerConfig cfg = config();
        cfg.maxConnectionAge = c.maxAge;
        ControlServer& server = startServer(cfg);
        RawClient client(socketPath);
        ASSERT_TRUE(eventually([&] { return server.openConnections() == 1; }));
        if (!c.firstBytes.empty()) {
            client.send(c.firstBytes);
            if (c.firstBytes.back() == '\n') {
                EXPECT_EQ(client.readLine(), okLine(IPCVerb::list));
            }
        }
        ASSERT_TRUE(advanceUntil(
            *clock, c.step, [&] { return client.readable(0ms); }, 5));
        if (c.answer) {
            EXPECT_EQ(client.readLine(), *c.answer);
        }
        EXPECT_TRUE(client.closedByServer());
        EXPECT_EQ(server.stats().refusedFor(c.reason), 1);
        EXPECT_EQ(countLines(c.logLine), 1);
        server.stop();
    }
}

TEST_F(ControlServerConnection, TheInFlightCapKeepsAReserveForReadOnlyVerbs) {
    ControlServerConfig cfg = config();
    cfg.maxInFlight = 2;
    cfg.reservedInFlight = 1;
    auto handler = std::make_shared<HeldHandler>();
    ControlServer& server = startServer(cfg, handler);
    std::vector<std::unique_ptr<RawClient>> clients;
    auto ask = [&](IPCVerb verb, const std::string& id) -> RawClient& {
        clients.push_back(std::make_unique<RawClient>(socketPath));
        clients.back()->send(requestLine(verb, id));
        return *clients.back();
    };
    ask(IPCVerb::enable, "e1");
    ask(IPCVerb::kickstart, "k1");
    ASSERT_TRUE(eventually([&] { return handler->waiting() == 2; }));
    const std::string busy = "the daemon is already handling 2 requests";
    EXPECT_EQ(ask(IPCVerb::enable, "e2").readLine(), failureLine("e2", IPCErrorCode::busy, busy));
    ask(IPCVerb::list, "l1");
    ASSERT_TRUE(eventually([&] { return handler->waiting() == 3; }));
    EXPECT_EQ(server.requestsInFlight(), 3);
    EXPECT_EQ(ask(IPCVerb::health, "h1").readLine(), failureLine("h1", IPCErrorCode::busy, busy));
    EXPECT_EQ(countLines("control.refused limit=2 reason=\"too many in flight\""), 2);

    handler->releaseAll();
    EXPECT_EQ(clients[0]->readLine(), okLine(IPCVerb::enable, "e1"));
    EXPECT_EQ(clients[1]->readLine(), okLine(IPCVerb::kickstart, "k1"));
    EXPECT_EQ(clients[3]->readLine(), okLine(IPCVerb::list, "l1"));
    EXPECT_EQ(server.requestsInFlight(), 0);
    // Busy refusals went through the handler stage and count as served.
    EXPECT_EQ(server.stats().served, 5);
}

// A request whose handler does not answer in time gives its in-flight place
// back with the time-out: requests that never end cannot, one by one, leave
// every later one refused as busy.
TEST_F(ControlServerConnection, ASlowHandlerTimesOutAndGivesItsPlaceBackAtOnce) {
    ControlServerConfig cfg = config();
    cfg.maxInFlight = 2;
    cfg.reservedInFlight = 0;
    auto handler = std::make_shared<HeldHandler>();
    ControlServer& server = startServer(cfg, handler);
    RawClient first(socketPath);
    RawClient second(socketPath);
    first.send(requestLine(IPCVerb::enable, "slow"));
    second.send(requestLine(IPCVerb::enable, "slower"));
    ASSERT_TRUE(eventually([&] { return handler->waiting() == 2; }));
    clock->advance(10.5);
    EXPECT_EQ(first.readLine(),
              failureLine("slow", IPCErrorCode::timeout,
                          "the daemon did not answer in 10.0 s; the request may still complete"));
    EXPECT_EQ(second.readLine(),
              failureLine("slower", IPCErrorCode::timeout,
                          "the daemon did not answer in 10.0 s; the request may still complete"));
    EXPECT_EQ(server.requestsInFlight(), 0);
    EXPECT_EQ(countLines("control.handler.timeout id=slow verb=enable"), 1);
    EXPECT_EQ(countLines("control.request error=timeout id=slow label=x ms=10500 ok=false verb=enable"), 1);

    // Both are still at work, and yet the next request is taken.
    first.send(requestLine(IPCVerb::status, "next"));
    ASSERT_TRUE(eventually([&] { return handler->waiting() == 3; }));
    EXPECT_EQ(server.requestsInFlight(), 1);

    // The late answers are dropped and give nothing back twice; the
    // connection goes on with its answer.
    handler->releaseOne();
    handler->releaseOne();
    EXPECT_EQ(server.requestsInFlight(), 1);
    handler->releaseOne();
    EXPECT_EQ(first.readLine(), okLine(IPCVerb::status, "next"));
    EXPECT_EQ(server.requestsInFlight(), 0);
    EXPECT_EQ(server.stats().refusedFor("handler timeout"), 2);
    EXPECT_EQ(server.stats().refusedFor("too many in flight"), 0);
}

TEST_F(ControlServerConnection, HandlerFailuresAreAnsweredAndFreeTheirPlace) {
    const std::string internal = failureLine("s", IPCErrorCode::internal, "internal error");
    struct Case {
        const char* name;
        std::function<void(IPCRequest, ControlReply)> handle;
        std::string answer;
        std::string logLine;  // the one control.handler.failed line, if any
    };
    const Case cases[] = {
        {"throws", [](IPCRequest, ControlReply) { throw std::runtime_error("disk on fire"); }, internal,
         "control.handler.failed error=\"disk on fire\" verb=stop"},
        {"drops the reply", [](IPCRequest, ControlReply) {}, internal,
         "control.handler.failed error=\"the request was dropped without an answer\" verb=stop"},
        {"throws a coded refusal",
         [](IPCRequest, ControlReply) { throw IPCError(IPCErrorCode::invalidState, "job is held"); },
         failureLine("s", IPCErrorCode::invalidState, "job is held"), ""},
        {"answers then throws",
         [](IPCRequest request, ControlReply reply) {
             reply.send(echoResponse(request));
             throw std::runtime_error("late");
         },
         okLine(IPCVerb::stop, "s"), ""},
        {"answers twice",
         [](IPCRequest request, ControlReply reply) {
             reply.send(echoResponse(request));
             reply.send(IPCResponse::failure(request.id, IPCError(IPCErrorCode::busy, "second")));
         },
         okLine(IPCVerb::stop, "s"), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        removeTree(dir.file("run"));
        sink->clear();
        ControlServer& server = startServer(config(), makeControlHandler(c.handle));
        RawClient client(socketPath);
        client.send(requestLine(IPCVerb::stop, "s"));
        EXPECT_EQ(client.readLine(), c.answer);
        EXPECT_EQ(server.requestsInFlight(), 0);
        int failures = 0;
        for (const auto& line : controlLines()) {
            failures += line.rfind("control.handler.failed", 0) == 0 ? 1 : 0;
        }
        EXPECT_EQ(failures, c.logLine.empty() ? 0 : 1);
        if (!c.logLine.empty()) {
            EXPECT_EQ(countLines(c.logLine), 1);
        }
        server.stop();
    }
}

TEST_F(ControlServerConnection, AClientThatNeverReadsIsClosedAfterTheWriteBudget) {
    // An answer far larger than the socket's buffers.
    const std::string big(8 << 20, 'x');
    auto handler = makeControlHandler([&](IPCRequest request, ControlReply reply) {
        reply.send(IPCResponse::success(request.id, JSONValue(big)));
    });
    ControlServer& server = startServer(config(), handler);
    RawClient client(socketPath);
    client.send(requestLine(IPCVerb::tail, "big"));
    ASSERT_TRUE(advanceUntil(
        *clock, 6.0, [&] { return server.stats().refusedFor("write timeout") == 1; }, 100));
    EXPECT_TRUE(eventually([&] { return server.openConnections() == 0; }));
    const std::string total =
        std::to_string(IPCResponse::success("big", JSONValue(big)).encoded().size() + 1);
    bool logged = false;
    for (const auto& line : controlLines()) {
        if (line.rfind("control.refused bytes=" + total + " reason=\"write timeout\" written=", 0) == 0) {
            const auto written = std::stoull(line.substr(line.rfind('=') + 1));
            EXPECT_GT(written, 0U);
            EXPECT_LT(written, std::stoull(total));
            logged = true;
        }
    }
    EXPECT_TRUE(logged);
}

TEST_F(ControlServerConnection, StopEndsIdleConnections) {
    ControlServer& server = startServer(config());
    RawClient client(socketPath);
    ASSERT_TRUE(eventually([&] { return server.openConnections() == 1; }));
    server.stop();
    EXPECT_TRUE(client.closedByServer());
    EXPECT_TRUE(eventually([&] { return server.openConnections() == 0; }));
    EXPECT_FALSE(exists(socketPath));
}

}  // namespace
}  // namespace marnow::test
