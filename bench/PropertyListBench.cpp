// Reading launchd property lists: a real job in XML and in binary form, and
// what must stay cheap whatever a list of at most 1 MiB holds, since the
// daemon reads every list in ~/Library/LaunchAgents at start: refusing the
// shared-reference bomb (about 1 MB that would expand to half a terabyte),
// reading a megabyte of character references, and refusing nesting past the
// limit hidden behind a document type.
#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>
#include <string>

#include "core/plist/PropertyList.hpp"
#include "tests/support/BinaryPlist.hpp"

namespace {

using marnow::PropertyList;

const std::string kFixtures = MARNOW_SOURCE_DIR "/tests/fixtures/launchd-plists/";
const std::string kRestic = "erikw__restic-automatic-backup-scheduler__com.github.erikw.restic-backup.plist";

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

void run(benchmark::State& state, const std::string& list, bool readable) {
    for (auto _ : state) {
        const auto value = PropertyList::read(list);
        if (value.has_value() != readable) {
            state.SkipWithError(readable ? "the list was refused" : "the list was read");
            break;
        }
        benchmark::DoNotOptimize(value);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(list.size()));
    state.counters["listBytes"] = static_cast<double>(list.size());
}

void BM_ReadJobXML(benchmark::State& state) {
    run(state, readFile(kFixtures + kRestic), true);
}
BENCHMARK(BM_ReadJobXML);

void BM_ReadJobBinary(benchmark::State& state) {
    run(state, readFile(kFixtures + "binary/" + kRestic), true);
}
BENCHMARK(BM_ReadJobBinary);

void BM_RefuseSharedReferenceBomb(benchmark::State& state) {
    run(state, marnow::test::plistBomb(19, 1'000'000, "com.owner.bomb"), false);
}
BENCHMARK(BM_RefuseSharedReferenceBomb)->Unit(benchmark::kMillisecond);

void BM_ReadMegabyteOfReferences(benchmark::State& state) {
    std::string text;
    while (text.size() < 1'000'000) {
        text += "&lt;";
    }
    run(state,
        "<plist version=\"1.0\"><dict><key>Label</key><string>com.owner.refs</string><key>S</key><string>" +
            text + "</string></dict></plist>",
        true);
}
BENCHMARK(BM_ReadMegabyteOfReferences)->Unit(benchmark::kMillisecond);

void BM_RefuseNestingBehindDocumentType(benchmark::State& state) {
    std::string open;
    std::string close;
    while (open.size() + close.size() < 1'000'000) {
        open += "<array>";
        close += "</array>";
    }
    run(state, "<!DOCTYPE plist [ [ ]>\n<plist version=\"1.0\">" + open + close + "</plist>\n]]>", false);
}
BENCHMARK(BM_RefuseNestingBehindDocumentType)->Unit(benchmark::kMillisecond);

}  // namespace
