// Watchers wiring: watch-path starts, keep-alive path conditions, and the
// rebuilding of the path watchers. The watchers are fakes fed by the test,
// except in the last test, which touches a real file under a real watcher.
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/platform/daemon/DaemonSocket.hpp"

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

TEST(DaemonWatchersTest, PathWatcherIsReplacedOnlyWhenTheArmedPathsChange) {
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
    EXPECT_EQ(h.watchers().pathWatchers().size(), 1u);

    EXPECT_EQ(test::askOverSocket(h, IPCVerb::enable, "com.r.c"),
              R"({"changed":true,"enabled":true,"label":"com.r.c"})");
    const auto watchers = h.watchers().pathWatchers();
    ASSERT_EQ(watchers.size(), 2u);
    EXPECT_TRUE(*watchers[0].stopped);
    EXPECT_EQ(watchers[1].paths, (std::set<std::string>{p, q}));
    EXPECT_FALSE(*watchers[1].stopped);

    // Disabling every job that names a path leaves no watcher at all.
    for (const char* label : {"com.r.a", "com.r.b", "com.r.c"}) {
        test::askOverSocket(h, IPCVerb::disable, label);
    }
    EXPECT_TRUE(h.daemon().watchers().watchedPaths().empty());
    EXPECT_TRUE(*h.watchers().pathWatchers().back().stopped);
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

}  // namespace
}  // namespace marnow
