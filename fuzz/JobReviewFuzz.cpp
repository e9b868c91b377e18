// Any bytes in the jobs folder are summarised for review without failing:
// hash and size belong to the bytes, `valid` is exactly "no problems", bytes
// that do not decode show "-" for program, runAs and schedule, and a ledger
// holding the bytes approves them. The same input, read as a file name in the
// trash, either is no trash name or reads back the time the prune reads.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/ledger/LedgerHash.hpp"
#include "core/ledger/TrashRemovalTime.hpp"
#include "core/store/JobReview.hpp"
#include "core/store/TrashName.hpp"

namespace {

void check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace marnow;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);

    HashLedger ledger;
    ledger.record("com.example.fuzz", bytes);
    const OnDisk row = summarizeJobFile("com.example.fuzz", bytes, &ledger);
    check(row.sha256 == LedgerHash::sha256Hex(bytes));
    check(row.size == static_cast<std::int64_t>(size));
    check(row.valid == row.problems.empty());
    check(row.approved);
    check(row.envKeys.size() == row.env.size());
    for (const auto& item : row.env) {
        check(item.value.has_value() != item.keychainAccount.has_value());
    }
    if (row.runAs == "-") {
        check(row.program == "-" && row.schedule == "-" && row.argv.empty());
    } else {
        check(!row.schedule.empty());
        check(row.program == (row.argv.empty() ? std::string("-") : row.argv.front()));
    }
    check(!summarizeJobFile("com.example.fuzz", bytes, nullptr).approved);

    const auto copy = parseTrashName(bytes, "/trash");
    if (copy) {
        check(trashRemovalTime(bytes) == copy->removedAt);
        check(copy->path == "/trash/" + copy->fileName);
        if (copy->sequence >= 0 && copy->removedAt >= 0) {
            const std::string name = trashFileName(copy->label, copy->removedAt, copy->sequence);
            check(parseTrashName(name, "/trash")->label == copy->label);
        }
    }
    return 0;
}
