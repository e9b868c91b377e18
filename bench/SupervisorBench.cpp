// One supervisor transition: the cost the daemon pays per job event.
#include <benchmark/benchmark.h>

#include "core/supervisor/Supervisor.hpp"

namespace marnow {
namespace {

// A keep-alive job whose running child exits: the busiest row (exit
// description, group clean-up, respawn decision, throttle, log record).
void BM_SupervisorExitWithRespawn(benchmark::State& bench) {
    SupervisorState state(SupervisorConfig(KeepAlive::always(), 10, 20, false, false));
    state.phase = SupervisorPhase::running(4242, ProcessStartTime{1234, 5678});
    state.lastStart = Date(1700000000);
    const SupervisorEvent event = SupervisorEvent::exited(4242, ExitKind::status(1));
    const Date now(1700000004);
    for (auto _ : bench) {
        auto result = Supervisor::transition(state, event, now);
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(BM_SupervisorExitWithRespawn);

// An overlapping start request that is ignored: the most frequent event.
void BM_SupervisorIgnoredStart(benchmark::State& bench) {
    SupervisorState state(SupervisorConfig(KeepAlive::never(), 10, 20, false, false));
    state.phase = SupervisorPhase::running(4242, ProcessStartTime{1234, 5678});
    const SupervisorEvent event = SupervisorEvent::startRequested();
    const Date now(1700000004);
    for (auto _ : bench) {
        auto result = Supervisor::transition(state, event, now);
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(BM_SupervisorIgnoredStart);

}  // namespace
}  // namespace marnow
