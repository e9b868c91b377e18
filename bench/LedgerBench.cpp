// The ledger at the size of a busy machine: 1,000 approved job files with
// markers and trash proofs. Loading and verifying it (what the daemon does on
// every scan) and writing it (every approval) must stay well under the
// ten-second lock wait that other processes give each other.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "MarnowPlatform/fs/AtomicWrite.hpp"
#include "MarnowPlatform/ledger/HMACLedgerSigner.hpp"
#include "MarnowPlatform/ledger/LedgerFile.hpp"
#include "core/ledger/HashLedger.hpp"

namespace {

constexpr int kEntries = 1000;

const auto& signer() {
    static const auto key = std::make_shared<const marnow::HMACLedgerSigner>(std::string(32, '\x33'));
    return key;
}

marnow::HashLedger bigLedger() {
    marnow::HashLedger ledger;
    for (int i = 0; i < kEntries; ++i) {
        const std::string label = "com.example.job" + std::to_string(i);
        ledger.record(label, "{\"label\":\"" + label + "\",\"argv\":[\"/usr/bin/true\"]}\n");
        if (i % 10 == 0) {
            ledger.setMarkers(label, marnow::Markers{i % 20 == 0, true});
        }
        if (i % 4 == 0) {
            ledger.recordTrashed(label + ".1700000000.json", label);
        }
    }
    ledger.generation = 1700000000;
    return ledger;
}

// A private folder for the benchmark's ledger, removed at exit.
class Folder {
  public:
    Folder() {
        char pattern[] = "/tmp/marnow-ledger-bench-XXXXXX";
        path_ = ::mkdtemp(pattern);
    }
    ~Folder() { std::filesystem::remove_all(path_); }
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

void BM_LoadAndVerify1000Entries(benchmark::State& state) {
    const Folder folder;
    const marnow::LedgerFile file(folder.path(), signer());
    marnow::atomicWrite(*bigLedger().encoded(*signer()), file.path());
    for (auto _ : state) {
        auto result = file.read();
        if (!result.isOk() || result.ifOk()->jobs.size() != kEntries) {
            state.SkipWithError("the ledger did not verify");
            break;
        }
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(BM_LoadAndVerify1000Entries)->Unit(benchmark::kMillisecond);

void BM_Encode1000Entries(benchmark::State& state) {
    const marnow::HashLedger ledger = bigLedger();
    for (auto _ : state) {
        auto bytes = ledger.encoded(*signer());
        benchmark::DoNotOptimize(bytes);
    }
}
BENCHMARK(BM_Encode1000Entries)->Unit(benchmark::kMillisecond);

// One approval: a locked read-modify-write with a durable atomic replace.
void BM_Update1000Entries(benchmark::State& state) {
    const Folder folder;
    const marnow::LedgerFile file(folder.path(), signer());
    marnow::atomicWrite(*bigLedger().encoded(*signer()), file.path());
    int round = 0;
    for (auto _ : state) {
        file.update(
            [&](marnow::HashLedger& ledger) { ledger.record("com.example.job0", std::to_string(++round)); });
    }
}
BENCHMARK(BM_Update1000Entries)->Unit(benchmark::kMillisecond);

}  // namespace
