// Throughput of the display escape. The control tool passes every label,
// argument, path and log line it prints through SafeText::escape, so a long
// log line must cost little more than copying it.
#include <benchmark/benchmark.h>

#include <string>

#include "core/text/SafeText.hpp"

namespace {

// About 4 KiB of what a job's log line can hold: paths and ASCII prose, Latin
// with diacritics, Cyrillic, Greek, CJK, Hangul, Arabic and Persian with
// non-joiners, Devanagari with a joiner, emoji ZWJ sequences and selectors,
// and the occasional terminal escape or bidi override to be neutralised.
std::string mixedScriptLine() {
    const std::string piece =
        "2024-05-01T12:00:00Z /Users/me/Library/Logs/backup.log copied 1,024 files; "
        "Grüße aus Köln — Привет, мир — Καλημέρα — 日本語のテキスト、中文 — 한국어 문장 — "
        "مرحبا بالعالم می\u200Cخواهم — क्\u200Dष नमस्ते — 👨\u200D👩\u200D👧 ❤\uFE0F\u200D🔥 "
        "👩🏽\u200D💻 "
        "— "
        "\x1b[31merror\x1b[0m invoice\u202Etxt.exe\ttab\r\n";
    std::string line;
    while (line.size() < 4096) {
        line += piece;
    }
    return line;
}

std::string asciiLine() {
    std::string line;
    while (line.size() < 4096) {
        line +=
            "2024-05-01T12:00:00Z job=com.example.nightly-backup status=ok files=1024 path=/Users/me/data ";
    }
    return line;
}

void run(benchmark::State& state, const std::string& line, bool multiline) {
    for (auto _ : state) {
        auto shown = marnow::SafeText::escape(line, multiline);
        benchmark::DoNotOptimize(shown);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(line.size()));
}

void BM_EscapeMixedScriptLine(benchmark::State& state) {
    run(state, mixedScriptLine(), false);
}
BENCHMARK(BM_EscapeMixedScriptLine);

void BM_EscapeMixedScriptLineMultiline(benchmark::State& state) {
    run(state, mixedScriptLine(), true);
}
BENCHMARK(BM_EscapeMixedScriptLineMultiline);

void BM_EscapeAsciiLine(benchmark::State& state) {
    run(state, asciiLine(), false);
}
BENCHMARK(BM_EscapeAsciiLine);

}  // namespace
