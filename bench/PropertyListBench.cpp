// Reading launchd property lists: a real job in XML and in binary form, and
// what must stay cheap whatever a list of at most 1 MiB holds, since the
// daemon reads every list in ~/Library/LaunchAgents: refusing the
// shared-reference bomb (about 1 MB that would expand to half a terabyte),
// refusing lists of a few hundred bytes to a few kilobytes that hold
// hundreds of thousands of values (a refusal must take microseconds and
// allocate nothing like the tree), reading a megabyte of character
// references, reading the most values an XML list of 1 MiB can hold (the
// budget's worst case that is read), and refusing nesting past the limit
// hidden behind a document type. chargedBytes is what the reader counted
// the tree to take.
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
    std::size_t charged = 0;
    for (auto _ : state) {
        const PropertyList::Reading reading = PropertyList::decode(list);
        if (reading.value.has_value() != readable) {
            state.SkipWithError(readable ? "the list was refused" : "the list was read");
            break;
        }
        charged = reading.charged;
        benchmark::DoNotOptimize(reading);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(list.size()));
    state.counters["listBytes"] = static_cast<double>(list.size());
    state.counters["chargedBytes"] = static_cast<double>(charged);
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

void BM_RefuseSevenLevelsOfSevenValues(benchmark::State& state) {
    // About 200 bytes, 823,543 values once decoded.
    run(state, marnow::test::plistValueBomb(7, 7, "com.owner.values"), false);
}
BENCHMARK(BM_RefuseSevenLevelsOfSevenValues)->Unit(benchmark::kMicrosecond);

void BM_RefuseAMillionValuesInSevenKilobytes(benchmark::State& state) {
    run(state, marnow::test::plistWideBomb(1000, 1000, "com.owner.wide"), false);
}
BENCHMARK(BM_RefuseAMillionValuesInSevenKilobytes)->Unit(benchmark::kMicrosecond);

void BM_ReadMostValuesOfAMegabyteOfXML(benchmark::State& state) {
    std::string values;
    while (values.size() < 1'000'000) {
        values += "<true/>";
    }
    run(state, "<plist version=\"1.0\"><array>" + values + "</array></plist>", true);
}
BENCHMARK(BM_ReadMostValuesOfAMegabyteOfXML)->Unit(benchmark::kMillisecond);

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
