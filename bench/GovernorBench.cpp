// A governor pass over 1,000 queued starts: a dispatch that admits nothing
// (cap full: every entry is looked at in queue order), and one that admits
// ten before the cap closes again.
#include <benchmark/benchmark.h>

#include "core/scheduling/Governor.hpp"

namespace marnow {
namespace {

JobDefinition job(int i) {
    Triggers t;
    t.manual = true;
    Limits limits;
    limits.qos = static_cast<QoS>(i % 4);
    return JobDefinition("com.example.job" + std::to_string(i), {"/bin/true"}, true, "", std::nullopt,
                         JobEnvironment(), std::nullopt, std::nullopt, t, limits, Policy(), std::nullopt);
}

Governor queued(int count, std::int64_t cap) {
    Governor g(GovernorSettings{
        .maxConcurrentRuns = cap, .maxLoadPerCpu = 4, .maxPriorityWait = 900, .maxLoadDeferral = 3600});
    g.adopt(job(-1));
    for (int i = 0; i < count; ++i) {
        g.admit(job(i), Date(1'700'000'000 + (i % 97)), Date(1'700'000'000 + i), LoadReading{1, 8});
    }
    return g;
}

void BM_DispatchWithTheCapFull(benchmark::State& state) {
    Governor g = queued(static_cast<int>(state.range(0)), 1);
    const Date now(1'700'000'000 + 1200);  // some entries have aged
    for (auto _ : state) {
        benchmark::DoNotOptimize(g.dispatch(now, LoadReading{1, 8}));
    }
}
BENCHMARK(BM_DispatchWithTheCapFull)->Arg(1000);

void BM_DispatchAdmittingTen(benchmark::State& state) {
    const Governor full = queued(static_cast<int>(state.range(0)), 1);
    const Date now(1'700'000'000 + 1200);
    for (auto _ : state) {
        state.PauseTiming();
        Governor g = full;
        g.settings.maxConcurrentRuns = 11;
        state.ResumeTiming();
        benchmark::DoNotOptimize(g.dispatch(now, LoadReading{1, 8}));
    }
}
BENCHMARK(BM_DispatchAdmittingTen)->Arg(1000);

}  // namespace
}  // namespace marnow
