#include "MarnowPlatform/watch/PathWatcher.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <asio/post.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "MarnowPlatform/linux/Inotify.hpp"
#include "MarnowPlatform/log/LogSink.hpp"
#include "tests/platform/watch/HeldVolume.hpp"
#include "tests/platform/watch/InotifyWait.hpp"
#include "tests/platform/watch/TestExecutor.hpp"
#include "tests/support/FixtureClosing.hpp"
#include "tests/support/TestSupport.hpp"

namespace marnow {

// Readable failures: gtest finds this by argument-dependent lookup.
void PrintTo(const PathObservation& observation, std::ostream* out) {
    const char* kinds[] = {" initial", " changed", " notAnswering", " answering"};
    *out << "{" << observation.path << (observation.exists ? " exists" : " missing")
         << kinds[static_cast<int>(observation.kind)]
         << (observation.existenceChanged ? " existenceChanged" : "") << "}";
}

namespace {

using namespace std::chrono_literals;
using Kind = PathObservation::Kind;
using Observations = std::vector<PathObservation>;

// Batch streams handed out by hand: the test offers batches on the newest.
// hold() makes the next preparations wait until release().
class ManualBatches {
  public:
    BatchStreamFactory factory(bool available = true) {
        return [this, available](const WatchExecutor&, const std::vector<std::string>& folders,
                                 double) -> BatchStreamStart {
            std::unique_lock lock(mutex_);
            calls_.push_back(folders);
            changed_.notify_all();
            changed_.wait(lock, [this] { return !held_; });
            if (!available) {
                return {};
            }
            auto [stream, continuation] = makeStream<Batch>();
            current_ = continuation;
            return [stream = stream] { return stream; };
        };
    }
    void offer(Batch batch) {
        std::lock_guard lock(mutex_);
        current_.yield(std::move(batch));
    }
    std::vector<std::vector<std::string>> calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    void hold() {
        std::lock_guard lock(mutex_);
        held_ = true;
    }
    void release() {
        {
            std::lock_guard lock(mutex_);
            held_ = false;
        }
        changed_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false;
    StreamContinuation<Batch> current_;
    std::vector<std::vector<std::string>> calls_;
};

Observations take(PathWatcher& watcher, std::size_t count) {
    Observations taken;
    while (taken.size() < count) {
        std::optional<PathObservation> next;
        if (watcher.observations()->nextFor(10s, next) != Stream<PathObservation>::Wait::value) {
            break;
        }
        taken.push_back(*next);
    }
    return taken;
}

bool quiet(PathWatcher& watcher, std::chrono::milliseconds for_ = 200ms) {
    std::optional<PathObservation> next;
    return watcher.observations()->nextFor(for_, next) == Stream<PathObservation>::Wait::timedOut;
}

class PathWatcherVirtualTime : public ::testing::Test {
  protected:
    // A wake-up, then the debounce (0.5 s of virtual time), then the check.
    void wakeAndCheck(Batch batch) {
        ASSERT_TRUE(executor_.idle());
        const auto deadline = clock_->now() + 500ms;
        batches_.offer(std::move(batch));
        ASSERT_TRUE(clock_->waitForDeadline(deadline)) << "no debounce followed the wake-up";
        clock_->advance(500ms);
    }
    std::unique_ptr<PathWatcher> start(const std::vector<std::string>& paths, bool available = true) {
        auto watcher = std::make_unique<PathWatcher>(executor_.executor(), paths, 0.5, 0.05, 1000.0,
                                                     batches_.factory(available));
        if (!paths.empty()) {
            waitForStreams(1);
        }
        return watcher;
    }
    // The executor with volume calls of the test's own, two threads wide,
    // as the daemon shares its own with its watchers; closed before the
    // executor goes.
    WatchExecutor sharing(StatCall stat) {
        WatchExecutor on = executor_.executor();
        on.stat = std::move(stat);
        VolumeCalls::Options options;
        options.width = 2;
        options.timeout = 5;
        options.stat = on.stat;
        options.pending = on.pending;
        options.threadName = "test.paths";
        volumes_ = VolumeCalls::make(executor_.io(), clock_, options);
        closing_.onThreadOf(executor_.io(), "the test's volume calls",
                            [volumes = volumes_] { volumes->close(); });
        on.volumes = volumes_;
        return on;
    }
    void waitForStreams(std::size_t count) {
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (batches_.calls().size() < count && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(1ms);
        }
        ASSERT_GE(batches_.calls().size(), count);
    }

    test::TempDir dir_;
    std::shared_ptr<ManualDaemonClock> clock_ = std::make_shared<ManualDaemonClock>();
    test::TestExecutor executor_{clock_};
    ManualBatches batches_;
    std::shared_ptr<VolumeCalls> volumes_;
    test::FixtureClosing closing_;  // last: goes first
};

TEST_F(PathWatcherVirtualTime, ReportsFirstStatesThenChangesCreationsAndDeletions) {
    const std::string a = dir_.file("a");
    const std::string b = dir_.file("b");
    test::writeFile(a, "1", 0600);
    auto watcher = start({b, a, a});
    EXPECT_EQ(take(*watcher, 2),
              (Observations{{a, true, Kind::initial, false}, {b, false, Kind::initial, false}}));
    EXPECT_TRUE(quiet(*watcher)) << "a duplicate path is observed once";

    test::writeFile(a, "12", 0600);
    test::writeFile(b, "", 0600);
    wakeAndCheck({dir_.path()});
    EXPECT_EQ(take(*watcher, 2),
              (Observations{{a, true, Kind::changed, false}, {b, true, Kind::changed, true}}));

    ASSERT_EQ(::unlink(a.c_str()), 0);
    wakeAndCheck({a});
    EXPECT_EQ(take(*watcher, 1), (Observations{{a, false, Kind::changed, true}}));

    wakeAndCheck({dir_.path()});
    EXPECT_TRUE(quiet(*watcher)) << "a wake-up without a change reports nothing";
}

TEST_F(PathWatcherVirtualTime, MovesItsWatchWhenAMissingFolderOnTheWayAppears) {
    const std::string flag = dir_.file("w/flag");
    auto watcher = start({flag});
    EXPECT_EQ(take(*watcher, 1), (Observations{{flag, false, Kind::initial, false}}));
    const std::string root = PathWatcher::nearestExistingDirectory(flag);
    EXPECT_EQ(root, PathWatcher::nearestExistingDirectory(dir_.file("x")));
    ASSERT_EQ(batches_.calls(), (std::vector<std::vector<std::string>>{{root}}));

    ASSERT_EQ(::mkdir(dir_.file("w").c_str(), 0700), 0);
    wakeAndCheck({dir_.file("w")});
    waitForStreams(2);
    ASSERT_TRUE(quiet(*watcher)) << "the flag itself did not change";
    ASSERT_EQ(batches_.calls().size(), 2u) << "the watch restarts on the new root";
    EXPECT_EQ(batches_.calls()[1], (std::vector<std::string>{root + "/w"}));

    test::writeFile(flag, "", 0600);
    wakeAndCheck({root + "/w/flag"});
    EXPECT_EQ(take(*watcher, 1), (Observations{{flag, true, Kind::changed, true}}));
}

TEST_F(PathWatcherVirtualTime, PollsWhenNoFolderWatchCanBeMade) {
    auto sink = std::make_shared<MemoryLogSink>();
    ScopedLogSink scoped(sink);
    const std::string a = dir_.file("a");
    auto watcher = start({a}, false);
    EXPECT_EQ(take(*watcher, 1), (Observations{{a, false, Kind::initial, false}}));
    EXPECT_TRUE(test::eventually([&] {
        return sink->contains("paths.fsevents.unavailable roots=" + PathWatcher::nearestExistingDirectory(a));
    }));
    ASSERT_TRUE(executor_.idle());

    test::writeFile(a, "", 0600);
    ASSERT_TRUE(clock_->waitForDeadline(clock_->now() + 1000s));
    clock_->advance(1000s);
    ASSERT_TRUE(clock_->waitForDeadline(clock_->now() + 500ms)) << "the poll wake-up is debounced too";
    clock_->advance(500ms);
    EXPECT_EQ(take(*watcher, 1), (Observations{{a, true, Kind::changed, true}}));
}

// A path whose call does not return in time (its volume stopped answering)
// is offered once as not answering; the other paths are checked and watched
// meanwhile, and it gets no second call while the first has not returned.
// When that call returns, the path is offered with its state.
TEST_F(PathWatcherVirtualTime, APathThatDoesNotAnswerIsOfferedOnceWhileTheOthersGoOn) {
    const std::string a = dir_.file("a");
    const std::string dead = dir_.file("dead/inbox");
    auto released = std::make_shared<std::promise<void>>();
    auto calls = std::make_shared<std::atomic<int>>(0);
    WatchExecutor on = executor_.executor();
    on.callTimeout = 5;
    on.stat = [prefix = dir_.file("dead"), wait = released->get_future().share(), calls](
                  const std::string& path, struct stat& out) {
        if (path.rfind(prefix, 0) == 0) {
            ++*calls;
            // A guard: a watcher that waits on this call itself fails, not hangs.
            wait.wait_for(20s);
            return ENOTCONN;
        }
        return ::stat(path.c_str(), &out) == 0 ? 0 : errno;
    };
    PathWatcher watcher(on, {a, dead}, 0.5, 0.05, 1000.0, batches_.factory());
    EXPECT_EQ(take(watcher, 1), (Observations{{a, false, Kind::initial, false}}));
    // A call's time-out runs from when it begins: the time moves once it has.
    ASSERT_TRUE(test::eventually([&] { return calls->load() == 1; }));
    ASSERT_TRUE(clock_->waitForDeadline(5s));
    clock_->advance(5s);
    EXPECT_EQ(take(watcher, 1), (Observations{{dead, false, Kind::notAnswering, false}}));
    waitForStreams(1);
    EXPECT_EQ(batches_.calls().front(), std::vector<std::string>{PathWatcher::nearestExistingDirectory(a)})
        << "the paths that answer are watched";

    test::writeFile(a, "", 0600);
    ASSERT_TRUE(executor_.idle(1));
    const auto deadline = clock_->now() + 500ms;
    batches_.offer({a});
    ASSERT_TRUE(clock_->waitForDeadline(deadline));
    clock_->advance(500ms);
    EXPECT_EQ(take(watcher, 1), (Observations{{a, true, Kind::changed, true}}));
    EXPECT_EQ(calls->load(), 1);
    EXPECT_TRUE(quiet(watcher)) << "said once";

    released->set_value();
    EXPECT_EQ(take(watcher, 1), (Observations{{dead, false, Kind::initial, false}}));
}

// The poll is armed once, when the watcher starts: a folder watch that is
// set up later (its folders' look-ups took their time) does not move it.
TEST_F(PathWatcherVirtualTime, AFolderWatchThatComesLateLeavesThePollWhereItWasArmed) {
    const std::string a = dir_.file("a");
    batches_.hold();
    auto watcher = start({a});
    EXPECT_EQ(take(*watcher, 1), (Observations{{a, false, Kind::initial, false}}));
    ASSERT_TRUE(clock_->waitForDeadline(1000s)) << "the poll";
    clock_->advance(999s);
    batches_.release();
    ASSERT_TRUE(executor_.idle()) << "the watch started and the check after it answered";

    test::writeFile(a, "", 0600);
    ASSERT_TRUE(clock_->waitForDeadline(1000s)) << "the poll armed at the start is still there";
    clock_->advance(1s);
    ASSERT_TRUE(clock_->waitForDeadline(1000s + 500ms)) << "its wake-up is debounced";
    clock_->advance(500ms);
    EXPECT_EQ(take(*watcher, 1), (Observations{{a, true, Kind::changed, true}}));
}

// What the watcher's call count reads when a given line is logged.
class CountAtLine final : public LogSink {
  public:
    CountAtLine(std::shared_ptr<std::atomic<int>> count, std::string text)
        : count_(std::move(count)), text_(std::move(text)) {}
    bool enabled(LogLevel) const noexcept override { return true; }
    void write(std::string_view, std::string_view, LogLevel, std::string_view message) noexcept override {
        if (message.find(text_) != std::string_view::npos) {
            std::lock_guard lock(mutex_);
            seen_ = count_->load();
        }
    }
    std::optional<int> seen() {
        std::lock_guard lock(mutex_);
        return seen_;
    }

  private:
    const std::shared_ptr<std::atomic<int>> count_;
    const std::string text_;
    std::mutex mutex_;
    std::optional<int> seen_;
};

// A test that waits for "paths.fsevents.unavailable" and then until the
// watcher is idle waits for the check that follows the line too: it is on
// its way (counted) when the line is written.
TEST_F(PathWatcherVirtualTime, SaysItPollsAloneOnceTheCheckAfterIsOnItsWay) {
    auto sink = std::make_shared<CountAtLine>(executor_.executor().pending, "paths.fsevents.unavailable");
    ScopedLogSink scoped(sink);
    auto watcher = start({dir_.file("a")}, false);
    ASSERT_TRUE(test::eventually([&] { return sink->seen().has_value(); }));
    EXPECT_GE(*sink->seen(), 1);
}

// A path whose call outlived its time-out costs a watcher made later no
// call and no thread, and neither does it when it joins a watcher again,
// however often: it is offered as not answering at once. The call that
// hangs is the only one made on it.
TEST_F(PathWatcherVirtualTime, APathThatDoesNotAnswerCostsWatchersMadeLaterNoCall) {
    test::HeldVolume dead(dir_.file("dead"));
    const WatchExecutor on = sharing(dead.stat());
    const std::string lost = dir_.file("dead/inbox");
    const std::string a = dir_.file("a");
    PathWatcher first(on, {lost}, 0.5, 0.05, 1000.0, batches_.factory());
    ASSERT_TRUE(dead.waitForWaiting(1));
    ASSERT_TRUE(clock_->waitForDeadline(5s));
    clock_->advance(5s);
    EXPECT_EQ(take(first, 1), (Observations{{lost, false, Kind::notAnswering, false}}));

    std::vector<std::unique_ptr<PathWatcher>> later;
    for (int i = 0; i < 12; ++i) {
        later.push_back(std::make_unique<PathWatcher>(on, std::vector<std::string>{a, lost}, 0.5, 0.05,
                                                      1000.0, batches_.factory()));
        Observations seen = take(*later.back(), 2);
        std::ranges::sort(seen, {}, &PathObservation::path);
        EXPECT_EQ(seen,
                  (Observations{{a, false, Kind::initial, false}, {lost, false, Kind::notAnswering, false}}))
            << i;
    }
    PathWatcher& moving = *later.front();
    for (int i = 0; i < 12; ++i) {
        moving.setPaths({a});
        moving.setPaths({a, lost});
        EXPECT_EQ(take(moving, 1), (Observations{{lost, false, Kind::notAnswering, false}})) << i;
    }
    ASSERT_TRUE(executor_.idle(1)) << "the call that hangs";
    EXPECT_EQ(dead.calls(), 1) << "one call on the volume that does not answer";
    EXPECT_EQ(volumes_->hungCalls(), 1u);
    EXPECT_LE(volumes_->pool().threads(), 3u) << "two at most, and the one that hangs";

    // The call returns: its watcher hears it; the others ask at their next
    // check (the last one's poll, alone).
    dead.release();
    EXPECT_EQ(take(first, 1), (Observations{{lost, false, Kind::initial, false}}));
    first.stop();
    for (std::size_t i = 0; i + 1 < later.size(); ++i) {
        later[i]->stop();
    }
    ASSERT_TRUE(executor_.idle());
    ASSERT_TRUE(clock_->waitForDeadline(clock_->now() + 1000s));
    clock_->advance(1000s);
    ASSERT_TRUE(clock_->waitForDeadline(clock_->now() + 500ms));
    clock_->advance(500ms);
    EXPECT_EQ(take(*later.back(), 1), (Observations{{lost, false, Kind::initial, false}}))
        << "its first answer";
}

// A path that stays when the list changes keeps what the watcher knows of
// it: a change made meanwhile is a change; a path that joins is offered
// `initial`, and one that left is forgotten.
TEST_F(PathWatcherVirtualTime, ChangingThePathsKeepsWhatItKnowsOfThoseThatStay) {
    const std::string a = dir_.file("a");
    const std::string b = dir_.file("b");
    auto watcher = start({a});
    EXPECT_EQ(take(*watcher, 1), (Observations{{a, false, Kind::initial, false}}));
    ASSERT_TRUE(executor_.idle()) << "the check that follows the folder watch's start";
    test::writeFile(a, "", 0600);
    watcher->setPaths({a, b});
    EXPECT_EQ(take(*watcher, 1), (Observations{{b, false, Kind::initial, false}}));
    wakeAndCheck({dir_.path()});
    EXPECT_EQ(take(*watcher, 1), (Observations{{a, true, Kind::changed, true}}));

    watcher->setPaths({b});
    ASSERT_EQ(::unlink(a.c_str()), 0);
    wakeAndCheck({dir_.path()});
    EXPECT_TRUE(quiet(*watcher)) << "a is no longer watched";
    watcher->setPaths({a, b});
    EXPECT_EQ(take(*watcher, 1), (Observations{{a, false, Kind::initial, false}}));
}

// Between its checks a watcher holds its poll and, until the time-out of
// its last calls has passed, the volume calls' watchdog, which is not armed
// again: nothing else wakes an idle daemon.
TEST_F(PathWatcherVirtualTime, BetweenItsChecksAWatcherHoldsOnlyItsPoll) {
    const std::string a = dir_.file("a");
    auto watcher = start({a});
    EXPECT_EQ(take(*watcher, 1).size(), 1u);
    ASSERT_TRUE(executor_.idle());
    ASSERT_TRUE(clock_->waitForDeadline(5s)) << "the watchdog of the last calls";
    clock_->advance(5s);
    EXPECT_TRUE(test::eventually([&] { return clock_->pending() == 1; })) << clock_->pending() << " timers";
    EXPECT_EQ(clock_->nextDeadline(), std::optional<DaemonClock::Duration>(1000s));
    EXPECT_TRUE(quiet(*watcher));
}

// A check that finds the paths as they were ends on the calls' threads: the
// executor wakes for the poll, the wake-up it hands on and the debounce, and
// for no answer. A change a poll finds is still offered.
TEST_F(PathWatcherVirtualTime, APollThatFindsNothingChangedBringsNoAnswerToTheExecutor) {
    const std::string a = dir_.file("a");
    const std::string b = dir_.file("b");
    test::writeFile(a, "1", 0600);
    auto watcher = start({a, b});
    EXPECT_EQ(take(*watcher, 2).size(), 2u);
    ASSERT_TRUE(executor_.idle());
    ASSERT_TRUE(clock_->waitForDeadline(5s)) << "the watchdog of the first calls";
    clock_->advance(5s);
    ASSERT_TRUE(clock_->waitForDeadline(1000s));
    const std::size_t before = executor_.handlersRun();
    clock_->advance(995s);
    ASSERT_TRUE(clock_->waitForDeadline(1000s + 500ms));
    clock_->advance(500ms);
    ASSERT_TRUE(executor_.idle());
    EXPECT_EQ(executor_.handlersRun() - before, 3u);
    EXPECT_TRUE(quiet(*watcher));

    test::writeFile(a, "12", 0600);
    ASSERT_TRUE(clock_->waitForDeadline(2000s));
    clock_->advance(2000s - clock_->now());
    ASSERT_TRUE(clock_->waitForDeadline(2000s + 500ms));
    clock_->advance(500ms);
    EXPECT_EQ(take(*watcher, 1), (Observations{{a, true, Kind::changed, false}}));
}

TEST_F(PathWatcherVirtualTime, WatchesNothingForAnEmptyList) {
    auto sink = std::make_shared<MemoryLogSink>();
    ScopedLogSink scoped(sink);
    auto watcher = start({});
    ASSERT_TRUE(clock_->waitForTimers(1)) << "the poll runs";
    EXPECT_TRUE(sink->contains("paths.watching count=0"));
    EXPECT_FALSE(sink->contains("paths.fsevents.unavailable"));
    EXPECT_TRUE(batches_.calls().empty());
    EXPECT_TRUE(quiet(*watcher));
}

TEST_F(PathWatcherVirtualTime, StopDuringTheDebounceEndsWithoutAnotherCheck) {
    const std::string a = dir_.file("a");
    auto watcher = start({a});
    EXPECT_EQ(take(*watcher, 1).size(), 1u);
    const auto deadline = clock_->now() + 500ms;
    batches_.offer({a});
    ASSERT_TRUE(clock_->waitForDeadline(deadline));
    test::writeFile(a, "", 0600);
    watcher->stop();
    watcher->stop();
    std::optional<PathObservation> next;
    EXPECT_EQ(watcher->observations()->nextFor(1s, next), Stream<PathObservation>::Wait::ended);
}

// A call that returns after the watcher, the way back of its volume calls
// and the executor are gone touches nothing of them (the sanitizers' run
// would see it).
TEST(PathWatcherExitWindow, ACallThatReturnsAfterTheExecutorIsGoneTouchesNothingOfIt) {
    test::TempDir dir;
    test::HeldVolume dead(dir.file("dead"));
    std::shared_ptr<VolumeCalls> volumes;
    {
        auto clock = std::make_shared<ManualDaemonClock>();
        test::TestExecutor executor(clock);
        WatchExecutor on = executor.executor();
        on.stat = dead.stat();
        VolumeCalls::Options options;
        options.width = 2;
        options.timeout = 5;
        options.stat = on.stat;
        options.pending = on.pending;
        volumes = VolumeCalls::make(executor.io(), clock, options);
        on.volumes = volumes;
        {
            const std::string lost = dir.file("dead/inbox");
            PathWatcher watcher(on, {lost}, 0.5, 0.05, 1000.0);
            ASSERT_TRUE(dead.waitForWaiting(1));
            ASSERT_TRUE(clock->waitForDeadline(5s));
            clock->advance(5s);
            EXPECT_EQ(take(watcher, 1), (Observations{{lost, false, Kind::notAnswering, false}}));
        }
        // As the daemon does before its io_context goes.
        std::promise<void> closed;
        asio::post(executor.io(), [&] {
            volumes->close();
            closed.set_value();
        });
        closed.get_future().wait();
    }
    dead.release();
    // Until the call's thread is done, with what it does after the call.
    for (int i = 0; i < 10000 && volumes->pool().overdueThreads() > 0; ++i) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(volumes->pool().overdueThreads(), 0u);
}

// The file names inotifywait reported until the line naming `marker`.
std::set<std::string> namesUntil(test::InotifyWait& reference, const std::string& marker) {
    std::set<std::string> names;
    reference.readOutputUntil([&](const std::string& line) {
        const std::string name = line.substr(line.find(' ') + 1);
        if (name == marker) {
            return true;
        }
        names.insert(name);
        return false;
    });
    return names;
}

// The real folder watch, made through the watcher's seam so that a test can
// wait until it is in place: the watcher offers its first observations from
// the check made before the watch exists, so a change made right after them
// may come too early to wake anybody.
class RealFolderWatch {
  public:
    explicit RealFolderWatch(InotifyBatchOptions options = {}) : options_(std::move(options)) {}

    BatchStreamFactory factory() {
        return [this](const WatchExecutor& executor, const std::vector<std::string>& folders,
                      double latency) -> BatchStreamStart {
            BatchStreamStart prepared = prepareInotifyBatches(executor, folders, latency, options_);
            // In place once started, on the executor.
            return [this, prepared] {
                auto batches = prepared ? prepared() : nullptr;
                {
                    std::lock_guard lock(mutex_);
                    made_ = true;
                    watching_ = watching_ || batches != nullptr;
                }
                changed_.notify_all();
                return batches;
            };
        };
    }
    // True once the watcher has asked for the folder watch and got one
    // (inotify may be out of instances when many tests run at once).
    bool waitUntilMade() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 10s, [&] { return made_; }) && watching_;
    }

  private:
    InotifyBatchOptions options_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool made_ = false;
    bool watching_ = false;
};

TEST(PathWatcherInotify, DeliversDebouncedChangesThatInotifywaitSeesToo) {
    if (::access("/usr/bin/inotifywait", X_OK) != 0) {
        GTEST_SKIP() << "inotifywait (inotify-tools) is not installed";
    }
    test::TempDir dir;
    const std::string folder = PathWatcher::nearestExistingDirectory(dir.file("x"));
    const auto path = [&](const std::string& name) { return folder + "/" + name; };
    // Real inotify, virtual time: the poll (1000 s) never comes, so only the
    // folder watch wakes, and a check runs only when the test moves the clock
    // past the debounce, after a step's change is complete. In real time the
    // check woken by one step's marker could fall in the middle of the next
    // step and split it.
    //
    // A marker (a folder nobody watches) wakes the watcher too; once it
    // sleeps through that wake-up's debounce, the check before it is over.
    // The test only changes files then, so no check still running (the last
    // observation taken is not always the check's last path) sees half a step.
    auto clock = std::make_shared<ManualDaemonClock>();
    test::TestExecutor executor(clock);
    RealFolderWatch folderWatch;
    PathWatcher watcher(executor.executor(), {path("a"), path("b"), path("c")}, 0.1, 0.0, 1000.0,
                        folderWatch.factory());
    ASSERT_EQ(take(watcher, 3).size(), 3u);
    ASSERT_TRUE(folderWatch.waitUntilMade()) << "no folder watch";
    const auto mark = [&](const std::string& marker) {
        ASSERT_EQ(::mkdir(path(marker).c_str(), 0700), 0);
        ASSERT_TRUE(clock->waitForDeadline(clock->now() + 100ms))
            << "the marker " << marker << " woke nobody";
    };
    ASSERT_NO_FATAL_FAILURE(mark(".start"));
    test::InotifyWait reference(folder);
    ASSERT_TRUE(reference.established());

    struct Step {
        const char* what;
        std::function<void()> change;
        Observations expected;
        std::set<std::string> names;
    };
    const Step steps[] = {
        {"create",
         [&] { test::writeFile(path("a"), "1", 0600); },
         {{path("a"), true, Kind::changed, true}},
         {"a"}},
        {"change",
         [&] { std::ofstream(path("a"), std::ios::app) << "2"; },
         {{path("a"), true, Kind::changed, false}},
         {"a"}},
        {"rename",
         [&] { ASSERT_EQ(::rename(path("a").c_str(), path("b").c_str()), 0); },
         {{path("a"), false, Kind::changed, true}, {path("b"), true, Kind::changed, true}},
         {"a", "b"}},
        {"burst of creations and a deletion",
         [&] {
             test::writeFile(path("c"), "", 0600);
             ASSERT_EQ(::unlink(path("b").c_str()), 0);
             test::writeFile(path("unwatched"), "", 0600);
         },
         {{path("b"), false, Kind::changed, true}, {path("c"), true, Kind::changed, true}},
         {"b", "c", "unwatched"}},
    };
    int step = 0;
    for (const auto& s : steps) {
        SCOPED_TRACE(s.what);
        s.change();
        // The watcher sleeps through the debounce of the last marker's
        // wake-up; the check after it sees the whole change.
        clock->advance(100ms);
        // The paths are checked side by side: one step's observations come in
        // any order, each path's once.
        Observations seen = take(watcher, s.expected.size());
        std::ranges::sort(seen, {}, &PathObservation::path);
        EXPECT_EQ(seen, s.expected);
        const std::string marker = ".step-" + std::to_string(step++);
        ASSERT_NO_FATAL_FAILURE(mark(marker));
        EXPECT_EQ(namesUntil(reference, marker), s.names) << "inotifywait";
    }
    clock->advance(100ms);
    EXPECT_TRUE(quiet(watcher, 300ms)) << "a change is observed once";
}

TEST(PathWatcherInotify, RechecksEveryPathAfterTheKernelQueueOverflows) {
    std::size_t limit = 0;
    std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> limit;
    if (limit == 0 || limit > 200000) {
        GTEST_SKIP() << "the inotify queue limit (" << limit << ") is too large to fill in a test";
    }
    auto sink = std::make_shared<MemoryLogSink>();
    ScopedLogSink scoped(sink);
    test::TempDir dir;
    const std::string folder = PathWatcher::nearestExistingDirectory(dir.file("x"));
    auto clock = std::make_shared<ManualDaemonClock>();
    test::TestExecutor executor(clock);
    // The reader is held at its first read while the queue fills.
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> held{false};
    InotifyBatchOptions options;
    options.beforeRead = [&, released] {
        if (!held.exchange(true)) {
            entered.set_value();
            released.wait();
        }
    };
    RealFolderWatch folderWatch(options);
    const std::string watched = folder + "/job.flag";
    PathWatcher watcher(executor.executor(), {watched}, 0.3, 0.0, 1000.0, folderWatch.factory());
    ASSERT_EQ(take(watcher, 1).size(), 1u);
    // Only a watch in place sees the first fill file and enters the hold.
    ASSERT_TRUE(folderWatch.waitUntilMade()) << "no folder watch";

    const std::string fill[2] = {folder + "/.fill-a", folder + "/.fill-b"};
    test::writeFile(fill[0], "", 0600);
    ASSERT_EQ(entered.get_future().wait_for(10s), std::future_status::ready);
    test::writeFile(fill[1], "", 0600);
    for (std::size_t i = 0; i <= limit; ++i) {
        ASSERT_EQ(::utimensat(AT_FDCWD, fill[i % 2].c_str(), nullptr, 0), 0);
    }
    // The queue is full: the kernel drops this file's events.
    test::writeFile(watched, "", 0600);
    const auto deadline = clock->now() + 300ms;
    release.set_value();

    ASSERT_TRUE(clock->waitForDeadline(deadline)) << "no check followed the overflow";
    clock->advance(300ms);
    EXPECT_EQ(take(watcher, 1), (Observations{{watched, true, Kind::changed, true}}));
    EXPECT_TRUE(sink->contains("inotify.overflow"));
}

}  // namespace
}  // namespace marnow
