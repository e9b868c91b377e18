// Parse and write throughput of the JSON module on a job-file-sized document.
#include <benchmark/benchmark.h>

#include <string>

#include "core/json/JSON.hpp"

namespace {

// Times the JSON module in both directions on one generated job-like document with 40 environment
// variables and 24 calendar entries. The parse benchmark reads its text in the file style, while
// the write benchmark parses that text once and then writes the value in canonical form.
std::string sampleDocument() {
    marnow::JSONValue::Object env;
    for (int i = 0; i < 40; ++i) {
        env["VAR_" + std::to_string(i)] = "/usr/local/share/value/" + std::to_string(i);
    }
    marnow::JSONValue::Array calendar;
    for (int i = 0; i < 24; ++i) {
        calendar.push_back(marnow::JSONValue::object({{"hour", i}, {"minute", 30}}));
    }
    const marnow::JSONValue doc = marnow::JSONValue::object({
        {"label", "com.example.sample"},
        {"argv", marnow::JSONValue::array({"/usr/bin/env", "python3", "/Users/me/bin/sample.py"})},
        {"env", env},
        {"triggers", marnow::JSONValue::object({{"calendar", calendar}})},
    });
    return marnow::json::write(doc, marnow::json::kFileStyle);
}

void BM_ParseJobSizedDocument(benchmark::State& state) {
    const std::string text = sampleDocument();
    for (auto _ : state) {
        auto result = marnow::json::parse(text);
        benchmark::DoNotOptimize(result);
    }
    // Counts the input text once per iteration, which makes the reported rate bytes parsed per
    // second.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ParseJobSizedDocument);

void BM_WriteCanonical(benchmark::State& state) {
    // Parsed before the loop, so only the writing is timed; value() relies on the sample being
    // valid JSON.
    const auto value = marnow::json::parse(sampleDocument()).value();
    for (auto _ : state) {
        auto text = marnow::json::canonical(value);
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_WriteCanonical);

}  // namespace
