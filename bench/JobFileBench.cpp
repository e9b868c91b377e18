// Reading, validating and writing a typical job file: a few KB with an
// environment (literals and Keychain references), calendar triggers, a
// keep-alive rule with conditions, policy lists and unknown members kept.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "core/job/JobDefinition.hpp"

namespace {

using namespace marnow;

// Builds one well-filled job definition in memory, encodes it, and uses that text as the input of
// the benchmarks. One benchmark runs decode, validate and encode in a row, as a full pass over a
// job file; the other three time each step alone, so their figures show where the time of the full
// pass goes. The text, or the job decoded from it, is prepared before each timed loop.
std::string typicalJobFile() {
    JobEnvironment env;
    for (int i = 0; i < 24; ++i) {
        env.values["SETTING_" + std::to_string(i)] =
            EnvValue::literal("/Users/me/Library/Application Support/example/" + std::to_string(i));
    }
    // One reference carries an extra attribute and the next has only its name, so both forms are
    // in the sample.
    env.values["API_TOKEN"] = EnvValue::keychain("example-api", {{"service", "com.example"}});
    env.values["DB_PASSWORD"] = EnvValue::keychain("example-db");

    std::vector<CalendarEntry> calendar;
    // Steps by two hours from 0 to 22, which gives 12 entries.
    for (std::int64_t hour = 0; hour < 24; hour += 2) {
        calendar.emplace_back(30, hour, std::nullopt, std::nullopt, std::nullopt);
    }
    // Only the last entry, the one for hour 22, gets an extra member; back() needs the loop above
    // to have added at least one.
    calendar.back().extras["futureJitter"] = 15;

    Triggers triggers(
        false, std::nullopt, calendar,
        KeepAlive(KeepAliveMode::onFailure, {{"/Users/me/.sync-enabled", true}}, {{"com.example.db", true}}),
        {"/Users/me/Documents/Inbox", "/Users/me/Desktop/Drop"}, true);
    // Extras are set on the calendar entry, the triggers, the limits, the policy and the job
    // itself, so unknown members occur at several depths of the document, with number, object and
    // array values.
    triggers.extras["futureTrigger"] = JSONValue::object({{"onNetworkChange", true}});

    Limits limits(30, 20, 5, true, QoS::background, 10485760, 5);
    limits.extras["futureMemoryLimit"] = 536870912;

    Policy policy(CatchUp::coalesce, 180, true, "/Users/me/.stop-sync",
                  {"/Volumes/Archive", "/Users/me/Sync"}, {"db.example.com:5432", "[::1]:8080"}, {2, 3, 75},
                  std::nullopt, false, false, "Aqua", false, false, RunAs::user);
    policy.extras["futurePolicy"] = JSONValue::array({"a", "b"});

    JobDefinition job("com.example.sync",
                      {"/usr/local/bin/sync-tool", "--config", "/Users/me/.config/sync.toml", "--verbose"},
                      true, "Keeps the archive in step with the laptop; see the wiki page on sync.",
                      "/Users/me", env, "/Users/me/Library/Logs/sync.out", "/Users/me/Library/Logs/sync.err",
                      triggers, limits, policy,
                      Origin("/Users/me/Library/LaunchAgents/com.example.sync.plist", "com.example.sync",
                             "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"));
    job.extras["futureTop"] =
        JSONValue::object({{"owner", "me"}, {"tags", JSONValue::array({"sync", "nightly"})}});
    // Encoding here means the benchmarks read text in the form the encoder itself writes.
    return job.encoded();
}

void BM_DecodeValidateEncode(benchmark::State& state) {
    const std::string file = typicalJobFile();
    for (auto _ : state) {
        // The job is decoded anew in each iteration, so building and destroying it is part of the
        // measured time.
        const JobDefinition job = JobDefinition::decode(file);
        auto issues = job.validate();
        auto bytes = job.encoded();
        benchmark::DoNotOptimize(issues);
        benchmark::DoNotOptimize(bytes);
    }
    // Counts the file's size once per iteration, although the bytes are both read and written, so
    // the rate is files passed through and not total traffic.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(file.size()));
    // Reports the sample's size beside the times, so a change in the sample can be told from a
    // change in speed.
    state.counters["fileBytes"] = static_cast<double>(file.size());
}
BENCHMARK(BM_DecodeValidateEncode);

void BM_Decode(benchmark::State& state) {
    const std::string file = typicalJobFile();
    for (auto _ : state) {
        auto job = JobDefinition::decode(file);
        benchmark::DoNotOptimize(job);
    }
}
BENCHMARK(BM_Decode);

void BM_Validate(benchmark::State& state) {
    // Decoded once and const, so each iteration validates the same unchanged job.
    const JobDefinition job = JobDefinition::decode(typicalJobFile());
    for (auto _ : state) {
        auto issues = job.validate();
        benchmark::DoNotOptimize(issues);
    }
}
BENCHMARK(BM_Validate);

void BM_Encode(benchmark::State& state) {
    // The decoding stays outside the loop; an iteration covers the encoding and the release of its
    // result.
    const JobDefinition job = JobDefinition::decode(typicalJobFile());
    for (auto _ : state) {
        auto bytes = job.encoded();
        benchmark::DoNotOptimize(bytes);
    }
}
BENCHMARK(BM_Encode);

}  // namespace
