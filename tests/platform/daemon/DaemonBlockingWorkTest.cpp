// Blocking work the daemon hands to its pools: a call that never returns
// (a path on a volume that stopped answering) holds up neither the daemon's
// answers nor any other kind of work, and a stop ends all the same.
#include <gtest/gtest.h>
#include <sys/file.h>

#include <algorithm>
#include <asio/co_spawn.hpp>

#include <asio/post.hpp>

#include <atomic>
#include <future>
#include <mutex>

#include "core/json/JSON.hpp"
#include "tests/platform/daemon/DaemonHarness.hpp"
#include "tests/platform/daemon/DaemonSocket.hpp"
#include "tests/platform/daemon/DeadVolume.hpp"

namespace marnow {
namespace {

using test::DaemonHarness;
using test::DeadVolume;

class CountingHelper final : public RootHelperClient {
  public:
    HelperExchangeResult send(const HelperRequest& request) override {
        const std::lock_guard lock(mutex_);
        requests_.push_back(request);
        return {HelperResponse::success(request.id, JSONValue::object({{"pid", JSONValue(4242)}}))};
    }
    std::size_t requests() const {
        const std::lock_guard lock(mutex_);
        return requests_.size();
    }

  private:
    mutable std::mutex mutex_;
    std::vector<HelperRequest> requests_;
};

IPCRequest requestFor(IPCVerb verb, const std::string& label) {
    IPCRequest request;
    request.id = "t";
    request.verb = verb;
    request.label = label;
    return request;
}

std::vector<std::string> launchedLabels(DaemonHarness& h) {
    std::vector<std::string> labels;
    for (const auto& request : h.launcher().requests()) {
        labels.push_back(request.label);
    }
    std::sort(labels.begin(), labels.end());
    return labels;
}

// Four jobs whose required paths lie on a volume that does not answer: their
// gate checks hang, and yet a root job is sent to the helper, a job that
// needs a host starts, `enable` answers, and a stop flushes the deferred
// ledger work and ends.
TEST(DaemonBlockingWorkTest, FourHungGateChecksHoldUpNoOtherKindOfWork) {
    DaemonHarness h;
    auto helper = std::make_shared<CountingHelper>();
    h.deps().rootHelper = helper;
    DeadVolume dead(h);
    for (int i = 1; i <= 4; ++i) {
        h.writeJob("com.t.hung" + std::to_string(i),
                   R"("enabled":true,"triggers":{"atStart":true},"policy":{"requiresPaths":[")" +
                       dead.path("inbox" + std::to_string(i)) + R"("]})");
    }
    h.writeJob("com.t.root", R"("enabled":true,"triggers":{"atStart":true},"policy":{"runAs":"root"})");
    h.writeJob("com.t.tcp",
               R"("enabled":true,"triggers":{"atStart":true},"policy":{"requiresTCP":["db.example:5432"]})");
    // Imported: enabling it asks launchd first.
    h.writeJob("com.t.later",
               R"("enabled":false,"triggers":{"manual":true},)"
               R"("origin":{"importedFrom":"/Users/o/Library/LaunchAgents/com.t.later.plist"})");
    h.writeJob("com.t.gone", R"("enabled":true,"triggers":{"manual":true})");
    h.setReachable("db.example:5432");
    h.start();
    ASSERT_TRUE(dead.waitForHanging(4));

    EXPECT_EQ(helper->requests(), 1u) << "the root job was sent to the helper";
    EXPECT_EQ(launchedLabels(h), std::vector<std::string>{"com.t.tcp"});
    const IPCResponse enabled = h.ask(requestFor(IPCVerb::enable, "com.t.later"));
    ASSERT_TRUE(enabled.ok()) << (enabled.error ? enabled.error->message() : "");
    EXPECT_TRUE(h.daemon().jobs().at("com.t.later").def.enabled);

    // A removal deferred while another program holds ledger.lock is flushed
    // by the stop, which ends although the gate checks still hang.
    {
        test::HeldFlock lock(h.supportDir() + "/ledger.lock");
        h.removeJobFile("com.t.gone");
        h.daemon().jobs().reload(false);
        h.advance(1.2);
        ASSERT_FALSE(h.daemon().jobs().contains("com.t.gone"));
        ASSERT_EQ(h.daemon().ledgerWork().removals(), std::set<std::string>{"com.t.gone"});
    }
    h.stop();
    EXPECT_TRUE(h.daemon().stopped());
    EXPECT_TRUE(h.daemon().ledgerWork().removals().empty());
    const auto ledger = LedgerFile(h.supportDir(), h.deps().ledgerSigner).read();
    ASSERT_TRUE(ledger.isOk());
    EXPECT_FALSE(ledger.ifOk()->jobs.contains("com.t.gone"));
    EXPECT_EQ(dead.hanging(), 4);
}

std::vector<std::string> alertsOf(DaemonHarness& h) {
    std::vector<std::string> out;
    for (const auto& alert : h.daemon().health().alerts()) {
        if (alert.rfind("paths not answering", 0) == 0) {
            out.push_back(alert);
        }
    }
    return out;
}

int linesStartingWith(DaemonHarness& h, const std::string& start) {
    int count = 0;
    for (const auto& message : h.log().messages()) {
        count += message.rfind(start, 0) == 0 ? 1 : 0;
    }
    return count;
}

// A required path that does not answer holds up the jobs that name it and
// no other: a job whose path lies in the home is checked and runs at once
// beside four calls that hang; after the time-out the hung jobs' starts are
// skipped with that reason, the path is logged once and named in health, and
// the calls are let go. Once the volume answers again, so does the path.
TEST(DaemonBlockingWorkTest, APathThatDoesNotAnswerHoldsUpOnlyTheJobsThatNameIt) {
    DaemonHarness h;
    DeadVolume dead(h);
    for (const char* name : {"a", "b", "c", "d"}) {
        h.writeJob(std::string("com.t.hung.") + name,
                   R"("enabled":true,"triggers":{"atStart":true},"limits":{"throttleSeconds":1},)"
                   R"("policy":{"requiresPaths":[")" +
                       dead.path(name) + R"("]})");
    }
    // Its check is asked last, beside the four that hang.
    const std::string home = h.supportDir() + "/jobs";
    h.writeJob("com.t.other", R"("enabled":true,"triggers":{"atStart":true},"policy":{"requiresPaths":[")" +
                                  home + R"("]})");
    h.start();
    ASSERT_TRUE(dead.waitForHanging(4));
    h.settle();
    EXPECT_EQ(launchedLabels(h), std::vector<std::string>{"com.t.other"}) << "before the time-out";

    h.advance(5.01);
    EXPECT_EQ(launchedLabels(h), std::vector<std::string>{"com.t.other"});
    EXPECT_EQ(h.status("com.t.hung.a").find("lastSkip")->asString(),
              "waiting for required path: " + dead.path("a") + " does not answer");
    ASSERT_EQ(alertsOf(h).size(), 1u);
    EXPECT_EQ(alertsOf(h)[0], "paths not answering: 4 (" + dead.path("a") + " for com.t.hung.a; " +
                                  dead.path("b") + " for com.t.hung.b; " + dead.path("c") +
                                  " for com.t.hung.c; " + dead.path("d") +
                                  " for com.t.hung.d) - their volume does not answer; the jobs "
                                  "that need them wait, and each is checked again");

    // The retries ask no new call of a path whose call has not returned,
    // and say nothing new in the log.
    h.advance(30);
    EXPECT_EQ(dead.hanging(), 4);
    EXPECT_GE(h.status("com.t.hung.a").find("skipCount")->asInt(), 3);
    EXPECT_EQ(linesStartingWith(h, "path.notAnswering path=" + dead.path("a")), 1);

    // The volume answers again (the paths are not there): so do the paths.
    dead.revive();
    h.settle();
    EXPECT_TRUE(alertsOf(h).empty());
    EXPECT_EQ(linesStartingWith(h, "path.answering path=" + dead.path("a")), 1);
    h.advance(60);
    EXPECT_EQ(h.status("com.t.hung.a").find("lastSkip")->asString(),
              "waiting for required path " + dead.path("a"));
}

// The answer of a request that waits on the daemon's virtual clock.
class PendingAnswer {
  public:
    PendingAnswer(DaemonHarness& h, IPCRequest request) {
        asio::co_spawn(h.io(), h.daemon().verbs().answer(std::move(request)),
                       [this](std::exception_ptr, IPCResponse r) { response_ = std::move(r); });
        h.settle();
    }
    const std::optional<IPCResponse>& response() const { return response_; }

  private:
    std::optional<IPCResponse> response_;
};

IPCRequest tailOf(const std::string& label) {
    IPCRequest request = requestFor(IPCVerb::tail, label);
    request.stream = IPCLogStream::stdOut;
    request.lines = 10;
    return request;
}

// Start-up, the answers, the ticks and a reload go on while keep-alive and
// watched paths and a log lie on a volume that does not answer: the real
// path watcher makes its calls on the pool, tail answers with its reason at
// its time-out (and at once while that read has not returned), and each path
// is named in health.
TEST(DaemonBlockingWorkTest, StartUpAndReloadsGoOnBesideAVolumeThatDoesNotAnswer) {
    DaemonHarness h;
    h.deps().makePathWatcher = systemPathWatchFactory();
    DeadVolume dead(h);
    h.writeJob("com.t.alive", R"("enabled":true,"triggers":{"keepAlive":{"mode":"never","pathState":{")" +
                                  dead.path("up") + R"(":true}}})");
    h.writeJob("com.t.watch",
               R"("enabled":true,"triggers":{"watchPaths":[")" + dead.path("inbox") + R"("]})");
    h.writeJob("com.t.log",
               R"("enabled":true,"triggers":{"manual":true},"stdout":")" + dead.path("out.log") + R"(")");
    h.writeJob("com.t.tick", R"("enabled":true,"triggers":{"interval":1},"limits":{"throttleSeconds":1})");
    h.start();
    EXPECT_TRUE(h.daemon().ready());
    // The keep-alive path's and the watched path's first calls wait; the start did not.
    EXPECT_TRUE(dead.waitForHanging(2)) << "the calls still wait: the start did not";
    EXPECT_TRUE(h.ask(requestFor(IPCVerb::list, "")).ok());

    PendingAnswer tail(h, tailOf("com.t.log"));
    EXPECT_FALSE(tail.response().has_value()) << "the read waits";
    h.advance(5.01);
    ASSERT_TRUE(tail.response().has_value());
    const std::string reason = "cannot read " + dead.path("out.log") + ": the log's volume does not answer";
    EXPECT_EQ(
        json::canonical(*tail.response()->result),
        R"({"lines":[],"problem":{"code":"unreadable","message":")" + reason + R"("},"truncated":false})");
    const IPCResponse again = h.ask(tailOf("com.t.log"));
    EXPECT_EQ(again.result->find("problem")->find("message")->asString(), reason) << "at once";

    // The interval job runs on time, one run after the other.
    const auto ticks = [&h] {
        std::size_t count = 0;
        for (const auto& request : h.launcher().requests()) {
            count += request.label == "com.t.tick" ? 1 : 0;
        }
        return count;
    };
    ASSERT_EQ(ticks(), 1u);
    h.launcher().exit(h.launcher().lastPid(), 0);
    h.daemon().children().reap();
    h.advance(2);
    EXPECT_EQ(ticks(), 2u);
    ASSERT_EQ(alertsOf(h).size(), 1u);
    for (const std::string& named :
         {dead.path("up") + " for com.t.alive", dead.path("inbox") + " for com.t.watch",
          dead.path("out.log") + " for com.t.log"}) {
        EXPECT_NE(alertsOf(h)[0].find(named), std::string::npos) << named << " in " << alertsOf(h)[0];
    }

    // A reload that adds a job watching the volume does not wait either.
    h.writeJob("com.t.watch2",
               R"("enabled":true,"triggers":{"watchPaths":[")" + dead.path("inbox2") + R"("]})");
    h.daemon().jobs().reload(false);
    EXPECT_TRUE(h.daemon().jobs().contains("com.t.watch2"));
    EXPECT_TRUE(h.ask(requestFor(IPCVerb::status, "com.t.watch2")).ok());

    dead.revive();
    h.settle();
    h.advance(3);
    EXPECT_TRUE(alertsOf(h).empty()) << (alertsOf(h).empty() ? "" : alertsOf(h).front());
    h.stop();
}

// A gate check answered after the job's definition was replaced is about a
// definition the job no longer has: the answer is dropped and the gates are
// asked again for the current one.
TEST(DaemonBlockingWorkTest, AGateAnswerForAReplacedDefinitionIsDroppedAndAskedAgain) {
    DaemonHarness h;
    // Long enough to live on the heap, where a read after it was freed shows.
    const std::string sentinel = h.supportDir() + "/quit-sentinel-of-the-first-definition";
    auto answer = std::make_shared<std::atomic<bool>>(false);
    h.deps().statPath = [&h, sentinel, answer](const std::string& path, struct stat& out) {
        if (path == sentinel) {
            h.parkWhile([answer] { return !answer->load(); });
            return 0;  // present
        }
        return ::stat(path.c_str(), &out) == 0 ? 0 : errno;
    };
    h.writeJob("com.t.gated", R"("enabled":true,"triggers":{"atStart":true},"policy":{"quitSentinel":")" +
                                  sentinel + R"("})");
    h.start();
    ASSERT_EQ(h.blockedReads(), 1);
    // The owner's new definition has no sentinel; then the old check answers.
    h.writeJob("com.t.gated", R"("enabled":true,"triggers":{"atStart":true})");
    h.daemon().jobs().reload(false);
    answer->store(true);
    // The check's thread counts as parked until it has seen the answer.
    ASSERT_TRUE(h.settleUntil([&h] { return h.blockedReads() == 0; }));
    h.settle();
    EXPECT_EQ(launchedLabels(h), std::vector<std::string>{"com.t.gated"});
    EXPECT_FALSE(h.log().contains("quit sentinel present"));
    EXPECT_EQ(linesStartingWith(h, "launch.gates.again label=com.t.gated"), 1);
}

// Expired trash proofs are pruned on the ledger pool: while another program
// holds ledger.lock the daemon does not wait for it, and the pruning goes
// on once the lock is free.
TEST(DaemonBlockingWorkTest, TrashProofsArePrunedWithoutWaitingForTheLedgerLock) {
    DaemonHarness h;
    ::mkdir((h.supportDir() + "/jobs/.trash").c_str(), 0700);
    LedgerFile(h.supportDir(), h.deps().ledgerSigner).update([](HashLedger& l) {
        l.trashed["gone.1.json"] = SHA256::hex("x");  // its file is no longer in the trash
    });
    auto trashed = [&h] {
        return LedgerFile(h.supportDir(), h.deps().ledgerSigner).read().ifOk()->trashed.size();
    };
    {
        test::HeldFlock lock(h.supportDir() + "/ledger.lock");
        h.start();
        EXPECT_TRUE(h.daemon().ready());
        EXPECT_EQ(trashed(), 1u) << "the pruning waits for the lock, the daemon does not";
    }
    EXPECT_TRUE(h.settleUntil([&] { return trashed() == 0; }));
}

// The control socket's limits run on a thread of their own: while the
// engine's executor is held up, a request is answered `timeout` at the
// handler's time-out and gives its in-flight place back, so the requests
// after it are taken, not refused busy, and never go unanswered.
TEST(DaemonBlockingWorkTest, TheControlSocketAnswersWhileTheEngineIsHeldUp) {
    DaemonHarness h;
    auto clock = std::make_shared<ManualControlClock>();
    h.deps().controlClock = clock;
    h.writeJob("com.t.x", R"("enabled":true,"triggers":{"manual":true})");
    h.start();
    std::promise<void> held;
    std::promise<void> release;
    const test::ExecutorThread executor(h.io());
    asio::post(h.io(), [&held, released = release.get_future().share()] {
        held.set_value();
        released.wait();
    });
    held.get_future().wait();
    const std::string timeout = test::failureLine(
        "t", IPCErrorCode::timeout, "the daemon did not answer in 10.0 s; the request may still complete");
    for (int round = 0; round < 10; ++round) {  // more than its eight in-flight places
        test::RawClient client(h.supportDir() + "/run/control.sock");
        client.send(test::requestFor(IPCVerb::kickstart, "com.t.x") + "\n");
        ASSERT_TRUE(test::advanceUntil(*clock, 10, [&] {
            return client.readable(std::chrono::milliseconds(10));
        })) << round;
        EXPECT_EQ(client.readLine(), timeout) << round;
    }
    release.set_value();
}

// A gate check and a tail refused on a path because another user's call on
// it (a watcher's first look) has not returned name the path in health; once
// that call returns, the path answers for them too, though neither the
// manual job nor the tail asks again.
TEST(DaemonBlockingWorkTest, APathRefusedForAnotherUsersHungCallAnswersForEveryUseOnceThatCallReturns) {
    DaemonHarness h;
    h.deps().makePathWatcher = systemPathWatchFactory();
    DeadVolume dead(h);
    const std::string shared = dead.path("shared");
    h.writeJob("com.t.watch", R"("enabled":true,"triggers":{"watchPaths":[")" + shared + R"("]})");
    h.writeJob("com.t.need", R"("enabled":true,"triggers":{"manual":true},"policy":{"requiresPaths":[")" +
                                 shared + R"("]})");
    h.writeJob("com.t.log", R"("enabled":true,"triggers":{"manual":true},"stdout":")" + shared + R"(")");
    h.start();
    ASSERT_TRUE(dead.waitForHanging(1)) << "the watcher's first look";
    h.advance(5.01);

    ASSERT_TRUE(h.ask(requestFor(IPCVerb::kickstart, "com.t.need")).ok());
    h.settle();
    EXPECT_TRUE(launchedLabels(h).empty());
    const IPCResponse tail = h.ask(tailOf("com.t.log"));
    ASSERT_TRUE(tail.ok());
    EXPECT_EQ(tail.result->find("problem")->find("message")->asString(),
              "cannot read " + shared + ": the log's volume does not answer");
    EXPECT_EQ(dead.hanging(), 1) << "refused without a call of their own";
    ASSERT_EQ(alertsOf(h).size(), 1u);
    EXPECT_NE(alertsOf(h)[0].find(shared + " for com.t.log, com.t.need, com.t.watch"), std::string::npos)
        << alertsOf(h)[0];

    dead.revive();
    h.settle();
    h.advance(3);
    EXPECT_TRUE(alertsOf(h).empty()) << (alertsOf(h).empty() ? "" : alertsOf(h).front());
    EXPECT_EQ(linesStartingWith(h, "path.answering"), 1);
    h.stop();
}

// A Keychain read let go inside the harness's stand-in when the harness
// goes: the harness releases it and waits until it has left the stand-in
// (the read goes on with the harness's secrets after it wakes, which the
// sanitizers' run saw freed under load before).
TEST(DaemonBlockingWorkTest, TheHarnessGoesOnlyOnceNoPoolThreadIsInsideItsStandIns) {
    std::map<std::string, EnvValue, std::less<>> values;
    for (int i = 0; i < 100000; ++i) {
        values.emplace("VAR" + std::to_string(i), EnvValue::keychain("account" + std::to_string(i % 7)));
    }
    const JobEnvironment env(std::move(values));
    std::atomic<std::size_t> failed{0};
    std::thread reader;
    {
        DaemonHarness h;
        h.setSecret("account1", "one");
        h.blockKeychain();
        reader = std::thread(
            [resolve = h.deps().resolveKeychain, &env, &failed] { failed = resolve(env).failed.size(); });
        for (int i = 0; i < 10000 && h.blockedReads() == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_EQ(h.blockedReads(), 1);
    }
    reader.join();
    EXPECT_EQ(failed.load(), 100000U - 100000U / 7 - (100000U % 7 > 1 ? 1 : 0))
        << "every account but account1";
}

}  // namespace
}  // namespace marnow
