#include "MarnowPlatform/watch/JobsDirWatcher.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <asio/post.hpp>

#include "MarnowPlatform/linux/Inotify.hpp"
#include "MarnowPlatform/log/LogSink.hpp"
#include "tests/platform/watch/HeldVolume.hpp"
#include "tests/platform/watch/InotifyWait.hpp"
#include "tests/platform/watch/TestExecutor.hpp"
#include "tests/support/FixtureClosing.hpp"
#include "tests/support/TestSupport.hpp"

namespace marnow {
namespace {

using namespace std::chrono_literals;
using Names = std::vector<std::string>;

using test::eventually;

void touch(const std::string& path, long nanos) {
    const timespec times[2] = {{1700000000, nanos}, {1700000000, nanos}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

TEST(JobsDirFilter, CountsOnlyVisibleNamesOfTheExtension) {
    test::TempDir dir;
    for (const char* name :
         {"backup.json", ".backup.json", "backup.JSON", "backup.json.tmp", "json", "notes.txt"}) {
        test::writeFile(dir.file(name), "{}", 0600);
    }
    ASSERT_EQ(::mkdir(dir.file("folder.json").c_str(), 0700), 0);
    ASSERT_EQ(::symlink(dir.file("gone").c_str(), dir.file("dangling.json").c_str()), 0);
    const DirectorySnapshot snapshot = directorySnapshot(dir.path(), "json");
    Names names;
    for (const auto& [name, signature] : snapshot) {
        names.push_back(name);
    }
    EXPECT_EQ(names, (Names{"backup.json", "dangling.json", "folder.json"}));
    EXPECT_FALSE(snapshot.at("dangling.json").exists);
    EXPECT_TRUE(directorySnapshot(dir.file("missing"), "json").empty());
}

TEST(JobsDirFilter, AcceptsBatchesNamingTheFolderOrACountedFile) {
    const std::string jobs = "/s/jobs";
    struct Case {
        Batch batch;
        bool relevant;
    };
    const Case cases[] = {
        {{}, false},
        {{"/s/jobs"}, true},
        {{"/s/jobs/"}, true},
        {{"/s/jobs/a.json"}, true},
        {{"/s/jobs/notes.txt"}, false},
        {{"/s/jobs/.a.json.tmp"}, false},
        {{"/s/jobs/.trash/a.json"}, false},
        {{"/s/jobs2/a.json"}, false},
        {{"/s"}, false},
        {{"/s/jobs/notes.txt", "/s/jobs/.trash/a.1.json", "/s/jobs/b.json"}, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isRelevantBatch(c.batch, jobs, "json"), c.relevant) << ::testing::PrintToString(c.batch);
    }
    EXPECT_TRUE(isRelevantBatch({"/a.json"}, "/", "json"));
}

TEST(ReloadDebouncer, EmitsOneSortedEventAfterTheBurstAndNeverFromAReplacedTimer) {
    auto clock = std::make_shared<ManualDaemonClock>();
    test::TestExecutor executor(clock);
    std::mutex mutex;
    std::vector<JobsReloadEvent> emitted;
    auto count = [&] {
        std::lock_guard lock(mutex);
        return emitted.size();
    };
    ReloadDebouncer debouncer(
        300ms,
        [&](JobsReloadEvent event) {
            std::lock_guard lock(mutex);
            emitted.push_back(std::move(event));
        },
        executor.executor());

    debouncer.schedule({"b.json"});
    ASSERT_TRUE(clock->waitForDeadline(300ms));
    clock->advance(200ms);
    debouncer.schedule({"a.json", "b.json"});
    ASSERT_TRUE(clock->waitForDeadline(500ms));
    clock->advance(100ms);  // the first timer's time has come, but it was replaced
    EXPECT_EQ(count(), 0U);
    clock->advance(200ms);
    ASSERT_TRUE(eventually([&] { return count() == 1; }));
    EXPECT_EQ(emitted[0].files, (Names{"a.json", "b.json"}));

    debouncer.schedule({"c.json"});
    ASSERT_TRUE(clock->waitForDeadline(800ms));
    debouncer.cancel();
    clock->advance(1s);
    debouncer.flush();
    EXPECT_EQ(count(), 1U) << "cancel drops what is pending";

    debouncer.schedule({"d.json"});
    debouncer.flush();
    EXPECT_EQ(count(), 2U);
    EXPECT_EQ(emitted[1].files, (Names{"d.json"}));
}

// A watcher on a temporary folder whose batches and time the test supplies.
class JobsDirWatcherTest : public ::testing::Test {
  protected:
    void start(double pollInterval = 1000.0) { start(executor_.executor(), pollInterval); }
    void start(const WatchExecutor& on, double pollInterval = 1000.0) {
        watcher_ =
            std::make_unique<JobsDirWatcher>(on, dir_.path(), "json", 0.3, 0.05, pollInterval, batches());
    }
    // Batch streams the test feeds through producer_.
    BatchStreamFactory batches() {
        return [this](const WatchExecutor&, const std::vector<std::string>& folders,
                      double) -> BatchStreamStart {
            folders_ = folders;
            auto [stream, continuation] = makeStream<Batch>();
            producer_ = continuation;
            return [stream = stream] { return stream; };
        };
    }
    // The executor with volume calls of the test's own, `width` threads
    // wide, as the daemon shares its own with its watchers; closed before
    // the executor goes.
    WatchExecutor sharing(std::size_t width, StatCall stat = {}) {
        WatchExecutor on = executor_.executor();
        on.stat = std::move(stat);
        VolumeCalls::Options options;
        options.width = width;
        options.timeout = 5;
        options.stat = on.stat;
        options.pending = on.pending;
        options.threadName = "test.jobsdir";
        volumes_ = VolumeCalls::make(executor_.io(), clock_, options);
        closing_.onThreadOf(executor_.io(), "the test's volume calls",
                            [volumes = volumes_] { volumes->close(); });
        on.volumes = volumes_;
        return on;
    }
    void TearDown() override { watcher_.reset(); }

    std::string file(const std::string& name) const { return watcher_->directory() + "/" + name; }

    // Offers a batch and waits until the watcher has scheduled an event for it.
    void notify(const Batch& batch) {
        const auto deadline = clock_->now() + 300ms;
        producer_.yield(batch);
        ASSERT_TRUE(clock_->waitForDeadline(deadline)) << "no change was found";
    }

    // Lets the debounce run out and takes the event.
    Names collect() {
        clock_->advance(300ms);
        std::optional<JobsReloadEvent> event;
        EXPECT_EQ(watcher_->events()->nextFor(5s, event), Stream<JobsReloadEvent>::Wait::value);
        return event ? event->files : Names{"(none)"};
    }

    Names notifyAndCollect(const Batch& batch) {
        notify(batch);
        return collect();
    }

    test::TempDir dir_;
    std::shared_ptr<ManualDaemonClock> clock_ = std::make_shared<ManualDaemonClock>();
    test::TestExecutor executor_{clock_};
    StreamContinuation<Batch> producer_;
    std::vector<std::string> folders_;
    std::shared_ptr<VolumeCalls> volumes_;
    std::unique_ptr<JobsDirWatcher> watcher_;
    test::FixtureClosing closing_;  // last: goes first
};

TEST_F(JobsDirWatcherTest, RefusesWhatItCannotWatch) {
    test::writeFile(dir_.file("plain"), "", 0600);
    const std::pair<std::string, WatcherError> cases[] = {
        {dir_.file("missing"), WatcherError(WatcherError::Kind::directoryMissing, dir_.file("missing"))},
        {dir_.file("plain"), WatcherError(WatcherError::Kind::directoryMissing, dir_.file("plain"))},
    };
    for (const auto& [path, expected] : cases) {
        try {
            JobsDirWatcher watcher(executor_.executor(), path, "json", 0.3, 0.05, 2.0);
            ADD_FAILURE() << path << " was accepted";
        } catch (const WatcherError& error) {
            EXPECT_EQ(error, expected);
        }
    }
    ASSERT_EQ(::mkdir(dir_.file("real").c_str(), 0700), 0);
    ASSERT_EQ(::symlink(dir_.file("real").c_str(), dir_.file("alias").c_str()), 0);
    const std::string resolvedReal =
        JobsDirWatcher(executor_.executor(), dir_.file("real"), "json", 0.3, 0.05, 2.0).directory();
    try {
        JobsDirWatcher watcher(
            executor_.executor(), dir_.file("alias"), "json", 0.3, 0.05, 2.0,
            [](const WatchExecutor&, const std::vector<std::string>&, double) { return nullptr; });
        ADD_FAILURE() << "a watcher without its folder watch was made";
    } catch (const WatcherError& error) {
        EXPECT_EQ(error, WatcherError(WatcherError::Kind::streamFailed, resolvedReal));
    }
    JobsDirWatcher viaLink(executor_.executor(), dir_.file("alias"), "json", 0.3, 0.05, 2.0);
    EXPECT_EQ(viaLink.directory(), resolvedReal);
}

TEST_F(JobsDirWatcherTest, ReportsEachKindOfChangeByName) {
    start();
    EXPECT_EQ(folders_, (Names{watcher_->directory()}));
    const Batch folderChanged{watcher_->directory()};

    test::writeFile(file("a.json"), "{}", 0600);
    test::writeFile(file("notes.txt"), "x", 0600);
    EXPECT_EQ(notifyAndCollect(folderChanged), (Names{"a.json"})) << "created";

    touch(file("a.json"), 1);
    EXPECT_EQ(notifyAndCollect(folderChanged), (Names{"a.json"})) << "touched, same content";

    test::writeFile(file(".a.json.tmp"), "{\"x\":1}", 0600);
    ASSERT_EQ(::rename(file(".a.json.tmp").c_str(), file("a.json").c_str()), 0);
    EXPECT_EQ(notifyAndCollect({file(".a.json.tmp"), file("a.json")}), (Names{"a.json"})) << "replaced";

    ASSERT_EQ(::rename(file("a.json").c_str(), file("b.json").c_str()), 0);
    EXPECT_EQ(notifyAndCollect(folderChanged), (Names{"a.json", "b.json"})) << "renamed";

    test::writeFile(file("c.json"), "{}", 0600);
    test::writeFile(file("b.json"), "{\"y\":2}", 0600);
    EXPECT_EQ(notifyAndCollect(folderChanged), (Names{"b.json", "c.json"})) << "a burst, sorted";

    ASSERT_EQ(::unlink(file("b.json").c_str()), 0);
    EXPECT_EQ(notifyAndCollect(folderChanged), (Names{"b.json"})) << "deleted";

    const WatcherDiagnostics diag = watcher_->diagnostics();
    EXPECT_EQ(diag.accepted, 6);
    EXPECT_EQ(diag.changesFoundAfterFSEvents, 6);
    EXPECT_EQ(diag.pollWakes, 0);
}

TEST_F(JobsDirWatcherTest, ChangesKeepComingPostponeTheEvent) {
    start();
    test::writeFile(file("a.json"), "{}", 0600);
    notify({file("a.json")});
    clock_->advance(250ms);
    test::writeFile(file("b.json"), "{}", 0600);
    notify({file("b.json")});
    EXPECT_EQ(collect(), (Names{"a.json", "b.json"}));
    std::optional<JobsReloadEvent> extra;
    EXPECT_EQ(watcher_->events()->nextFor(20ms, extra), Stream<JobsReloadEvent>::Wait::timedOut);
}

TEST_F(JobsDirWatcherTest, IgnoresBatchesOutsideItsFilesAndKeepsSamples) {
    start();
    ASSERT_EQ(::mkdir(file(".trash").c_str(), 0700), 0);
    test::writeFile(file(".trash/a.1.json"), "{}", 0600);
    const Batch six{file("1.txt"), file("2.txt"), file("3.txt"), file("4.txt"), file("5.txt"), file("6.txt")};
    const std::vector<Batch> rejected = {
        {file("notes.txt")}, {file(".trash/a.1.json")}, {file(".x.json.tmp")}, six,
        {file("5.txt")},     {file("6.txt")},           {file("7.txt")}};
    for (const auto& batch : rejected) {
        producer_.yield(batch);
    }
    ASSERT_TRUE(eventually([&] { return watcher_->diagnostics().batches == 7; }));
    WatcherDiagnostics diag = watcher_->diagnostics();
    EXPECT_EQ(diag.rejected, 7);
    EXPECT_EQ(diag.accepted, 0);
    ASSERT_EQ(diag.rejectedSamples.size(), 5U);
    EXPECT_EQ(diag.rejectedSamples[0], (Names{file("notes.txt")}));
    EXPECT_EQ(diag.rejectedSamples[3], (Names{file("1.txt"), file("2.txt"), file("3.txt"), file("4.txt")}));

    // A batch naming the folder wakes the watcher, but with nothing changed no
    // event follows: the next event holds only the later change.
    producer_.yield({watcher_->directory()});
    ASSERT_TRUE(eventually([&] { return watcher_->diagnostics().accepted == 1; }));
    test::writeFile(file("c.json"), "{}", 0600);
    EXPECT_EQ(notifyAndCollect({file("c.json")}), (Names{"c.json"}));
}

TEST_F(JobsDirWatcherTest, ThePollFindsWhatTheFolderWatchMissed) {
    start(2.0);
    test::writeFile(file("a.json"), "{}", 0600);
    ASSERT_TRUE(clock_->waitForTimers(1));
    clock_->advance(2s);
    ASSERT_TRUE(clock_->waitForDeadline(2300ms));
    EXPECT_EQ(collect(), (Names{"a.json"}));
    const WatcherDiagnostics diag = watcher_->diagnostics();
    EXPECT_EQ(diag.pollWakes, 1);
    EXPECT_EQ(diag.changesFoundAfterPoll, 1);
    EXPECT_EQ(diag.changesFoundAfterFSEvents, 0);
}

// A poll that finds the folder as it was ends on the listing's thread: the
// executor wakes for the poll's timer alone. A poll that finds a change
// brings it to the executor.
TEST_F(JobsDirWatcherTest, APollThatFindsNothingChangedWakesTheExecutorForItsTimerAlone) {
    start(2.0);
    ASSERT_TRUE(executor_.idle());
    for (int round = 1; round <= 3; ++round) {
        ASSERT_TRUE(clock_->waitForDeadline(2s * round));
        const std::size_t before = executor_.handlersRun();
        clock_->advance(2s);
        ASSERT_TRUE(clock_->waitForDeadline(2s * (round + 1)));
        ASSERT_TRUE(executor_.idle());
        EXPECT_EQ(executor_.handlersRun() - before, 1u) << "round " << round;
    }
    EXPECT_EQ(watcher_->diagnostics().pollWakes, 3);
    test::writeFile(file("a.json"), "{}", 0600);
    const std::size_t before = executor_.handlersRun();
    clock_->advance(2s);
    ASSERT_TRUE(clock_->waitForDeadline(8300ms));
    EXPECT_GT(executor_.handlersRun() - before, 1u);
    EXPECT_EQ(collect(), (Names{"a.json"}));
    EXPECT_EQ(watcher_->diagnostics().changesFoundAfterPoll, 1);
}

TEST_F(JobsDirWatcherTest, AFolderThatDisappearsReportsItsNamesTwice) {
    start();
    test::writeFile(file("a.json"), "{}", 0600);
    EXPECT_EQ(notifyAndCollect({file("a.json")}), (Names{"a.json"}));
    const std::string folder = watcher_->directory();
    ASSERT_EQ(::rename(folder.c_str(), (folder + ".away").c_str()), 0);
    EXPECT_EQ(notifyAndCollect({folder}), (Names{"a.json"}));
    ASSERT_EQ(::rename((folder + ".away").c_str(), folder.c_str()), 0);
    EXPECT_EQ(notifyAndCollect({folder}), (Names{"a.json"}));
}

// The listing a wake-up asks for runs on the volume calls' pool: while the
// pool is busy the executor goes on answering, and the listing comes in its
// turn.
TEST_F(JobsDirWatcherTest, AListingRunsOnTheVolumeCallsNotOnTheExecutor) {
    const WatchExecutor on = sharing(1);
    std::promise<void> busy;
    std::promise<void> release;
    volumes_->pool().post([&busy, released = release.get_future().share()] {
        busy.set_value();
        released.wait();
    });
    busy.get_future().wait();
    start(on);
    test::writeFile(file("a.json"), "{}", 0600);
    producer_.yield({file("a.json")});
    ASSERT_TRUE(eventually([&] { return watcher_->diagnostics().accepted == 1; }));
    EXPECT_FALSE(clock_->waitForDeadline(clock_->now() + 300ms, 200ms)) << "no listing yet";
    std::promise<void> answered;
    asio::post(executor_.io(), [&answered] { answered.set_value(); });
    EXPECT_EQ(answered.get_future().wait_for(5s), std::future_status::ready) << "the executor answers";

    release.set_value();
    ASSERT_TRUE(clock_->waitForDeadline(clock_->now() + 300ms)) << "the listing came in its turn";
    EXPECT_EQ(collect(), (Names{"a.json"}));
}

// A job file whose stat does not answer (a link into a volume that went
// away) holds only itself: the folder is listed again at once without it,
// keeping what was known of it, so new files are still seen; no second call
// is made for it while its call is out, and once it returns it is looked at
// again.
TEST_F(JobsDirWatcherTest, AFileThatDoesNotAnswerHoldsOnlyItself) {
    auto sink = std::make_shared<MemoryLogSink>();
    ScopedLogSink scoped(sink);
    test::writeFile(dir_.file("k.json"), "{}", 0600);
    test::HeldVolume held({dir_.file("k.json"), dir_.file("x.json")}, false);
    start(sharing(2, held.stat()));
    held.hold();
    test::writeFile(file("x.json"), "{}", 0600);
    test::writeFile(file("a.json"), "{}", 0600);
    const auto t0 = clock_->now();
    producer_.yield({watcher_->directory()});
    // Each held file holds one listing until its time-out; the next goes
    // without it. The time moves once nothing but the held calls is on its
    // way (a mount's probe is a real call too).
    for (int hung = 1; hung <= 2; ++hung) {
        ASSERT_TRUE(held.waitForWaiting(hung));
        ASSERT_TRUE(executor_.idle(hung));
        ASSERT_TRUE(clock_->waitForDeadline(t0 + hung * 5s)) << hung;
        clock_->advance(5s);
    }
    ASSERT_TRUE(clock_->waitForDeadline(t0 + 10s + 300ms)) << "the change was found";
    EXPECT_EQ(collect(), (Names{"a.json"}));
    EXPECT_EQ(held.calls(file("k.json")), 1);
    EXPECT_EQ(held.calls(file("x.json")), 1);
    EXPECT_FALSE(sink->contains("jobs.notAnswering")) << "the folder answers";

    // The calls return (the files are gone with their volume): the folder
    // is listed again.
    held.release();
    ASSERT_TRUE(executor_.idle());
    ASSERT_TRUE(clock_->waitForDeadline(clock_->now() + 300ms));
    EXPECT_EQ(collect(), (Names{"k.json", "x.json"}));
}

// A listing that returns after the watcher, the way back of its volume
// calls and the executor are gone touches nothing of them (the sanitizers'
// run would see it).
TEST(JobsDirWatcherExitWindow, AListingThatReturnsAfterTheExecutorIsGoneTouchesNothingOfIt) {
    test::TempDir dir;
    test::writeFile(dir.file("k.json"), "{}", 0600);
    test::HeldVolume held({dir.file("k.json")}, false);
    std::shared_ptr<VolumeCalls> volumes;
    {
        auto clock = std::make_shared<ManualDaemonClock>();
        test::TestExecutor executor(clock);
        WatchExecutor on = executor.executor();
        on.stat = held.stat();
        VolumeCalls::Options options;
        options.width = 2;
        options.timeout = 5;
        options.stat = on.stat;
        options.pending = on.pending;
        volumes = VolumeCalls::make(executor.io(), clock, options);
        on.volumes = volumes;
        {
            StreamContinuation<Batch> producer;
            JobsDirWatcher watcher(on, dir.path(), "json", 0.3, 0.05, 1000.0,
                                   [&producer](const WatchExecutor&, const std::vector<std::string>&,
                                               double) -> BatchStreamStart {
                                       auto [stream, continuation] = makeStream<Batch>();
                                       producer = continuation;
                                       return [stream = stream] { return stream; };
                                   });
            held.hold();
            producer.yield({watcher.directory()});
            ASSERT_TRUE(held.waitForWaiting(1));
            ASSERT_TRUE(clock->waitForDeadline(5s));
            clock->advance(5s);
            ASSERT_TRUE(eventually([&] { return volumes->hungCalls() == 1; }));
        }
        std::promise<void> closed;
        asio::post(executor.io(), [&] {
            volumes->close();
            closed.set_value();
        });
        closed.get_future().wait();
    }
    held.release();
    for (int i = 0; i < 10000 && volumes->pool().overdueThreads() > 0; ++i) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(volumes->pool().overdueThreads(), 0u);
}

TEST_F(JobsDirWatcherTest, StopDropsPendingNamesAndEndsTheEvents) {
    start();
    test::writeFile(file("a.json"), "{}", 0600);
    notify({file("a.json")});
    watcher_->stop();
    watcher_->stop();
    EXPECT_EQ(watcher_->events()->next(), std::nullopt);
    clock_->advance(1s);
    EXPECT_EQ(watcher_->events()->next(), std::nullopt);
}

// The lines inotifywait printed until one ends with `suffix` (that one
// excluded).
std::vector<std::string> linesUntil(test::InotifyWait& reference, const std::string& suffix) {
    std::vector<std::string> lines;
    reference.readOutputUntil([&](const std::string& line) {
        if (line.size() >= suffix.size() &&
            line.compare(line.size() - suffix.size(), suffix.size(), suffix) == 0) {
            return true;
        }
        lines.push_back(line);
        return false;
    });
    return lines;
}

TEST(JobsDirWatcherInotify, AgreesWithInotifywaitOnEveryKindOfChange) {
    if (::access("/usr/bin/inotifywait", X_OK) != 0) {
        GTEST_SKIP() << "inotifywait (inotify-tools) is not installed";
    }
    test::TempDir dir;
    // Real time, but short: the debounce is all a step waits for.
    test::TestExecutor executor;
    JobsDirWatcher watcher(executor.executor(), dir.path(), "json", 0.1, 0.0, 1000.0);
    test::InotifyWait reference(watcher.directory());
    ASSERT_TRUE(reference.established());
    const std::string folder = watcher.directory();
    auto path = [&](const std::string& name) { return folder + "/" + name; };

    struct Step {
        const char* what;
        std::function<void()> change;
        Names expected;
    };
    const Step steps[] = {
        {"create",
         [&] {
             test::writeFile(path("a.json"), "{}", 0600);
             test::writeFile(path("notes.txt"), "x", 0600);
         },
         {"a.json"}},
        {"append", [&] { std::ofstream(path("a.json"), std::ios::app) << " "; }, {"a.json"}},
        {"replace through a hidden file",
         [&] {
             test::writeFile(path(".a.json.tmp"), "{\"v\":2}", 0600);
             ASSERT_EQ(::rename(path(".a.json.tmp").c_str(), path("a.json").c_str()), 0);
         },
         {"a.json"}},
        {"rename",
         [&] { ASSERT_EQ(::rename(path("a.json").c_str(), path("b.json").c_str()), 0); },
         {"a.json", "b.json"}},
        {"burst",
         [&] {
             test::writeFile(path("c.json"), "{}", 0600);
             test::writeFile(path("b.json"), "{\"w\":3}", 0600);
         },
         {"b.json", "c.json"}},
        {"delete",
         [&] {
             ASSERT_EQ(::unlink(path("b.json").c_str()), 0);
             ASSERT_EQ(::unlink(path("c.json").c_str()), 0);
         },
         {"b.json", "c.json"}},
    };
    int step = 0;
    for (const auto& s : steps) {
        SCOPED_TRACE(s.what);
        s.change();
        std::optional<JobsReloadEvent> event;
        ASSERT_EQ(watcher.events()->nextFor(10s, event), Stream<JobsReloadEvent>::Wait::value);

        // A hidden marker closes the step in inotifywait's output.
        const std::string marker = ".step-" + std::to_string(step++);
        ASSERT_EQ(::mkdir(path(marker).c_str(), 0700), 0);
        std::set<std::string> named;
        for (const auto& line : linesUntil(reference, " " + marker)) {
            const std::string name = line.substr(line.find(' ') + 1);
            if (!name.empty() && name[0] != '.' && name.size() > 5 && name.ends_with(".json")) {
                named.insert(name);
            }
        }
        EXPECT_EQ(Names(named.begin(), named.end()), s.expected) << "inotifywait";
        EXPECT_EQ(event->files, s.expected) << "the watcher";
    }
    std::optional<JobsReloadEvent> extra;
    EXPECT_EQ(watcher.events()->nextFor(300ms, extra), Stream<JobsReloadEvent>::Wait::timedOut);
}

// The system's folder watch on a file system the kernel writes itself sees
// every change: the poll is the seldom safety net, and a change is found by
// the watch. On a network or FUSE file system (judged from the mount table)
// the poll keeps its interval.
TEST(JobsDirWatcherInotify, PollsSeldomWhereTheWatchSeesEveryChange) {
    const struct {
        const char* fsType;
        DaemonClock::Duration poll;
    } cases[] = {{"ext4", 60s}, {"tmpfs", 60s}, {"nfs4", 2s}, {"fuse.sshfs", 2s}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fsType);
        test::TempDir dir;
        auto clock = std::make_shared<ManualDaemonClock>();
        test::TestExecutor executor(clock);
        WatchExecutor on = executor.executor();
        on.mounts = MountTable::fromText(std::string("21 1 0:20 / / rw - ") + c.fsType + " src rw\n");
        JobsDirWatcher watcher(on, dir.path(), "json", 0.3, 0.05, 2.0);
        ASSERT_TRUE(executor.idle());
        ASSERT_TRUE(clock->waitForDeadline(c.poll));
        EXPECT_FALSE(c.poll == 60s && clock->nextDeadline() == std::optional<DaemonClock::Duration>(2s));

        // The watch finds a change without the poll: its latency, then the
        // debounce.
        test::writeFile(dir.file("a.json"), "{}", 0600);
        ASSERT_TRUE(clock->waitForDeadline(50ms)) << "the watch's latency";
        clock->advance(50ms);
        ASSERT_TRUE(clock->waitForDeadline(350ms)) << "the debounce";
        clock->advance(300ms);
        std::optional<JobsReloadEvent> event;
        ASSERT_EQ(watcher.events()->nextFor(5s, event), Stream<JobsReloadEvent>::Wait::value);
        EXPECT_EQ(event->files, (Names{"a.json"}));
        EXPECT_EQ(watcher.diagnostics().pollWakes, 0);
    }
}

std::size_t maxQueuedEvents() {
    std::ifstream in("/proc/sys/fs/inotify/max_queued_events");
    std::size_t value = 0;
    in >> value;
    return value;
}

TEST(JobsDirWatcherInotify, RescansAfterTheKernelQueueOverflows) {
    const std::size_t limit = maxQueuedEvents();
    if (limit == 0 || limit > 200000) {
        GTEST_SKIP() << "the inotify queue limit (" << limit << ") is too large to fill in a test";
    }
    auto sink = std::make_shared<MemoryLogSink>();
    ScopedLogSink scoped(sink);
    test::TempDir dir;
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
    JobsDirWatcher watcher(
        executor.executor(), dir.path(), "json", 0.3, 0.0, 1000.0,
        [&](const WatchExecutor& on, const std::vector<std::string>& folders, double latency) {
            return prepareInotifyBatches(on, folders, latency, options);
        });
    const std::string folder = watcher.directory();

    // Two hidden files touched in turn: each touch queues an event that the
    // kernel cannot merge with the one before.
    const std::string fill[2] = {folder + "/.fill-a", folder + "/.fill-b"};
    test::writeFile(fill[0], "", 0600);
    ASSERT_EQ(entered.get_future().wait_for(10s), std::future_status::ready);
    test::writeFile(fill[1], "", 0600);
    for (std::size_t i = 0; i <= limit; ++i) {
        ASSERT_EQ(::utimensat(AT_FDCWD, fill[i % 2].c_str(), nullptr, 0), 0);
    }
    // The queue is full: the kernel drops this file's events.
    test::writeFile(folder + "/a.json", "{}", 0600);
    const auto deadline = clock->now() + 300ms;
    release.set_value();

    ASSERT_TRUE(clock->waitForDeadline(deadline)) << "no rescan followed the overflow";
    clock->advance(300ms);
    std::optional<JobsReloadEvent> event;
    ASSERT_EQ(watcher.events()->nextFor(5s, event), Stream<JobsReloadEvent>::Wait::value);
    EXPECT_EQ(event->files, (Names{"a.json"}));
    EXPECT_TRUE(sink->contains("inotify.overflow"));
}

}  // namespace
}  // namespace marnow
