// Watchers wiring: watch-path starts, keep-alive path conditions, and how
// the path watchers follow the armed paths. The watchers are fakes fed by
// the test, except in the tests that touch real files under real watchers,
// some beside a volume that does not answer.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "tests/platform/daemon/DaemonSocket.hpp"
#include "tests/platform/daemon/DeadVolume.hpp"

namespace marnow {
namespace {

using test::DaemonHarness;

PathObservation observed(const std::string& path, bool exists, PathObservation::Kind kind) {
    return PathObservation{path, exists, kind, false};
}

std::size_t launchesOf(DaemonHarness& h, const std::string& label) {
    const auto requests = h.launcher().requests();
    return static_cast<std::size_t>(std::count_if(requests.begin(), requests.end(),
                                                  [&](const LaunchRequest& r) { return r.label == label; }));
}

TEST(DaemonWatchersTest, AWatchPathStartsItsArmedJobsOnlyWhenItChanges) {
    DaemonHarness h;
    const std::string p = h.supportDir() + "/watched/p";
    const std::string q = h.supportDir() + "/watched/q";
    h.writeJob("com.w.a", R"("enabled":true,"triggers":{"watchPaths":[")" + p + R"("]})");
    h.writeJob("com.w.off", R"("enabled":false,"triggers":{"watchPaths":[")" + p + R"("]})");
    h.writeJob("com.w.b", R"("enabled":true,"triggers":{"watchPaths":[")" + q + R"("]})");
    h.start();
    const auto watch = h.watchers().watcherFor({p, q});
    ASSERT_TRUE(watch.has_value());
    EXPECT_EQ(watch->debounce, 2);

    // A new watcher's first observations start nothing; a change of q starts
    // b alone (and, handled in order, shows the initial ones were handled).
    watch->feed.yield(observed(p, false, PathObservation::Kind::initial));
    watch->feed.yield(observed(q, false, PathObservation::Kind::initial));
    watch->feed.yield(observed(q, true, PathObservation::Kind::changed));
    ASSERT_TRUE(h.settleUntil([&] { return h.launcher().launches() == 1; }));
    EXPECT_EQ(launchesOf(h, "com.w.b"), 1u);

    watch->feed.yield(observed(p, true, PathObservation::Kind::changed));
    ASSERT_TRUE(h.settleUntil([&] { return h.launcher().launches() == 2; }));
    EXPECT_EQ(launchesOf(h, "com.w.a"), 1u);
    EXPECT_EQ(launchesOf(h, "com.w.off"), 0u);
    const auto& a = h.daemon().jobs().at("com.w.a");
    ASSERT_TRUE(a.book.run.has_value());
    EXPECT_EQ(a.book.run->trigger, RunTrigger::watchPath);
}

TEST(DaemonWatchersTest, KeepAlivePathConditionStartsRespawnsAndNeverStops) {
    DaemonHarness h;
    const std::string flag = h.supportDir() + "/flag";
    // Run while the flag exists: nothing runs at load, the flag is absent.
    h.writeJob("com.c.keep", R"("enabled":true,"triggers":{"keepAlive":{"mode":"never","pathState":{")" +
                                 flag + R"(":true}}},"limits":{"throttleSeconds":10})");
    h.writeJob("com.c.other", R"("enabled":true,"triggers":{"keepAlive":{"mode":"never","pathState":{")" +
                                  flag + R"(":true}}})");
    h.start();
    h.advance(30);
    const auto& keep = h.daemon().jobs().at("com.c.keep");
    ASSERT_EQ(keep.sup.phase.name(), "idle");
    ASSERT_EQ(h.launcher().launches(), 0u);
    // Both jobs watch the one path through one watcher.
    const auto watch = h.watchers().watcherFor({flag});
    ASSERT_TRUE(watch.has_value());

    // The condition comes true: both idle jobs start.
    watch->feed.yield(observed(flag, true, PathObservation::Kind::changed));
    ASSERT_TRUE(h.settleUntil([&] { return h.launcher().launches() == 2; }));
    h.advance(1);
    ASSERT_EQ(keep.sup.phase.name(), "running");
    EXPECT_EQ(keep.book.run->trigger, RunTrigger::condition);

    // An exit while it holds is respawned.
    h.launcher().exit(keep.book.run->pid, 0);
    h.daemon().children().reap();
    h.advance(11);
    EXPECT_EQ(launchesOf(h, "com.c.keep"), 2u);
    EXPECT_EQ(keep.sup.phase.name(), "running");

    // The condition stops holding: the running job is not stopped.
    const auto signalsBefore = h.launcher().signals().size();
    watch->feed.yield(observed(flag, false, PathObservation::Kind::changed));
    watch->feed.yield(observed(flag, false, PathObservation::Kind::changed));
    h.settleUntil([&] { return false; });
    EXPECT_EQ(keep.sup.phase.name(), "running");
    EXPECT_EQ(h.launcher().signals().size(), signalsBefore);
    // ... and once it has ended it stays down.
    h.launcher().exit(keep.book.run->pid, 0);
    h.daemon().children().reap();
    h.advance(60);
    EXPECT_EQ(launchesOf(h, "com.c.keep"), 2u);
    EXPECT_EQ(keep.sup.phase.name(), "idle");
}

// The path watcher follows the paths that armed jobs name: a change of the
// set moves the one watcher (what it knows of the paths that stay is kept),
// an empty set stops it, and what it says about a path it no longer watches
// is dropped.
TEST(DaemonWatchersTest, ThePathWatcherFollowsTheArmedPaths) {
    DaemonHarness h;
    const std::string p = h.supportDir() + "/p";
    const std::string q = h.supportDir() + "/q";
    h.writeJob("com.r.a", R"("enabled":true,"triggers":{"watchPaths":[")" + p + R"("]})");
    h.writeJob("com.r.b", R"("enabled":false,"triggers":{"watchPaths":[")" + p + R"("]})");
    h.writeJob("com.r.c", R"("enabled":false,"triggers":{"watchPaths":[")" + q + R"("]})");
    h.start();
    ASSERT_EQ(h.watchers().pathWatchers().size(), 1u);
    EXPECT_EQ(h.daemon().watchers().watchedPaths(), (std::set<std::string>{p}));

    EXPECT_EQ(test::askOverSocket(h, IPCVerb::enable, "com.r.b"),
              R"({"changed":true,"enabled":true,"label":"com.r.b"})");
    ASSERT_EQ(h.watchers().pathWatchers().size(), 1u);
    EXPECT_EQ(h.watchers().pathWatchers()[0].moves.size(), 1u) << "the same paths: nothing moves";

    EXPECT_EQ(test::askOverSocket(h, IPCVerb::enable, "com.r.c"),
              R"({"changed":true,"enabled":true,"label":"com.r.c"})");
    ASSERT_EQ(h.watchers().pathWatchers().size(), 1u);
    auto watcher = h.watchers().pathWatchers()[0];
    EXPECT_EQ(watcher.moves, (std::vector<std::set<std::string>>{{p}, {p, q}}));
    EXPECT_FALSE(*watcher.stopped);

    // What the watcher says of q after q left it changes nothing.
    test::askOverSocket(h, IPCVerb::disable, "com.r.c");
    EXPECT_EQ(h.watchers().pathWatchers()[0].paths, (std::set<std::string>{p}));
    watcher.feed.yield(observed(q, false, PathObservation::Kind::notAnswering));
    watcher.feed.yield(observed(p, false, PathObservation::Kind::notAnswering));
    ASSERT_TRUE(h.settleUntil([&] { return h.log().contains("path.notAnswering path=" + p); }));
    EXPECT_FALSE(h.log().contains("path.notAnswering path=" + q));

    // Disabling every job that names a path leaves no watcher at all.
    for (const char* label : {"com.r.a", "com.r.b"}) {
        test::askOverSocket(h, IPCVerb::disable, label);
    }
    EXPECT_TRUE(h.daemon().watchers().watchedPaths().empty());
    EXPECT_TRUE(*h.watchers().pathWatchers().back().stopped);
    EXPECT_TRUE(h.log().contains("path.answering path=" + p)) << "a path no longer watched is forgotten";
    test::askOverSocket(h, IPCVerb::enable, "com.r.a");
    ASSERT_EQ(h.watchers().pathWatchers().size(), 2u);
    EXPECT_EQ(h.watchers().pathWatchers()[1].paths, (std::set<std::string>{p}));
    h.stop();
}

TEST(DaemonWatchersTest, ARealFileChangeUnderARealWatcherStartsTheJob) {
    DaemonHarness h;
    h.deps().makePathWatcher = systemPathWatchFactory();
    h.config().watchPathDebounce = 0.05;
    const std::string file = h.supportDir() + "/inbox";
    h.writeJob("com.real.job", R"("enabled":true,"triggers":{"watchPaths":[")" + file + R"("]})");
    h.start();
    // The first write may land before the watcher's first look (then it is
    // its initial state); the second is a change either way.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    test::writeFile(file, "one");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    h.settle();
    test::writeFile(file, "two, longer");
    // The latency and the debounce count on the daemon's virtual clock:
    // each round lets the real inotify event arrive, then moves the time.
    bool started = false;
    for (int i = 0; i < 500 && !started; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        h.settle();
        h.advance(0.05);
        started = h.launcher().launches() >= 1;
    }
    ASSERT_TRUE(started);
    EXPECT_EQ(h.launcher().requests().front().label, "com.real.job");
}

IPCRequest verbFor(IPCVerb verb, const std::string& label) {
    IPCRequest request;
    request.id = "t";
    request.verb = verb;
    request.label = label;
    if (verb == IPCVerb::tail) {
        request.stream = IPCLogStream::stdOut;
        request.lines = 10;
    }
    return request;
}

// A mount table with a network mount at /dead, the stand-in volume's root.
const char* const kDeadMount =
    "21 1 0:20 / / rw - ext4 /dev/vda rw\n"
    "44 21 0:44 / /dead rw - nfs4 nas:/export rw\n";

// The daemon's own work with real watchers (on virtual time): each round
// lets real inotify events arrive, then moves the time.
template <class Done>
bool runUntil(DaemonHarness& h, Done done) {
    for (int i = 0; i < 500 && !done(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        h.settle();
        h.advance(0.1);
    }
    return done();
}

// A job watching paths on a volume that does not answer, switched off and on
// twelve times: its paths hold the calls they held before the switches, not
// one more per switch, and beside them the daemon's local work goes on: a
// local log's tail answers with its lines, health names no local path, and a
// job file dropped in the jobs folder is seen.
TEST(DaemonWatchersTest, SwitchingAJobThatWatchesADeadVolumeHoldsNoMoreCallsOnIt) {
    DaemonHarness h;
    h.deps().makePathWatcher = systemPathWatchFactory();
    h.deps().makeFolderWatcher = systemFolderWatchFactory();
    h.deps().mounts = MountTable::fromText(kDeadMount);
    test::DeadVolume dead(h);
    const std::string local = h.supportDir() + "/inbox";
    const std::string log = h.supportDir() + "/out.log";
    test::writeFile(log, "one\ntwo\n");
    h.writeJob("com.t.dead", R"("enabled":true,"triggers":{"watchPaths":[")" + dead.path("inbox") +
                                 R"("],"keepAlive":{"mode":"never","pathState":{")" + dead.path("up") +
                                 R"(":true}}})");
    h.writeJob("com.t.local", R"("enabled":true,"triggers":{"watchPaths":[")" + local +
                                  R"("],"keepAlive":{"mode":"never","pathState":{")" + local +
                                  R"(":true}}})");
    h.writeJob("com.t.log", R"("enabled":true,"triggers":{"manual":true},"stdout":")" + log + R"(")");
    h.start();
    // The watchers' first looks at the dead paths, past their time-out, then
    // the probe of their mount, past its own.
    ASSERT_TRUE(dead.waitForHanging(2));
    h.advance(5.01);
    ASSERT_TRUE(dead.waitForHanging(3)) << "the mount's probe";
    h.advance(5.01);
    VolumeCalls& volumes = h.daemon().pools().volumes();
    EXPECT_EQ(volumes.silentMounts(), std::vector<std::string>{"/dead"});
    const std::size_t hung = volumes.hungCalls();
    const std::size_t hungThreads = volumes.pool().overdueThreads();
    EXPECT_EQ(hung, 3u) << "the two dead paths and the probe of their mount";

    for (int i = 0; i < 12; ++i) {
        ASSERT_TRUE(h.ask(verbFor(IPCVerb::disable, "com.t.dead")).ok()) << i;
        h.advance(1);
        ASSERT_TRUE(h.ask(verbFor(IPCVerb::enable, "com.t.dead")).ok()) << i;
        h.advance(1);
    }
    EXPECT_EQ(dead.hanging(), 3) << "no new call on the volume that does not answer";
    EXPECT_EQ(volumes.hungCalls(), hung);
    // The threads the dead volume holds are its hung calls', not one more
    // per switch; the others count against the pool's width.
    EXPECT_EQ(volumes.pool().overdueThreads(), hungThreads);
    EXPECT_LE(volumes.pool().threads(), volumes.pool().width() + hungThreads);

    const IPCResponse tail = h.ask(verbFor(IPCVerb::tail, "com.t.log"));
    ASSERT_TRUE(tail.ok());
    EXPECT_EQ(json::canonical(*tail.result->find("lines")), R"(["one","two"])");

    const auto alerts = h.daemon().health().alerts();
    const auto silent = std::find_if(alerts.begin(), alerts.end(),
                                     [](const std::string& a) { return a.starts_with("paths not"); });
    ASSERT_NE(silent, alerts.end());
    EXPECT_NE(silent->find(dead.path("inbox") + " for com.t.dead"), std::string::npos) << *silent;
    for (const auto& alert : alerts) {
        EXPECT_EQ(alert.find(h.supportDir()), std::string::npos) << "a local path named: " << alert;
    }

    h.writeJob("com.t.new", R"("enabled":true,"triggers":{"manual":true})");
    EXPECT_TRUE(runUntil(h, [&] { return h.daemon().jobs().contains("com.t.new"); }));
    h.stop();
}

// A path that stays watched while other jobs are switched keeps what its
// watcher knows of it: a change made meanwhile still starts its job.
TEST(DaemonWatchersTest, AChangeMadeWhileAnotherJobIsSwitchedStillStartsTheJob) {
    DaemonHarness h;
    h.deps().makePathWatcher = systemPathWatchFactory();
    h.config().watchPathDebounce = 0.05;
    const std::string p = h.supportDir() + "/p";
    const std::string q = h.supportDir() + "/q";
    h.writeJob("com.t.a", R"("enabled":true,"triggers":{"watchPaths":[")" + p + R"("]})");
    h.writeJob("com.t.b", R"("enabled":true,"triggers":{"watchPaths":[")" + q + R"("]})");
    h.start();
    test::writeFile(p, "one");
    ASSERT_TRUE(h.ask(verbFor(IPCVerb::disable, "com.t.b")).ok());
    ASSERT_TRUE(h.ask(verbFor(IPCVerb::enable, "com.t.b")).ok());
    ASSERT_TRUE(runUntil(h, [&] { return h.launcher().launches() >= 1; }));
    EXPECT_EQ(h.launcher().requests().front().label, "com.t.a");
}

// A watcher's call that returns after the daemon and its io_context are gone
// touches nothing of them (the sanitizers' run would see it).
TEST(DaemonWatchersTest, AWatcherCallThatReturnsAfterTheDaemonIsGoneTouchesNothingOfIt) {
    struct Held {
        std::atomic<bool> released{false};
        std::atomic<bool> harnessGoing{false};
        std::atomic<int> inside{0};
    };
    auto held = std::make_shared<Held>();
    const auto waitUntil = [](const std::function<bool()>& done) {
        for (int i = 0; i < 10000 && !done(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return done();
    };
    std::shared_ptr<VolumeCalls> volumes;
    {
        DaemonHarness h;
        h.deps().makePathWatcher = systemPathWatchFactory();
        h.deps().statPath = [&h, held](const std::string& path, struct stat& out) {
            if (path.rfind("/dead/", 0) != 0) {
                return ::stat(path.c_str(), &out) == 0 ? 0 : errno;
            }
            ++held->inside;
            // Counted as parked while the harness lives, then not.
            h.parkWhile([&held] { return !held->released && !held->harnessGoing; });
            --held->inside;
            while (!held->released) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            return ENOTCONN;
        };
        h.writeJob("com.t.watch", R"("enabled":true,"triggers":{"watchPaths":["/dead/inbox"]})");
        h.start();
        ASSERT_TRUE(waitUntil([&] { return held->inside == 1; }));
        h.advance(5.01);
        volumes = h.daemon().pools().sharedVolumes();
        h.stop();
        held->harnessGoing = true;
        ASSERT_TRUE(waitUntil([&] { return held->inside == 0; }));
    }
    held->released = true;
    // Until the call's thread is done, with what it does after the call.
    EXPECT_TRUE(waitUntil([&] { return volumes->pool().overdueThreads() == 0; }));
}

}  // namespace
}  // namespace marnow
