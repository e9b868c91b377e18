// kickstart, runNow and stop of root jobs through the real control socket:
// the daemon asks the privileged helper and answers with what it said, or
// with the exact error when the helper refuses, cannot be reached or is not
// configured; a start that did not happen is the job's last skipped start.
#include <gtest/gtest.h>

#include "tests/platform/daemon/DaemonSocket.hpp"

namespace marnow {
namespace {

using test::askOverSocket;
using test::DaemonHarness;
using test::requestFor;

// Handed to the daemon as rootHelperSocket and quoted in its error text. It stays above
// kNotRunning, which is built from it: namespace-scope objects of one file are initialised in the
// order they are defined.
const std::string kSocket = "/run/test/com.tandry.quillon.helper.sock";
// Expected only of kickstart and runNow when no client is set; a stop of the same job still
// succeeds with "held".
const std::string kNoClient =
    "this marnowd does not use the privileged helper (a daemon started with --support-dir runs no root jobs)";
// The part in parentheses is the detail string that unreachable() puts into its transport error,
// so the two must change together.
const std::string kNotRunning =
    "the helper does not answer at " + kSocket + " (No such file or directory); start it (README: Root jobs)";
// Members only, without the outer braces, since writeJob takes the label as a separate argument.
// The one trigger is manual, so the requests a fake records come from the verb under test.
const std::string kRoot = R"("enabled":true,"triggers":{"manual":true},"policy":{"runAs":"root"})";

// Answers run and stop requests from scripts; the last answer of a script
// repeats.
class ScriptedHelper final : public RootHelperClient {
  public:
    // `runs` needs at least one answer: send() computes runs_.size() - 1 and indexes with the
    // result. The stop answer has no script and is the same however often it is asked for.
    ScriptedHelper(std::vector<HelperExchangeResult> runs, HelperExchangeResult stop)
        : runs_(std::move(runs)), stop_(std::move(stop)) {}
    // The request is recorded before an answer is picked, so refused and unreachable attempts also
    // show up in verbs(). Any verb other than stop draws on the run script.
    HelperExchangeResult send(const HelperRequest& request) override {
        // During askOverSocket the daemon's executor runs on a thread of its own, so what it
        // records here and what the test reads share this lock.
        const std::lock_guard lock(mutex_);
        requests_.push_back(request);
        if (request.verb == HelperVerb::stop) {
            return stop_;
        }
        // With two scripted answers, calls one, two and three take indexes 0, 1 and 1: the counter
        // goes on growing while the index stops at the last answer.
        const std::size_t index = std::min(runCount_++, runs_.size() - 1);
        return runs_[index];
    }
    // The verbs asked for, in order: "run", "stop".
    std::vector<std::string> verbs() const {
        const std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (const auto& r : requests_) {
            out.emplace_back(rawValue(r.verb));
        }
        return out;
    }
    // Returns a copy made under the lock, so a test can loop over it without holding the mutex.
    std::vector<HelperRequest> requests() const {
        const std::lock_guard lock(mutex_);
        return requests_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<HelperExchangeResult> runs_;
    HelperExchangeResult stop_;
    std::size_t runCount_ = 0;
    std::vector<HelperRequest> requests_;
};

// The response id is the fixed "x", although the requests carry ids of 36 characters. The rows
// expect these answers to be accepted, so the verbs take what send() returns without matching ids
// themselves.
HelperExchangeResult success(JSONValue result) {
    return {HelperResponse::success("x", std::move(result))};
}
// A refusal is still a HelperResponse, that is, an answer. The daemon treats it differently from a
// transport error: a kill goes on to its run after a refused stop, but ends after a stop that got
// no answer.
HelperExchangeResult failure(HelperErrorCode code, std::string message) {
    return {HelperResponse::failure("x", HelperError{code, std::move(message)})};
}
// Holds a transport error in place of a response. The detail string comes back both in the control
// error and in the log line, so kNotRunning and unreachableLog depend on its exact text.
HelperExchangeResult unreachable() {
    return {HelperTransportError::unreachable("No such file or directory",
                                              HelperTransportError::Listener::noSocket)};
}
HelperExchangeResult timedOut() {
    return {HelperTransportError::timedOut("no answer within 5 s")};
}

// Replies are compared as text, so the member order and the lack of spaces must match
// json::canonical. The pid is spliced in without quotes and reads as a number:
// rootResult("started", "4242") gives
// {"action":"started","label":"com.t.root","phase":"helper","pid":4242}. An empty pid leaves the
// member out.
std::string rootResult(const std::string& action, const std::string& pid = "") {
    return R"({"action":")" + action + R"(","label":"com.t.root","phase":"helper")" +
           (pid.empty() ? "" : R"(,"pid":)" + pid) + "}";
}

// The first four values choose what the fake answers; notConfigured instead means that the fake is
// not handed to the daemon at all.
enum class Helper { answers, refuses, unreachable, timesOut, notConfigured };

std::shared_ptr<ScriptedHelper> helperFor(Helper mode) {
    switch (mode) {
        case Helper::answers:
            return std::make_shared<ScriptedHelper>(
                std::vector{success(JSONValue::object({{"pid", JSONValue(4242)}}))},
                success(JSONValue::object({{"signalled", JSONValue(true)}})));
        case Helper::refuses:
            return std::make_shared<ScriptedHelper>(
                std::vector{failure(HelperErrorCode::refused, "not approved")},
                failure(HelperErrorCode::refused, "not approved"));
        // A daemon without a client still gets a fake built beside it, so the test can call
        // verbs() on it in each row and see that nothing was asked.
        case Helper::unreachable:
        case Helper::notConfigured:
            return std::make_shared<ScriptedHelper>(std::vector{unreachable()}, unreachable());
        case Helper::timesOut:
            return std::make_shared<ScriptedHelper>(std::vector{timedOut()}, timedOut());
    }
    // Reached only by a value outside the enum. The switch has no default, which lets a compiler
    // warn when a new enumerator has no case.
    return nullptr;
}

// Crosses five helper behaviours with four ways of asking: kickstart, kickstart with kill, runNow
// and stop. Each row checks the reply, the requests the helper saw, the log line and the job's
// marks afterwards, in a fresh harness so that no state carries over.
TEST(DaemonRootVerbsTest, VerbsOfRootJobsFollowTheHelpersAnswer) {
    struct Row {
        std::string name;
        Helper helper;
        IPCVerb verb;
        bool kill;
        // A success is canonical JSON and starts with '{'; a failure is "<code> <message>". The
        // checks below tell the two apart by the first character, so a new row must keep to this
        // form.
        std::string expected;
        // The order matters for a kill, which asks for the stop first. After a refused stop the
        // run is still asked for; after a transport error the list ends at "stop".
        std::vector<std::string> asked;
        std::string logLine;  // empty: none expected
        bool stoppedByOwner;  // after the verb (the job starts stopped by its owner)
    };
    // The logger quotes the value of why and escapes the quotes inside it, hence the double
    // escaping here. The text searched for ends in why="unreachable(\"No such file or
    // directory\")".
    const std::string unreachableLog =
        "root.helper.unreachable label=com.t.root why=\"unreachable(\\\"No such file or directory\\\")\"";
    const std::string kLate = "the privileged helper did not answer in time (no answer within 5 s)";
    const std::string timeoutLog =
        "root.helper.timeout label=com.t.root why=\"timedOut(\\\"no answer within 5 s\\\")\"";
    const std::vector<Row> rows{
        {"answers: kickstart",
         Helper::answers,
         IPCVerb::kickstart,
         false,
         rootResult("started", "4242"),
         {"run"},
         "root.job.started label=com.t.root",
         false},
        {"answers: kickstart kill",
         Helper::answers,
         IPCVerb::kickstart,
         true,
         rootResult("restarting", "4242"),
         {"stop", "run"},
         "root.job.started label=com.t.root",
         false},
        {"answers: runNow",
         Helper::answers,
         IPCVerb::runNow,
         false,
         rootResult("started", "4242"),
         {"run"},
         "root.job.started label=com.t.root",
         false},
        {"answers: stop", Helper::answers, IPCVerb::stop, false, rootResult("stopping"), {"stop"}, "", true},

        {"refuses: kickstart",
         Helper::refuses,
         IPCVerb::kickstart,
         false,
         "forbidden not approved",
         {"run"},
         "",
         false},
        {"refuses: kickstart kill",
         Helper::refuses,
         IPCVerb::kickstart,
         true,
         "forbidden not approved",
         {"stop", "run"},
         "",
         false},
        {"refuses: runNow",
         Helper::refuses,
         IPCVerb::runNow,
         false,
         "forbidden not approved",
         {"run"},
         "",
         false},
        {"refuses: stop",
         Helper::refuses,
         IPCVerb::stop,
         false,
         "forbidden not approved",
         {"stop"},
         "root.helper.stop.refused code=refused label=com.t.root",
         true},

        {"unreachable: kickstart",
         Helper::unreachable,
         IPCVerb::kickstart,
         false,
         "unsupported " + kNotRunning,
         {"run"},
         unreachableLog,
         false},
        {"unreachable: kickstart kill",
         Helper::unreachable,
         IPCVerb::kickstart,
         true,
         "unsupported " + kNotRunning,
         {"stop"},
         unreachableLog,
         false},
        {"unreachable: runNow",
         Helper::unreachable,
         IPCVerb::runNow,
         false,
         "unsupported " + kNotRunning,
         {"run"},
         unreachableLog,
         false},
        {"unreachable: stop",
         Helper::unreachable,
         IPCVerb::stop,
         false,
         "unsupported " + kNotRunning,
         {"stop"},
         unreachableLog,
         true},

        // A helper that is there but busy past the client's time-out is
        // reported as such, not as missing.
        {"times out: kickstart",
         Helper::timesOut,
         IPCVerb::kickstart,
         false,
         "timeout " + kLate,
         {"run"},
         timeoutLog,
         false},
        {"times out: kickstart kill",
         Helper::timesOut,
         IPCVerb::kickstart,
         true,
         "timeout " + kLate,
         {"stop"},
         timeoutLog,
         false},
        {"times out: runNow",
         Helper::timesOut,
         IPCVerb::runNow,
         false,
         "timeout " + kLate,
         {"run"},
         timeoutLog,
         false},
        {"times out: stop",
         Helper::timesOut,
         IPCVerb::stop,
         false,
         "timeout " + kLate,
         {"stop"},
         timeoutLog,
         true},

        {"not configured: kickstart",
         Helper::notConfigured,
         IPCVerb::kickstart,
         false,
         "unsupported " + kNoClient,
         {},
         "",
         false},
        {"not configured: kickstart kill",
         Helper::notConfigured,
         IPCVerb::kickstart,
         true,
         "unsupported " + kNoClient,
         {},
         "",
         false},
        {"not configured: runNow",
         Helper::notConfigured,
         IPCVerb::runNow,
         false,
         "unsupported " + kNoClient,
         {},
         "",
         false},
        {"not configured: stop",
         Helper::notConfigured,
         IPCVerb::stop,
         false,
         R"({"action":"held","label":"com.t.root","phase":"idle"})",
         {},
         "",
         true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        DaemonHarness h;
        auto helper = helperFor(row.helper);
        // For notConfigured rootHelper stays as the harness left it, and the rows expect the
        // daemon to behave as one without a client.
        if (row.helper != Helper::notConfigured) {
            h.deps().rootHelper = helper;
        }
        // The fake opens no socket; the path matters because the daemon names it in the "does not
        // answer at" message.
        h.deps().rootHelperSocket = kSocket;
        h.deps().rootHelperInstalled = [] { return true; };
        h.writeJob("com.t.root", kRoot);
        h.start();
        // Stopped by its owner before: a kickstart or runNow clears the mark
        // whatever the helper says; a failed stop leaves it as it was.
        auto& entry = const_cast<JobEntry&>(h.daemon().jobs().at("com.t.root"));
        // Both marks start as true, so a verb that clears one can be told from a verb that leaves
        // it alone. Writing them directly needs no lock: the executor thread runs only inside
        // askOverSocket.
        entry.stoppedByOwner = true;
        entry.restartAfterStop = true;

        EXPECT_EQ(askOverSocket(h, requestFor(row.verb, "com.t.root", false, row.kill)), row.expected);
        EXPECT_EQ(helper->verbs(), row.asked);
        for (const auto& request : helper->requests()) {
            EXPECT_EQ(request.label, "com.t.root");
            // 36 is the length of a UUID in its text form. The control request itself has the id
            // "t", so this also shows that the daemon gives the helper request an id of its own.
            EXPECT_EQ(request.id.size(), 36u);
        }
        if (!row.logLine.empty()) {
            EXPECT_TRUE(h.log().contains(row.logLine)) << testing::PrintToString(h.log().messages());
        }
        const auto& after = h.daemon().jobs().at("com.t.root");
        EXPECT_EQ(after.stoppedByOwner, row.stoppedByOwner);
        // True for a stop the helper answered and also for the "held" reply without a helper,
        // since both are JSON results. A refused, unreachable or late stop starts with an error
        // code and counts as not stopped.
        const bool stopped = row.verb == IPCVerb::stop && row.expected.front() == '{';
        EXPECT_EQ(after.restartAfterStop, !stopped) << "only a stop that answered drops the pending restart";
        // A start the helper refused or that could not be asked for is the
        // job's last skip, with the verb's text; a stop's is not.
        const bool startFailed =
            row.verb != IPCVerb::stop && row.expected.front() != '{' && row.helper != Helper::notConfigured;
        // The expected skip text is the reply without its code: "forbidden not approved" becomes
        // "not approved" by cutting after the first space. A start without a configured client
        // leaves lastSkip empty although it failed.
        EXPECT_EQ(after.book.lastSkip, startFailed
                                           ? std::optional(row.expected.substr(row.expected.find(' ') + 1))
                                           : std::nullopt);
        EXPECT_EQ(h.launcher().launches(), 0u) << "the daemon never spawns a root job";
    }
}

// Goes through the helper's single error codes and odd results, one request per row. The code is
// translated on the way: spawnFailed becomes internal and unsafePermissions becomes invalidState,
// while the message passes through unchanged.
TEST(DaemonRootVerbsTest, HelperAnswersMapToResultsAndControlErrors) {
    struct Row {
        std::string name;
        HelperExchangeResult run;
        HelperExchangeResult stop;
        IPCVerb verb;
        std::string expected;
    };
    // The same answer reads differently by verb: a kickstart finds its goal met and succeeds with
    // "alreadyRunning", while runNow wanted a new run and reports invalidState. Without kill there
    // is no retry.
    const auto running = failure(HelperErrorCode::invalidState, "already running (pid 7)");
    // signalled is false when there was no process to stop. The reply is then "held" rather than
    // "stopping", as it is for a result that is not even an object, such as the string "done"
    // below.
    const auto ok = success(JSONValue::object({{"signalled", JSONValue(false)}}));
    const std::vector<Row> rows{
        {"already running: kickstart", running, ok, IPCVerb::kickstart, rootResult("alreadyRunning")},
        {"already running: runNow", running, ok, IPCVerb::runNow, "invalidState already running (pid 7)"},
        {"spawn failed", failure(HelperErrorCode::spawnFailed, "exec failed"), ok, IPCVerb::kickstart,
         "internal exec failed"},
        {"unsafe permissions", failure(HelperErrorCode::unsafePermissions, "script is group-writable"), ok,
         IPCVerb::runNow, "invalidState script is group-writable"},
        {"forbidden", failure(HelperErrorCode::forbidden, "peer not allowed"), ok, IPCVerb::kickstart,
         "forbidden peer not allowed"},
        {"started without a pid", success(JSONValue::object()), ok, IPCVerb::kickstart,
         rootResult("started")},
        {"stop: nothing was running", running, ok, IPCVerb::stop, rootResult("held")},
        {"stop: result without signalled", running, success(JSONValue("done")), IPCVerb::stop,
         rootResult("held")},
        {"stop: helper says invalidState", running,
         failure(HelperErrorCode::invalidState, "not approved here"), IPCVerb::stop,
         "invalidState not approved here"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        DaemonHarness h;
        h.deps().rootHelper = std::make_shared<ScriptedHelper>(std::vector{row.run}, row.stop);
        h.writeJob("com.t.root", kRoot);
        h.start();
        // The reply depends on one script only: a stop row never reads its run answer, and a start
        // row without kill never reads its stop answer.
        EXPECT_EQ(askOverSocket(h, row.verb, "com.t.root"), row.expected);
    }
}

// By hand as on schedule: a refusal of this daemon says who was refused and
// what to do, and the job's status shows it as its last skip until a start.
TEST(DaemonRootVerbsTest, AManualStartTheHelperRefusesSaysWhyAndWhatToDo) {
    // There is no request id here, unlike the "x" of failure(). The rows expect such a refusal to
    // be reworded as one of this marnowd, whereas the "forbidden" row of the previous test, which
    // has an id, keeps its message as it is.
    const HelperExchangeResult peerRefused{HelperResponse::failure(
        std::nullopt, HelperError{HelperErrorCode::forbidden, std::string(kHelperPeerRefusal)})};
    struct Row {
        std::string name;
        HelperExchangeResult run;
        // What ownProgramReplaced answers. With the same peer refusal, true gives the advice to
        // restart marnowd and false the explanation of whom the helper serves.
        bool replaced;
        IPCVerb verb;
        std::string expected;
    };
    const std::vector<Row> rows{
        {"this daemon's program replaced", peerRefused, true, IPCVerb::runNow,
         "forbidden the helper refused this marnowd: its program was replaced on disk (a reinstall); restart "
         "marnowd"},
        {"this daemon refused otherwise", peerRefused, false, IPCVerb::kickstart,
         "forbidden the helper refused this marnowd (this process may not use the helper): it serves only "
         "the "
         "installed marnowd of the user at the console"},
        {"never approved in the helper",
         failure(HelperErrorCode::refused, "not approved in the helper: approve it in Settings → Root jobs"),
         false, IPCVerb::runNow, "forbidden not approved in the helper: approve it in Settings → Root jobs"},
        {"refused before reading the request",
         {HelperResponse::failure(std::nullopt,
                                  HelperError{HelperErrorCode::forbidden, "too many requests; slow down"})},
         false,
         IPCVerb::runNow,
         "forbidden the helper refused this marnowd (too many requests; slow down)"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        DaemonHarness h;
        // The row's refusal comes first and a start second, so asking the same verb twice takes
        // the job from a recorded skip to a run that clears it.
        auto helper = std::make_shared<ScriptedHelper>(
            std::vector{row.run, success(JSONValue::object({{"pid", JSONValue(4242)}}))},
            success(JSONValue::object({{"signalled", JSONValue(false)}})));
        h.deps().rootHelper = helper;
        h.deps().ownProgramReplaced = [replaced = row.replaced] { return replaced; };
        h.writeJob("com.t.root", kRoot);
        h.start();
        EXPECT_EQ(askOverSocket(h, row.verb, "com.t.root"), row.expected);
        // The status shows the message without the control code, so the expected text is cut after
        // the first space, for example at "forbidden ".
        const std::string why = row.expected.substr(row.expected.find(' ') + 1);
        EXPECT_EQ(h.status("com.t.root").find("lastSkip")->asString(), why);
        // One refused start counts as one skip, although the reply, the status and the book all
        // report it.
        EXPECT_EQ(h.daemon().jobs().at("com.t.root").book.skipCount, 1);

        EXPECT_EQ(askOverSocket(h, row.verb, "com.t.root"), rootResult("started", "4242"));
        EXPECT_TRUE(h.status("com.t.root").find("lastSkip")->isNull()) << "a start clears the last skip";
    }
}

// The helper is configured and would accept both verbs, so the empty request list at the end shows
// that the daemon decided by itself from the job's keepNative.
TEST(DaemonRootVerbsTest, LaunchdKeptRootJobIsNeverSentToTheHelper) {
    DaemonHarness h;
    auto helper = helperFor(Helper::answers);
    h.deps().rootHelper = helper;
    h.writeJob(
        "com.t.root",
        R"("enabled":false,"triggers":{"manual":true},"policy":{"runAs":"root","keepNative":"needs a mach service"})");
    h.start();
    // The words in parentheses are the job's own keepNative text, passed through to the caller.
    const std::string refusal = "unsupported job stays under launchd (needs a mach service)";
    EXPECT_EQ(askOverSocket(h, IPCVerb::kickstart, "com.t.root"), refusal);
    EXPECT_EQ(askOverSocket(h, IPCVerb::runNow, "com.t.root"), refusal);
    EXPECT_EQ(askOverSocket(h, IPCVerb::stop, "com.t.root"),
              R"({"action":"held","label":"com.t.root","phase":"idle"})");
    EXPECT_TRUE(helper->verbs().empty());
}

// A kill's run requests are retried every half second (virtual time) while
// the helper still reports the old process: seven requests in all.
TEST(DaemonRootVerbsTest, KillRetriesTheRunWhileTheOldProcessExits) {
    struct Row {
        std::string name;
        // The start is appended after these answers. With 100 of them the retries run out before
        // the script gets there.
        std::size_t busyAnswers;  // run answers of invalidState before a start
        std::string expected;
        std::size_t runs;
        double waited;
    };
    // The first run request goes out at once and the others half a second apart. Four busy answers
    // put the fifth request, which starts the job, at 4 × 0.5 = 2.0 s; seven requests without a
    // start end at 6 × 0.5 = 3.0 s.
    const std::vector<Row> rows{
        {"exits after two seconds", 4, rootResult("restarting", "99"), 5, 2.0},
        {"never exits", 100, "invalidState already running (pid 7)", 7, 3.0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<HelperExchangeResult> runs(
            row.busyAnswers, failure(HelperErrorCode::invalidState, "already running (pid 7)"));
        runs.push_back(success(JSONValue::object({{"pid", JSONValue(99)}})));
        auto helper = std::make_shared<ScriptedHelper>(
            runs, success(JSONValue::object({{"signalled", JSONValue(true)}})));
        DaemonHarness h;
        h.deps().rootHelper = helper;
        h.writeJob("com.t.root", kRoot);
        h.start();

        // Built by hand instead of going through the socket: askOverSocket blocks until the reply
        // is there, but these retries wait for virtual time, which the test has to advance while
        // the request is still open.
        IPCRequest request;
        request.id = "t";
        request.verb = IPCVerb::kickstart;
        request.label = "com.t.root";
        request.kill = true;
        std::optional<IPCResponse> response;
        // The completion handler writes to the local `response`, which the loop below polls. Both
        // it and `request` live until the end of this row.
        asio::co_spawn(h.io(), h.daemon().verbs().answer(request),
                       [&](std::exception_ptr, IPCResponse r) { response = r; });
        // Lets the stop and the first run request happen before any time passes, so `waited`
        // counts only the pauses between retries.
        h.settle();
        double waited = 0;
        // The limit of 10 virtual seconds makes a verb that does not answer fail at the ASSERT
        // below instead of looping for ever. Steps of 0.5 add up exactly in binary, so the sum can
        // be compared with the row's value.
        while (!response && waited < 10) {
            h.advance(0.5);
            waited += 0.5;
        }
        ASSERT_TRUE(response.has_value());
        EXPECT_DOUBLE_EQ(waited, row.waited);
        // Builds the same form as askOverSocket: canonical JSON for a success, code and message
        // for a failure.
        const std::string text = response->ok() ? json::canonical(*response->result)
                                                : std::string(rawValue(response->error->code())) + " " +
                                                      response->error->message();
        EXPECT_EQ(text, row.expected);
        const auto verbs = helper->verbs();
        ASSERT_FALSE(verbs.empty());
        EXPECT_EQ(verbs.front(), "stop");
        // One is taken off for the stop at the front; what remains are the run requests, five or
        // seven.
        EXPECT_EQ(verbs.size() - 1, row.runs);
    }
}

}  // namespace
}  // namespace marnow
