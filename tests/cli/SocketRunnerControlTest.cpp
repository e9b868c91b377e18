// SocketRunnerControl against a scripted control server (the real control
// server with a test handler) and a virtual clock that only its sleeps move.
#include "cli/SocketRunnerControl.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <mutex>

#include "MarnowPlatform/ledger/LedgerFile.hpp"
#include "MarnowPlatform/ledger/LedgerSigners.hpp"
#include "core/json/JSON.hpp"
#include "core/store/JobStoreError.hpp"
#include "tests/cli/CtlTestSupport.hpp"
#include "tests/cli/CtlVerbFixture.hpp"

namespace marnow {
namespace {

const std::string kLabel = "com.owner.sync";

JSONValue parse(const std::string& text) {
    return json::parse(text).value();
}

// Answers status requests from a script (the last answer repeats) and every
// other verb through `other`.
struct Script {
    std::mutex mutex;
    std::deque<IPCResponse> statuses;
    std::function<IPCResponse(const IPCRequest&)> other = [](const IPCRequest& r) {
        return IPCResponse::success(r.id, JSONValue::object());
    };

    void status(const std::string& json) { statuses.push_back(IPCResponse::success("", parse(json))); }
    IPCResponse answer(const IPCRequest& request) {
        const std::lock_guard lock(mutex);
        if (request.verb != IPCVerb::status) {
            return other(request);
        }
        IPCResponse response = statuses.front();
        if (statuses.size() > 1) {
            statuses.pop_front();
        }
        response.id = request.id;
        return response;
    }
};

class SocketRunnerControlTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { LedgerSigners::install(test::ctlTestKey()); }
    void SetUp() override {
        ::mkdir((support + "/jobs").c_str(), 0700);
        ::mkdir((support + "/run").c_str(), 0700);
        writeJob(true, "never");
    }
    // The job file, written and approved.
    void writeJob(bool enabled, const std::string& keepAlive) {
        const std::string bytes =
            JobDefinition::decode(R"({"label":")" + kLabel + R"(","argv":["/bin/true"],"enabled":)" +
                                  (enabled ? "true" : "false") +
                                  R"(,"triggers":{"atStart":true,"keepAlive":")" + keepAlive + R"("}})")
                .encoded();
        test::writeFile(support + "/jobs/" + kLabel + ".json", bytes);
        LedgerFile(support).update([&](HashLedger& l) { l.record(kLabel, bytes); });
    }
    void serve() {
        daemon = std::make_unique<test::FakeDaemon>(support,
                                                    [this](const IPCRequest& r) { return script.answer(r); });
    }
    SocketRunnerControl control() {
        SocketRunnerControl c(support, [this](double s) {
            sleeps.push_back(s);
            clock += s;
        });
        c.now = [this] { return clock; };
        return c;
    }
    std::vector<IPCVerb> verbs() const {
        std::vector<IPCVerb> out;
        for (const auto& r : daemon->requests()) {
            out.push_back(r.verb);
        }
        return out;
    }

    test::TempDir dir{"marnow-runner"};
    std::string support = dir.path();
    Script script;
    std::unique_ptr<test::FakeDaemon> daemon;
    double clock = 1000;
    std::vector<double> sleeps;
};

TEST_F(SocketRunnerControlTest, RequestsCarryTheMigrationIdAndFoldTheirFailures) {
    script.other = [](const IPCRequest& r) {
        if (r.verb == IPCVerb::enable) {
            return IPCResponse::failure(r.id, IPCError(IPCErrorCode::nativeLoaded, "launchd has it"));
        }
        return IPCResponse::success(r.id, JSONValue::object());
    };
    serve();
    SocketRunnerControl c = control();
    EXPECT_TRUE(c.isReachable());
    try {
        c.enable(kLabel);
        FAIL() << "enabled";
    } catch (const MigrationAdapterError& e) {
        EXPECT_EQ(e.message(), "enable com.owner.sync: nativeLoaded: launchd has it");
    }
    const auto requests = daemon->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].id, "ctl-migrate-" + std::to_string(::getpid()));
    EXPECT_EQ(requests[0].verb, IPCVerb::health);
    EXPECT_FALSE(requests[0].label.has_value());
    EXPECT_EQ(requests[1].label, std::optional<std::string>(kLabel));

    daemon.reset();
    EXPECT_FALSE(c.isReachable());  // no socket
    try {
        c.enable(kLabel);
        FAIL() << "enabled";
    } catch (const MigrationAdapterError& e) {
        EXPECT_EQ(e.message().rfind("enable com.owner.sync: unreachable: ", 0), 0u) << e.message();
    }
}

TEST_F(SocketRunnerControlTest, DisableFallsBackToTheJobFileOnlyWithoutADaemonThatKnowsTheJob) {
    SocketRunnerControl c = control();
    const std::string file = support + "/jobs/" + kLabel + ".json";
    // No daemon: the file is rewritten disabled.
    EXPECT_TRUE(c.isEnabled(kLabel));
    c.disable(kLabel);
    EXPECT_FALSE(c.isEnabled(kLabel));
    // A changed job is never approved by the write: the owner approves the
    // disabled file again before enabling it.
    EXPECT_FALSE(LedgerFile(support).read().ifOk()->approves(kLabel, test::readFile(file)));
    // Already disabled: nothing is written.
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    c.disable(kLabel);
    struct stat after {};
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino);

    // The daemon does not know the job: the same fallback.
    writeJob(true, "never");
    script.other = [](const IPCRequest& r) {
        return IPCResponse::failure(r.id, IPCError(IPCErrorCode::unknownLabel, "no such job"));
    };
    serve();
    c.disable(kLabel);
    EXPECT_FALSE(c.isEnabled(kLabel));

    // Any other refusal: the file is not touched.
    writeJob(true, "never");
    script.other = [](const IPCRequest& r) {
        return IPCResponse::failure(r.id, IPCError(IPCErrorCode::busy, "the ledger is busy"));
    };
    try {
        c.disable(kLabel);
        FAIL() << "disabled";
    } catch (const MigrationAdapterError& e) {
        EXPECT_EQ(e.message(), "disable com.owner.sync: busy: the ledger is busy");
    }
    EXPECT_TRUE(c.isEnabled(kLabel));

    ::unlink(file.c_str());
    EXPECT_THROW(c.isEnabled(kLabel), JobStoreError);
}

// A daemon that owns the control socket but does not answer (stopped with
// SIGSTOP, or stuck) may still run its approved copy: disable fails and the
// job file is left as it is. Only a socket nobody owns lets the file be
// rewritten. The transport waits 0.2 s instead of 15.
TEST_F(SocketRunnerControlTest, DisableRewritesTheFileOnlyWhenNoDaemonOwnsTheSocket) {
    const std::string socketPath = support + "/run/control.sock";
    const std::string file = support + "/jobs/" + kLabel + ".json";
    const auto bound = [&](int backlog) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, socketPath.data(), socketPath.size());
        EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        if (backlog > 0) {
            EXPECT_EQ(::listen(fd, backlog), 0);
        }
        return fd;
    };
    struct Case {
        std::string name;
        std::function<std::function<void()>()> arrange;  // gives what ends the arrangement
        bool rewritten;
        std::string failure;  // the start of the disable failure when not rewritten
    };
    const std::vector<Case> cases = {
        {"no socket file", [] { return [] {}; }, true, ""},
        {"a socket file left by a daemon that is gone",
         [&] {
             ::close(bound(0));
             return [&] { ::unlink(socketPath.c_str()); };
         },
         true, ""},
        {"a listener that takes no connection, as a stopped daemon",
         [&] {
             const int fd = bound(4);
             return [&, fd] {
                 ::close(fd);
                 ::unlink(socketPath.c_str());
             };
         },
         false, "disable com.owner.sync: unreachable: no answer within 0 s"},
        {"a daemon that hangs up without answering",
         [&] {
             auto server = std::make_shared<test::RawServer>(
                 socketPath, [](int fd) { (void)test::RawServer::readLine(fd); });
             return [server]() mutable { server.reset(); };
         },
         false, "disable com.owner.sync: unreachable: the daemon closed the connection without answering"},
    };
    for (const Case& c : cases) {
        writeJob(true, "never");
        const std::string before = test::readFile(file);
        const auto end = c.arrange();
        SocketRunnerControl runner(
            support, [](double) {},
            [](const IPCRequest& r, const std::string& path) { return CtlClient::send(r, path, 0.2); });
        try {
            runner.disable(kLabel);
            EXPECT_TRUE(c.rewritten) << c.name << ": disabled";
        } catch (const MigrationAdapterError& e) {
            EXPECT_FALSE(c.rewritten) << c.name << ": " << e.message();
            EXPECT_EQ(e.message(), c.failure) << c.name;
        }
        EXPECT_EQ(runner.isEnabled(kLabel), !c.rewritten) << c.name;
        if (!c.rewritten) {
            EXPECT_EQ(test::readFile(file), before) << c.name;
        }
        end();
    }
}

TEST_F(SocketRunnerControlTest, ASocketPathTooLongForAnAddressIsJudgedLikeAnyOther) {
    // A support folder whose control socket path does not fit a socket
    // address (108 bytes with its terminator): the daemon cannot serve
    // there, and a leftover socket file must not hold the rewrite for good.
    support = dir.path() + "/" + std::string(120 - dir.path().size() - 1 - 17, 's');
    const std::string socketPath = support + "/run/control.sock";
    ASSERT_EQ(socketPath.size(), 120U);
    ASSERT_EQ(::mkdir(support.c_str(), 0700), 0);
    SetUp();
    const std::string file = support + "/jobs/" + kLabel + ".json";
    // Bound through the folder's descriptor, as only a short path can be.
    const auto bound = [&](bool listening) {
        const int folder = ::open((support + "/run").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        const std::string viaFolder = "/proc/self/fd/" + std::to_string(folder) + "/control.sock";
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, viaFolder.data(), viaFolder.size());
        EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        if (listening) {
            EXPECT_EQ(::listen(fd, 4), 0);
        }
        ::close(folder);
        return fd;
    };
    struct Case {
        std::string name;
        bool listening;
        bool rewritten;
    };
    const std::vector<Case> cases = {
        {"a socket file nobody listens on", false, true},
        {"a listener at that path", true, false},
    };
    for (const Case& c : cases) {
        writeJob(true, "never");
        const int fd = bound(c.listening);
        SocketRunnerControl runner(
            support, [](double) {},
            [](const IPCRequest& r, const std::string& path) { return CtlClient::send(r, path, 0.2); });
        try {
            runner.disable(kLabel);
            EXPECT_TRUE(c.rewritten) << c.name << ": disabled";
        } catch (const MigrationAdapterError& e) {
            EXPECT_FALSE(c.rewritten) << c.name << ": " << e.message();
            EXPECT_EQ(e.message(),
                      "disable com.owner.sync: unreachable: socket path is longer than 103 bytes")
                << c.name;
        }
        EXPECT_EQ(runner.isEnabled(kLabel), !c.rewritten) << c.name;
        ::close(fd);
        ::unlink(socketPath.c_str());
    }
}

TEST_F(SocketRunnerControlTest, FirstRunOutcomes) {
    struct Case {
        std::string name;
        std::vector<std::string> statuses;
        std::function<IPCResponse(const IPCRequest&)> other;
        FirstRun expected;
        bool runNowSent;
    };
    const auto ok = [](const IPCRequest& r) { return IPCResponse::success(r.id, JSONValue::object()); };
    const std::vector<Case> cases = {
        {"queued first: no run-now, then exit 0",
         {R"({"phase":"queued"})", R"({"phase":"idle","lastExit":{"kind":"exit","code":0}})"},
         ok,
         FirstRun::exited(0),
         false},
        {"exit 3 in idle",
         {R"({"phase":"idle","lastStart":5})", R"({"phase":"running","lastStart":6,"pid":9})",
          R"({"phase":"idle","lastStart":6,"lastExit":{"kind":"exit","code":3}})"},
         ok,
         FirstRun::exited(3),
         true},
        {"run-now refused as already running counts as begun",
         {R"({"phase":"idle","lastExit":{"kind":"exit","code":1}})"},
         [](const IPCRequest& r) {
             return IPCResponse::failure(r.id,
                                         IPCError(IPCErrorCode::invalidState, "job is already running"));
         },
         FirstRun::exited(1),
         true},
        {"run-now refused otherwise",
         {R"({"phase":"idle"})"},
         [](const IPCRequest& r) {
             return IPCResponse::failure(r.id, IPCError(IPCErrorCode::forbidden, "job file is not approved"));
         },
         FirstRun::failed("run-now: forbidden: job file is not approved"),
         true},
        {"skipped by the runner",
         {R"({"phase":"idle","skipCount":1,"lastSkip":"old"})",
          R"({"phase":"idle","skipCount":2,"lastSkip":"quit sentinel present"})"},
         ok,
         FirstRun::failed("the runner refused to start it: quit sentinel present"),
         true},
        {"killed",
         {R"({"phase":"idle"})",
          R"({"phase":"backoff","lastStart":1,"lastExit":{"kind":"signal","code":9}})"},
         ok,
         FirstRun::failed("the run was killed by signal 9"),
         true},
        {"no exit record",
         {R"({"phase":"idle"})", R"({"phase":"crashLoop","lastStart":1})"},
         ok,
         FirstRun::failed("the run left no exit record"),
         true},
        {"ended without a code",
         {R"({"phase":"idle"})", R"({"phase":"idle","lastStart":1,"lastExit":{"kind":"spawnFailed"}})"},
         ok,
         FirstRun::failed("the run ended with spawnFailed"),
         true},
        {"no phase: begun only by lastStart",
         {R"({})", R"({"lastExit":{"kind":"exit","code":0}})", R"({"lastStart":2,"lastExit":{"code":4}})"},
         ok,
         FirstRun::timedOut(),  // a status without phase never reads as over
         true},
    };
    for (const Case& c : cases) {
        script.statuses.clear();
        for (const auto& s : c.statuses) {
            script.status(s);
        }
        script.other = c.other;
        serve();
        clock = 1000;
        SocketRunnerControl runner = control();
        EXPECT_EQ(runner.verifyFirstRun(kLabel, 10), c.expected) << c.name;
        const auto v = verbs();
        EXPECT_EQ(std::count(v.begin(), v.end(), IPCVerb::runNow), c.runNowSent ? 1 : 0) << c.name;
        daemon.reset();
    }
}

TEST_F(SocketRunnerControlTest, AContinuousJobMustKeepItsPidForThreeSeconds) {
    writeJob(true, "always");
    for (const auto& [later, expected] : std::vector<std::pair<std::string, FirstRun>>{
             {R"({"phase":"running","pid":400})", FirstRun::running()},
             {R"({"phase":"running","pid":401})", FirstRun::failed("the job did not stay up")}}) {
        script.statuses.clear();
        script.status(R"({"phase":"running","pid":400})");
        script.status(later);
        serve();
        sleeps.clear();
        SocketRunnerControl c = control();
        EXPECT_EQ(c.verifyFirstRun(kLabel, 120), expected);
        EXPECT_EQ(sleeps, std::vector<double>{3});
        EXPECT_EQ(verbs(), (std::vector<IPCVerb>{IPCVerb::status, IPCVerb::status}));
        daemon.reset();
    }
    // The status names the mode itself: "never" is not continuous, so a
    // running first reading is followed to its end.
    script.statuses.clear();
    script.status(R"({"phase":"running","pid":400,"keepAlive":"never"})");
    script.status(R"({"phase":"idle","keepAlive":"never","lastExit":{"kind":"exit","code":0}})");
    serve();
    EXPECT_EQ(control().verifyFirstRun(kLabel, 120), FirstRun::exited(0));
}

TEST_F(SocketRunnerControlTest, NoPollIsSentOnceTheDeadlineHasPassed) {
    script.status(R"({"phase":"idle"})");
    serve();
    SocketRunnerControl c = control();
    EXPECT_EQ(c.verifyFirstRun(kLabel, 2), FirstRun::timedOut());
    // Four polls of 0.5 s fill 2 s: the first status, run-now, four polls.
    EXPECT_EQ(sleeps, (std::vector<double>{0.5, 0.5, 0.5, 0.5}));
    const auto v = verbs();
    EXPECT_EQ(std::count(v.begin(), v.end(), IPCVerb::status), 5);

    // A time-out of 0 sends the start and then gives up at once.
    daemon.reset();
    serve();
    sleeps.clear();
    EXPECT_EQ(control().verifyFirstRun(kLabel, 0), FirstRun::timedOut());
    EXPECT_TRUE(sleeps.empty());
}

TEST_F(SocketRunnerControlTest, RunningPidOnlyWhileRunning) {
    script.status(R"({"phase":"running","pid":77})");
    serve();
    SocketRunnerControl c = control();
    EXPECT_EQ(c.runningPid(kLabel), std::optional<std::int64_t>(77));
    daemon.reset();
    script.statuses.clear();
    script.status(R"({"phase":"stopping","pid":77})");
    serve();
    EXPECT_EQ(c.runningPid(kLabel), std::nullopt);
    daemon.reset();
    script.statuses.clear();
    script.statuses.push_back(IPCResponse::success("", JSONValue(std::string("text"))));
    serve();
    try {
        c.runningPid(kLabel);
        FAIL() << "answered";
    } catch (const MigrationAdapterError& e) {
        EXPECT_EQ(e.message(), "unexpected status answer");
    }
}

}  // namespace
}  // namespace marnow
