// A restarted daemon: saved state brought back, surviving job processes
// adopted (from saved state or spawn records, at once or once their job file
// is usable), pids taken by other processes and states from another boot
// recognised, and the ends of adopted processes recorded.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/detached.hpp>

#include <cerrno>

#include "MarnowPlatform/launch/SpawnRecordFile.hpp"
#include "MarnowPlatform/process/PosixProcessTable.hpp"
#include "core/json/JSON.hpp"
#include "tests/platform/daemon/DaemonHarness.hpp"

namespace marnow {
namespace {

using test::DaemonHarness;

class FakeProcessTable final : public ProcessTable {
  public:
    std::optional<ProcessStartTime> startTime(std::int32_t pid) const override {
        const std::lock_guard lock(mutex_);
        const auto it = table_.find(pid);
        return it == table_.end() ? std::nullopt : std::optional<ProcessStartTime>(it->second);
    }
    void set(std::int32_t pid, ProcessStartTime start) {
        const std::lock_guard lock(mutex_);
        table_[pid] = start;
    }
    void erase(std::int32_t pid) {
        const std::lock_guard lock(mutex_);
        table_.erase(pid);
    }

  private:
    mutable std::mutex mutex_;
    std::map<std::int32_t, ProcessStartTime> table_;
};

std::string phaseOf(DaemonHarness& h, const std::string& label) {
    return std::string(h.daemon().jobs().at(label).sup.phase.name());
}

void saveState(DaemonHarness& h, const JobRuntimeState& state) {
    ::mkdir((h.supportDir() + "/state").c_str(), 0700);
    test::writeFile(h.supportDir() + "/state/" + state.label + ".json",
                    json::write(state.toJSON(), json::kStateFileStyle));
}

JobRuntimeState runningState(const std::string& label, std::int32_t pid, ProcessStartTime start,
                             const std::string& boot = "test-boot") {
    JobRuntimeState s(label, "running", pid, start, true, boot);
    s.lastStart = Date(start.asSeconds());
    return s;
}

std::vector<JSONValue> runsOf(DaemonHarness& h, const std::string& label) {
    std::vector<JSONValue> out;
    for (auto& run : h.runs()) {
        if (run.find("label")->asString() == label) {
            out.push_back(run);
        }
    }
    return out;
}

// Starts the job's program as a grandchild in a session of its own, so it
// outlives the daemon that launched it and is no child of any daemon. The
// launch returns once the program is executed: until then the grandchild
// holds copies of the daemon's descriptors, its control lock among them.
// The program's standard descriptors are /dev/null, so a job left behind by a
// failed test does not keep the test's output open.
class DetachingLauncher final : public ProcessLauncher {
  public:
    LaunchedProcess launch(const LaunchRequest& request) override {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            throw LaunchError::spawnFailed(errno, "pipe");
        }
        const pid_t middle = ::fork();
        if (middle == 0) {
            int executed[2];
            if (::pipe2(executed, O_CLOEXEC) != 0) {
                ::_exit(127);
            }
            const pid_t job = ::fork();
            if (job == 0) {
                ::setsid();
                const int null = ::open("/dev/null", O_RDWR);
                for (int fd = 0; fd <= 2; ++fd) {
                    ::dup2(null, fd);
                }
                ::execl("/bin/sleep", "sleep", "300", static_cast<char*>(nullptr));
                ::_exit(127);
            }
            ::close(executed[1]);
            char byte = 0;
            while (::read(executed[0], &byte, 1) < 0 && errno == EINTR) {
            }
            (void)!::write(fds[1], &job, sizeof job);
            ::_exit(0);
        }
        ::close(fds[1]);
        pid_t job = -1;
        (void)!::read(fds[0], &job, sizeof job);
        ::close(fds[0]);
        ::waitpid(middle, nullptr, 0);
        return LaunchedProcess{job, PosixProcessTable().startTime(job),
                               request.stateRoot + "/state/spawn/" + request.label + ".json"};
    }
    bool signal(std::int32_t pgid, SupervisorSignal s) override {
        return ::killpg(pgid, s == SupervisorSignal::kill ? SIGKILL : SIGTERM) == 0;
    }
};

TEST(DaemonRestartTest, KilledDaemonsRunningJobIsAdoptedByTheNextAndItsEndRecordedAsUnknown) {
    DaemonHarness h;
    h.writeJob("com.t.survivor", R"("enabled":true,"triggers":{"atStart":true})");
    h.deps().processTable = std::make_shared<PosixProcessTable>();
    h.deps().startDate = [](ProcessStartTime s) { return PosixProcessTable::wallClockDate(s); };

    // The first daemon, in a process of its own, starts the job and is then
    // killed with SIGKILL: nothing of its stop sequence runs.
    const std::string statePath = h.supportDir() + "/state/com.t.survivor.json";
    const int firstStatus = test::runInChild([&] {
        asio::io_context io;
        auto deps = h.deps();
        deps.launcher = std::make_shared<DetachingLauncher>();
        deps.waitChild = [](std::int32_t) { return ChildWait{}; };  // not our child: never reaped here
        deps.peekChild = deps.waitChild;
        auto daemon = Daemon::create(io, h.config(), deps, std::make_shared<ManualDaemonClock>());
        asio::co_spawn(io, daemon->start(), asio::detached);
        for (int i = 0; i < 5000; ++i) {
            io.restart();
            io.poll();
            if (daemon->ready() &&
                daemon->jobs().at("com.t.survivor").sup.phase.is<SupervisorPhase::Running>()) {
                ::kill(::getpid(), SIGKILL);
            }
            ::usleep(1000);
        }
        return 1;
    });
    ASSERT_TRUE(WIFSIGNALED(firstStatus) || firstStatus == 128 + SIGKILL) << firstStatus;
    const auto saved = JobRuntimeState::fromJSON(json::parse(test::readFile(statePath)).value());
    ASSERT_EQ(saved.phase, "running");
    const std::int32_t pid = saved.pid.value();
    ASSERT_EQ(::kill(pid, 0), 0) << "the job process outlived its daemon";
    // However the test ends, the job process ends with it.
    struct KillJob {
        std::int32_t pid;
        ~KillJob() { ::kill(pid, SIGKILL); }
    } killJob{pid};

    h.deps().makeExitWatcher = [](asio::io_context& io, ProcessExitWatcher::ExitCallback onExit) {
        return std::make_unique<ProcessExitWatcher>(io, std::move(onExit), 50, 0.1);
    };
    h.start();
    EXPECT_EQ(phaseOf(h, "com.t.survivor"), "running");
    EXPECT_EQ(h.status("com.t.survivor").find("pid")->asInt(), pid);
    EXPECT_EQ(h.launcher().launches(), 0u) << "no second copy";
    EXPECT_TRUE(
        h.log().contains("adopt.child label=com.t.survivor pid=" + std::to_string(pid) + " source=state"));
    EXPECT_FALSE(h.log().contains("adopt.unwatched"));

    ::kill(pid, SIGKILL);
    for (int i = 0; i < 2000 && phaseOf(h, "com.t.survivor") == "running"; ++i) {
        ::usleep(2000);
        h.settle();
    }
    EXPECT_EQ(phaseOf(h, "com.t.survivor"), "idle");
    const auto runs = runsOf(h, "com.t.survivor");
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].find("trigger")->asString(), "adopted");
    EXPECT_EQ(runs[0].find("pid")->asInt(), pid);
    EXPECT_EQ(runs[0].find("exit")->find("exitKind")->asString(), "unknown");
    EXPECT_EQ(h.launcher().launches(), 0u);
}

TEST(DaemonRestartTest, RecordedProcessesAreAdoptedOnlyWhenStillTheSameProcessInTheSameBoot) {
    struct Case {
        std::string label;
        std::string boot;
        std::int32_t pid;
        std::optional<ProcessStartTime> found;  // what the process table says of the pid now
        bool adopted;
        bool pidReused;
        bool lostRun;
    };
    const ProcessStartTime start{1000, 250};
    const std::vector<Case> cases{
        {"com.t.same", "test-boot", 4001, start, true, false, false},
        {"com.t.reused", "test-boot", 4002, ProcessStartTime{2000, 0}, false, true, true},
        {"com.t.ended", "test-boot", 4003, std::nullopt, false, false, true},
        {"com.t.rebooted", "old-boot", 4004, start, false, false, true},
    };
    DaemonHarness h;
    auto table = std::make_shared<FakeProcessTable>();
    h.deps().processTable = table;
    for (const auto& c : cases) {
        h.writeJob(c.label, R"("enabled":true,"triggers":{"atStart":true})");
        auto state = runningState(c.label, c.pid, start, c.boot);
        state.stoppedByOwner = true;  // a stop from another boot is not carried over
        saveState(h, state);
        if (c.found) {
            table->set(c.pid, *c.found);
        }
    }
    h.start();

    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto& entry = h.daemon().jobs().at(c.label);
        EXPECT_EQ(h.daemon().adoption().adopted().contains(c.pid), c.adopted);
        EXPECT_EQ(h.log().contains("adopt.pid.reused label=" + c.label + " pid=" + std::to_string(c.pid)),
                  c.pidReused);
        const auto runs = runsOf(h, c.label);
        const bool lost = !runs.empty() && runs[0].find("trigger")->asString() == "lost";
        EXPECT_EQ(lost, c.lostRun);
        if (lost) {
            EXPECT_EQ(runs[0].find("pid")->asInt(), c.pid);
            EXPECT_EQ(runs[0].find("exit")->find("exitKind")->asString(), "unknown");
            EXPECT_DOUBLE_EQ(runs[0].find("startedAt")->asDouble(), start.asSeconds());
        }
        if (c.adopted) {
            EXPECT_EQ(phaseOf(h, c.label), "running");
            EXPECT_EQ(entry.book.run->trigger, RunTrigger::adopted);
            EXPECT_TRUE(entry.stoppedByOwner);
        }
        if (c.boot != "test-boot") {
            EXPECT_FALSE(entry.stoppedByOwner);
            EXPECT_FALSE(entry.sup.held);
        }
    }
    // No exit watcher in this daemon: the adopted process is polled, and
    // found gone once its pid is free.
    EXPECT_TRUE(h.log().contains("adopt.unwatched fallback=polling label=com.t.same pid=4001"));
    table->erase(4001);
    h.advance(11);
    EXPECT_FALSE(h.daemon().adoption().adopted().contains(4001));
    const auto runs = runsOf(h, "com.t.same");
    ASSERT_FALSE(runs.empty());
    EXPECT_EQ(runs.back().find("trigger")->asString(), "adopted");
    EXPECT_EQ(runs.back().find("exit")->find("exitKind")->asString(), "unknown");
}

TEST(DaemonRestartTest, SavedStateIsRestoredAndOnlyTheLedgerConfirmsAForceEnable) {
    DaemonHarness h;
    h.writeJob("com.t.benign",
               R"("enabled":true,"triggers":{"manual":true},"policy":{"benignExitCodes":[2]})");
    h.writeJob("com.t.failing",
               R"("enabled":true,"triggers":{"manual":true},"policy":{"benignExitCodes":[2]})");
    h.writeJob("com.t.forced", R"("enabled":true,"triggers":{"manual":true})");
    h.writeJob("com.t.stopped", R"("enabled":true,"triggers":{"atStart":true})");
    h.writeJobBytes("com.t.broken", "{not json", true);
    const Date at(test::kBaseWall - 60);
    JobRuntimeState benign("com.t.benign", "idle", std::nullopt, std::nullopt, true, "test-boot",
                           RecordedExit(RecordedExit::Kind::status, 2, at));
    benign.consecutiveFailures = 3;
    JobRuntimeState failing = benign;
    failing.label = "com.t.failing";
    failing.lastExit = RecordedExit(RecordedExit::Kind::status, 1, at);
    JobRuntimeState forced("com.t.forced", "idle", std::nullopt, std::nullopt, false, "test-boot");
    forced.forcedEnable = true;
    JobRuntimeState stopped("com.t.stopped", "idle", std::nullopt, std::nullopt, true, "test-boot");
    stopped.stoppedByOwner = true;
    JobRuntimeState brokenState("com.t.broken", "idle", std::nullopt, std::nullopt, true, "test-boot");
    JobRuntimeState goneState("com.t.gone", "idle", std::nullopt, std::nullopt, true, "test-boot");
    for (const auto& s : {benign, failing, forced, stopped, brokenState, goneState}) {
        saveState(h, s);
    }
    h.start();

    const auto& jobs = h.daemon().jobs();
    EXPECT_EQ(jobs.at("com.t.benign").book.consecutiveFailures, 0);
    EXPECT_EQ(h.daemon().store().loadAll(h.now()).states.at(0).consecutiveFailures.value_or(-1), 0)
        << "the reset count is saved again";
    EXPECT_EQ(jobs.at("com.t.failing").book.consecutiveFailures, 3);
    EXPECT_TRUE(jobs.at("com.t.failing").sup.hasRun);
    EXPECT_FALSE(jobs.at("com.t.forced").forcedEnable);
    EXPECT_TRUE(
        h.log().contains("state.force.ignored label=com.t.forced reason=\"not recorded in the ledger\""));
    EXPECT_TRUE(jobs.at("com.t.stopped").stoppedByOwner);
    EXPECT_TRUE(jobs.at("com.t.stopped").sup.held);
    EXPECT_EQ(h.launcher().launches(), 0u) << "a job its owner stopped is not started at start";
    // The state of an unusable job file stays; that of a deleted one goes.
    EXPECT_TRUE(test::exists(h.supportDir() + "/state/com.t.broken.json"));
    EXPECT_FALSE(test::exists(h.supportDir() + "/state/com.t.gone.json"));
}

TEST(DaemonRestartTest, SpawnRecordsFindUnrecordedChildrenAndJobsWithoutAFileAdoptOnceTheyHaveOne) {
    DaemonHarness h;
    auto table = std::make_shared<FakeProcessTable>();
    h.deps().processTable = table;
    const std::string spawnDir = h.supportDir() + "/state/spawn";
    const ProcessStartTime start{500, 7};
    const auto record = [&](const std::string& file, const std::string& label, std::int32_t pid) {
        SpawnRecordFile::write(SpawnRecord(label, pid, pid, start, Date(test::kBaseWall)),
                               spawnDir + "/" + file);
    };
    h.writeJob("com.t.fresh", R"("enabled":true,"triggers":{"atStart":true})");
    record("com.t.fresh.json", "com.t.fresh", 5001);
    table->set(5001, start);
    record("com.t.misnamed.json", "com.t.other", 5002);
    table->set(5002, start);
    h.writeJob("com.t.ended", R"("enabled":true,"triggers":{"manual":true})");
    record("com.t.ended.json", "com.t.ended", 5003);
    record("com.t.later.json", "com.t.later", 5004);
    table->set(5004, start);
    test::writeFile(spawnDir + "/notes.txt", "left alone");
    h.start();

    EXPECT_TRUE(h.log().contains("adopt.child label=com.t.fresh pid=5001 source=sidecar"));
    EXPECT_EQ(phaseOf(h, "com.t.fresh"), "running");
    EXPECT_EQ(h.launcher().launches(), 0u);
    EXPECT_TRUE(test::exists(spawnDir + "/com.t.fresh.json"));
    EXPECT_FALSE(test::exists(spawnDir + "/com.t.misnamed.json"));
    EXPECT_FALSE(test::exists(spawnDir + "/com.t.ended.json"));
    EXPECT_TRUE(test::exists(spawnDir + "/notes.txt"));
    ASSERT_TRUE(h.daemon().adoption().pending().contains("com.t.later"));
    EXPECT_TRUE(h.log().contains("adopt.deferred label=com.t.later pid=5004"));

    // The job file appears while the process still runs: adopted then.
    h.writeJob("com.t.later", R"("enabled":true,"triggers":{"atStart":true})");
    h.daemon().jobs().reload(false);
    EXPECT_TRUE(h.log().contains("adopt.child label=com.t.later pid=5004 source=\"sidecar (deferred)\""));
    EXPECT_EQ(phaseOf(h, "com.t.later"), "running");
    EXPECT_EQ(h.launcher().launches(), 0u);
    EXPECT_TRUE(h.daemon().adoption().pending().empty());
}

}  // namespace
}  // namespace marnow
