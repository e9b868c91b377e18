// Adoption against the kernel's own process table: a real forked child is
// saved, loaded and adopted; once it is gone it is reported as not running,
// and a start time that differs by one microsecond is somebody else's pid.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <memory>

#include "MarnowPlatform/process/PosixProcessTable.hpp"
#include "MarnowPlatform/state/LocalStateFileSystem.hpp"
#include "MarnowPlatform/state/StateStore.hpp"
#include "core/state/Adoption.hpp"
#include "core/supervisor/Supervisor.hpp"
#include "tests/support/TestSupport.hpp"

namespace marnow {
namespace {

double wallClockNow() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

TEST(AdoptionLive, AForkedChildIsAdoptedUntilItIsGone) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::pause();
        ::_exit(0);
    }
    const PosixProcessTable table;
    const auto start = table.startTime(child);
    ASSERT_TRUE(start.has_value());

    // The daemon's save: a supervisor running the child, snapshotted.
    SupervisorState supervisor{SupervisorConfig()};
    supervisor =
        Supervisor::transition(supervisor, SupervisorEvent::startRequested(), Date(wallClockNow())).state;
    supervisor = Supervisor::transition(supervisor, SupervisorEvent::admitted(), Date(wallClockNow())).state;
    supervisor =
        Supervisor::transition(supervisor, SupervisorEvent::spawned(child, *start), Date(wallClockNow()))
            .state;
    test::TempDir dir;
    const StateStore store(dir.path(), std::make_shared<LocalStateFileSystem>());
    store.save(JobRuntimeState::snapshot("com.example.live", supervisor, "BOOT", std::nullopt, std::nullopt,
                                         false, false, supervisor.lastStart, 0));
    JobRuntimeState foreign = store.loadAll(Date(wallClockNow())).states.at(0);
    foreign.label = "com.example.reused";
    foreign.pidStartTime->microseconds = (foreign.pidStartTime->microseconds + 1) % 1'000'000;

    // A new daemon starts: load and adopt.
    const double offset = PosixProcessTable::wallClockDate(ProcessStartTime{0, 0}).secondsSince1970();
    std::vector<JobRuntimeState> states = store.loadAll(Date(wallClockNow())).states;
    states.push_back(foreign);
    auto outcomes = adopt(states, table, "BOOT", Date(wallClockNow()), offset);
    ASSERT_EQ(outcomes.size(), 2u);
    const auto* adopted = outcomes[0].as<AdoptedChild>();
    ASSERT_NE(adopted, nullptr);
    EXPECT_EQ(adopted->pid, child);
    EXPECT_EQ(adopted->processStartTime, *start);
    // The child started moments ago, by the wall clock too.
    EXPECT_NEAR(adopted->startTime.secondsSince1970(), wallClockNow(), 30.0);
    EXPECT_EQ(adopted->state.phase, "running");
    const auto* orphan = outcomes[1].as<OrphanedChild>();
    ASSERT_NE(orphan, nullptr);
    EXPECT_EQ(orphan->foundStart, *start);

    // The adopted child goes back under supervision.
    SupervisorState fresh{SupervisorConfig()};
    const auto resumed = Supervisor::transition(
        fresh, SupervisorEvent::adopted(adopted->pid, adopted->processStartTime, adopted->startTime),
        Date(wallClockNow()));
    EXPECT_EQ(resumed.state.phase, SupervisorPhase::running(child, *start));

    // Another boot: never looked up, however alive the pid is.
    outcomes =
        adopt(store.loadAll(Date(wallClockNow())).states, table, "OTHER-BOOT", Date(wallClockNow()), offset);
    EXPECT_EQ(outcomes.at(0).as<GoneChild>()->reason, GoneChild::Reason::bootChanged);

    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    outcomes = adopt(store.loadAll(Date(wallClockNow())).states, table, "BOOT", Date(wallClockNow()), offset);
    const auto* gone = outcomes.at(0).as<GoneChild>();
    ASSERT_NE(gone, nullptr);
    EXPECT_EQ(gone->reason, GoneChild::Reason::notRunning);
    EXPECT_EQ(gone->state.lastExit->exitKind, RecordedExit::Kind::unknown);
}

}  // namespace
}  // namespace marnow
