// list, status and tail through the real control server and socket.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <thread>

#include "core/json/JSON.hpp"
#include "tests/platform/control/ControlTestSupport.hpp"
#include "tests/platform/daemon/DaemonHarness.hpp"
#include "tests/platform/daemon/DaemonSocket.hpp"

namespace marnow {
namespace {

using test::DaemonHarness;

using test::keysOf;

JSONValue exchange(test::RawClient& client, const std::string& line) {
    client.send(line + "\n");
    const auto reply = client.readLine();
    EXPECT_TRUE(reply.has_value());
    auto response = IPCResponse::decode(reply.value_or(""));
    EXPECT_TRUE(response && response->ok()) << reply.value_or("");
    return response && response->result ? *response->result : JSONValue();
}

TEST(DaemonControlTest, ListStatusAndTailAnswerWithExactlyTheirKeysOverTheSocket) {
    DaemonHarness h;
    const std::string log = h.supportDir() + "/b.out";
    test::writeFile(log, "one\ntwo\nthree\n");
    h.writeJob("com.t.b", R"("enabled":true,"triggers":{"atStart":true},"stdout":")" + log + R"(")");
    h.writeJob("com.t.a", R"("enabled":false,"triggers":{"interval":300})");
    h.start();

    // The executor runs on its own thread while this one talks to the socket.
    const test::ExecutorThread executor(h.io());

    test::RawClient client(h.supportDir() + "/run/control.sock");
    ASSERT_TRUE(client.connected());

    const auto list = exchange(client, R"({"id":"1","v":1,"verb":"list"})");
    ASSERT_TRUE(list.isArray());
    ASSERT_EQ(list.asArray().size(), 2u);
    EXPECT_EQ(list.asArray()[0].find("label")->asString(), "com.t.a");
    const std::set<std::string> rowKeys{"label",
                                        "enabled",
                                        "runnable",
                                        "phase",
                                        "pid",
                                        "nextDue",
                                        "lastStart",
                                        "scheduleAnchor",
                                        "lastExit",
                                        "keepNative",
                                        "invalid",
                                        "gate",
                                        "deferred",
                                        "deferKind",
                                        "deferReason",
                                        "startsAt",
                                        "waitsForApproval",
                                        "lastSkip",
                                        "skipCount",
                                        "lastSkipCount",
                                        "runsAsRoot"};
    EXPECT_EQ(keysOf(list.asArray()[0]), rowKeys);
    EXPECT_FALSE(list.asArray()[0].find("runnable")->asBool());
    EXPECT_TRUE(list.asArray()[0].find("scheduleAnchor")->isNull());
    EXPECT_EQ(list.asArray()[1].find("phase")->asString(), "running");
    EXPECT_EQ(list.asArray()[1].find("pid")->asInt(), h.launcher().lastPid());

    const auto status = exchange(client, R"({"id":"2","label":"com.t.b","v":1,"verb":"status"})");
    auto statusKeys = rowKeys;
    for (const char* key :
         {"program", "stdout", "stderr", "interval", "calendarEntries", "keepAlive", "runsAtLoad",
          "keepAliveConditions", "startedAt", "held", "crashLoopLevel", "invalidReasons", "restartPending"}) {
        statusKeys.insert(key);
    }
    EXPECT_EQ(keysOf(status), statusKeys);
    EXPECT_EQ(status.find("program")->asString(), "/bin/true");
    EXPECT_EQ(status.find("startedAt")->asInt(), static_cast<std::int64_t>(test::kBaseWall));

    const auto tail =
        exchange(client, R"({"id":"3","label":"com.t.b","lines":2,"stream":"stdout","v":1,"verb":"tail"})");
    EXPECT_EQ(json::canonical(tail), R"({"lines":["two","three"],"problem":null,"truncated":true})");
    const auto noErr =
        exchange(client, R"({"id":"4","label":"com.t.b","lines":2,"stream":"stderr","v":1,"verb":"tail"})");
    EXPECT_EQ(json::canonical(noErr),
              R"({"lines":[],"problem":{"code":"noLog","message":"com.t.b has no stderr log: its job file )"
              R"(names no stderr path, so that output is discarded"},"truncated":false})");

    client.send(R"({"id":"5","label":"com.t.none","v":1,"verb":"status"})"
                "\n");
    EXPECT_EQ(client.readLine(),
              test::failureLine("5", IPCErrorCode::unknownLabel, "no job with the label 'com.t.none'"));
    const auto enable = exchange(client, R"({"id":"6","label":"com.t.b","v":1,"verb":"enable"})");
    EXPECT_EQ(json::canonical(enable), R"({"changed":false,"enabled":true,"label":"com.t.b"})");
}

// list says what status says about a start that waits and a file that
// waits for approval, one row per job the daemon runs.
TEST(DaemonControlTest, ListRowsSayWhenAThrottledStartBeginsAndWhichFileWaitsForApproval) {
    DaemonHarness h;
    h.writeJob("com.w.back",
               R"("enabled":true,"triggers":{"keepAlive":"always"},"limits":{"throttleSeconds":30})");
    h.writeJob("com.w.edited", R"("enabled":true,"triggers":{"manual":true})");
    h.writeJob("com.w.plain", R"("enabled":true,"triggers":{"manual":true})");
    h.writeJob("com.w.new", R"("enabled":true,"triggers":{"manual":true})", false);
    h.start();
    h.advance(1);
    // The keep-alive job's run fails at once: its next start waits for the throttle.
    const std::int32_t pid = h.daemon().jobs().at("com.w.back").book.run->pid;
    h.launcher().exit(pid, 1);
    h.daemon().children().reap();
    ASSERT_EQ(h.daemon().jobs().at("com.w.back").sup.phase.name(), "backoff");
    const Date lastStart = h.daemon().jobs().at("com.w.back").sup.lastStart.value();
    // An approved job's file changed on disk: the daemon keeps running the approved one.
    test::writeFile(
        h.supportDir() + "/jobs/com.w.edited.json",
        DaemonHarness::jobBytes("com.w.edited", R"("enabled":true,"triggers":{"manual":true})", "/bin/echo"));
    h.daemon().jobs().reload(false);
    h.settle();

    const auto list = json::parse(askOverSocket(h, IPCVerb::list));
    ASSERT_TRUE(list.ok());
    std::map<std::string, JSONValue> rows;
    for (const auto& row : list.value().asArray()) {
        rows[row.find("label")->asString()] = row;
    }
    // A new file nobody approved has no row: the daemon runs no version of it.
    EXPECT_EQ(rows.size(), 3u);
    EXPECT_FALSE(rows.contains("com.w.new"));
    const JSONValue& back = rows.at("com.w.back");
    EXPECT_EQ(back.find("startsAt")->asInt(), wireSeconds(lastStart + 30.0));
    EXPECT_FALSE(back.find("waitsForApproval")->asBool());
    const JSONValue& edited = rows.at("com.w.edited");
    EXPECT_TRUE(edited.find("waitsForApproval")->asBool());
    EXPECT_TRUE(edited.find("invalid")->asBool());
    EXPECT_TRUE(edited.find("startsAt")->isNull());
    EXPECT_FALSE(rows.at("com.w.plain").find("waitsForApproval")->asBool());

    const auto status = json::parse(askOverSocket(h, IPCVerb::status, "com.w.edited"));
    ASSERT_TRUE(status.ok());
    EXPECT_TRUE(status.value().find("waitsForApproval")->asBool());
}

// startsAt is wall time, as every other time on the wire: after the wall
// clock moved (the machine slept, or the clock was set) a throttled start
// still begins the time it has left from now.
TEST(DaemonControlTest, AThrottledStartIsAnsweredInWallTimeAfterTheClockMoved) {
    for (const double step : {3600.0, -3600.0}) {
        SCOPED_TRACE(step);
        DaemonHarness h;
        h.writeJob("com.w.back",
                   R"("enabled":true,"triggers":{"keepAlive":"always"},"limits":{"throttleSeconds":30})");
        h.start();
        h.advance(1);
        h.launcher().exit(h.daemon().jobs().at("com.w.back").book.run->pid, 1);
        h.daemon().children().reap();
        ASSERT_EQ(h.daemon().jobs().at("com.w.back").sup.phase.name(), "backoff");
        h.advance(10);
        const Date until = h.daemon().jobs().at("com.w.back").sup.lastStart.value() + 30.0;
        const double left = until - h.daemon().monotonicNow();
        ASSERT_GT(left, 15.0);
        h.stepWall(step);
        EXPECT_EQ(h.status("com.w.back").find("startsAt")->asInt(), wireSeconds(h.now() + left));
    }
}

// tail never answers a log it could not read like an empty one: the answer
// names the path and the reason, a root job's log (root's alone, as the
// helper writes it) says how to read it, and a job that keeps no log for the
// stream says so. (Asked without the socket: a child that dropped to another
// user would not pass the socket's peer check.)
TEST(DaemonControlTest, TailSaysWhyALogGaveNothing) {
    DaemonHarness h;
    const test::TempDir logs("tail-logs");
    ::chmod(logs.path().c_str(), 0755);
    const std::string empty = logs.file("empty.log");
    const std::string rootLog = logs.file("root.log");
    const std::string missing = logs.file("missing.log");
    test::writeFile(empty, "", 0644);
    test::writeFile(rootLog, "uid=0(root)\n", 0600);
    if (!test::runningAsRoot()) {
        ::chmod(rootLog.c_str(), 0);  // refused to its owner too
    }
    auto logsOf = [](const std::string& out, const std::string& err) {
        return R"("stdout":")" + out + R"(")" + (err.empty() ? "" : R"(,"stderr":")" + err + R"(")");
    };
    // The daemon runs as the owner, never as root: as root, each read is
    // made in a child that dropped to another user and handed back.
    if (test::runningAsRoot()) {
        h.deps().readLog = [](const std::string& path, std::size_t lines) {
            int fds[2];
            EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
            test::runAsUnprivileged([&] {
                const LogTailRead read = readLogTail(path, lines);
                JSONValue::Array taken;
                for (const auto& line : read.tail.lines) {
                    taken.emplace_back(line);
                }
                JSONValue problem;
                if (read.problem) {
                    problem = JSONValue::object(
                        {{"missing", JSONValue(read.problem->kind == LogReadProblem::Kind::missing)},
                         {"error", JSONValue(static_cast<std::int64_t>(read.problem->error))},
                         {"message", JSONValue(read.problem->message)}});
                }
                const std::string bytes =
                    json::canonical(JSONValue::object({{"lines", JSONValue(std::move(taken))},
                                                       {"truncated", JSONValue(read.tail.truncated)},
                                                       {"problem", std::move(problem)}}));
                return ::write(fds[1], bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) ? 0
                                                                                                         : 1;
            });
            ::close(fds[1]);
            std::string bytes;
            char buffer[4096];
            for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) {
                bytes.append(buffer, static_cast<std::size_t>(n));
            }
            ::close(fds[0]);
            LogTailRead read;
            const auto parsed = json::parse(bytes);
            if (!parsed.ok()) {
                return read;
            }
            for (const auto& line : parsed.value().find("lines")->asArray()) {
                read.tail.lines.push_back(line.asString());
            }
            read.tail.truncated = parsed.value().find("truncated")->asBool();
            if (const JSONValue* problem = parsed.value().find("problem");
                problem != nullptr && problem->isObject()) {
                read.problem = LogReadProblem{
                    problem->find("missing")->asBool() ? LogReadProblem::Kind::missing
                                                       : LogReadProblem::Kind::unreadable,
                    static_cast<int>(problem->find("error")->asInt()), problem->find("message")->asString()};
            }
            return read;
        };
    }
    h.writeJob("com.t.empty", R"("enabled":true,"triggers":{"manual":true},)" + logsOf(empty, ""));
    h.writeJob("com.t.user", R"("enabled":true,"triggers":{"manual":true},)" + logsOf(rootLog, missing));
    h.writeJob("com.t.root", R"("enabled":true,"triggers":{"manual":true},"policy":{"runAs":"root"},)" +
                                 logsOf(rootLog, ""));
    h.start();

    auto problem = [](const std::string& code, const std::string& message) {
        return R"({"lines":[],"problem":{"code":")" + code + R"(","message":")" + message +
               R"("},"truncated":false})";
    };
    const std::string denied = "cannot read " + rootLog + ": " + std::strerror(EACCES);
    struct Case {
        std::string label;
        IPCLogStream stream;
        std::string answer;
    };
    const std::vector<Case> cases = {
        {"com.t.empty", IPCLogStream::stdOut, R"({"lines":[],"problem":null,"truncated":false})"},
        {"com.t.empty", IPCLogStream::stdErr,
         problem("noLog",
                 "com.t.empty has no stderr log: its job file names no stderr path, so that output is "
                 "discarded")},
        {"com.t.user", IPCLogStream::stdOut, problem("unreadable", denied)},
        {"com.t.user", IPCLogStream::stdErr,
         problem("missing", "cannot read " + missing + ": " + std::strerror(ENOENT) +
                                " (a job's log is created when it runs)")},
        {"com.t.root", IPCLogStream::stdOut,
         problem("unreadable", denied + "; a root job's log is root's: read it with sudo")},
    };
    auto ask = [&] {
        int wrong = 0;
        for (const Case& c : cases) {
            IPCRequest request;
            request.id = "t";
            request.verb = IPCVerb::tail;
            request.label = c.label;
            request.stream = c.stream;
            request.lines = 10;
            const auto response = h.ask(request);
            const std::string answer = response.result ? json::canonical(*response.result) : "no result";
            if (answer != c.answer) {
                std::fprintf(stderr, "%s %s:\n  got      %s\n  expected %s\n", c.label.c_str(),
                             std::string(rawValue(c.stream)).c_str(), answer.c_str(), c.answer.c_str());
                ++wrong;
            }
        }
        return wrong;
    };
    EXPECT_EQ(ask(), 0);
}

}  // namespace
}  // namespace marnow
