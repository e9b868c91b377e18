// Calendar search costs: the slowest search (an entry that fires once in
// years walks most of the horizon), a common daily entry, and the same in a
// DST zone read from the system zoneinfo.
#include <benchmark/benchmark.h>

#include "MarnowPlatform/time/ZoneinfoTimeZone.hpp"
#include "core/scheduling/ScheduleEngine.hpp"

namespace marnow {
namespace {

const Date after2096(static_cast<double>(daysFromCivil(2096, 3, 1) * 86400));
const Date after2024(static_cast<double>(daysFromCivil(2024, 3, 1) * 86400));

void BM_LeapDayEntryFiresEightYearsLater(benchmark::State& state) {
    const std::vector<CalendarEntry> entries = {CalendarEntry(0, 0, 29, std::nullopt, 2)};
    const TimeZone zone = state.range(0) ? *ZoneinfoTimeZone::named("Europe/Berlin") : TimeZone::utc();
    for (auto _ : state) {
        benchmark::DoNotOptimize(ScheduleEngine::nextCalendar(after2096, entries, zone));
    }
}
BENCHMARK(BM_LeapDayEntryFiresEightYearsLater)->Arg(0)->Arg(1);

void BM_EntryThatNeverFiresWalksTheWholeHorizon(benchmark::State& state) {
    // 31 April never occurs: the search looks at every day of the horizon.
    const std::vector<CalendarEntry> entries = {CalendarEntry(0, 12, 31, std::nullopt, 4)};
    for (auto _ : state) {
        benchmark::DoNotOptimize(ScheduleEngine::nextCalendar(after2024, entries, TimeZone::utc()));
    }
}
BENCHMARK(BM_EntryThatNeverFiresWalksTheWholeHorizon);

void BM_DailyEntryInADSTZone(benchmark::State& state) {
    const std::vector<CalendarEntry> entries = {
        CalendarEntry(30, 2, std::nullopt, std::nullopt, std::nullopt)};
    const TimeZone zone = *ZoneinfoTimeZone::named("America/New_York");
    const Date springForward(static_cast<double>(daysFromCivil(2024, 3, 10) * 86400));
    for (auto _ : state) {
        benchmark::DoNotOptimize(ScheduleEngine::nextCalendar(springForward, entries, zone));
    }
}
BENCHMARK(BM_DailyEntryInADSTZone);

}  // namespace
}  // namespace marnow
