#include "MarnowPlatform/ledger/UnapprovedFile.hpp"

#include <gtest/gtest.h>

#include "core/ledger/HashLedger.hpp"

namespace marnow {
namespace {

TEST(UnapprovedFile, TheReasonFollowsTheLedgerState) {
    const std::string head =
        "not approved: this file was not written by the runner, marnowctl or the app (its hash is not in the "
        "ledger), so it is not run";
    const std::string untrusted = head +
                                  "; the hash ledger itself cannot be trusted: review the job files with "
                                  "'marnowctl approve --list', then "
                                  "rebuild it with 'marnowctl ledger rebuild'";
    struct Case {
        std::string state;
        std::string reason;
    };
    const Case cases[] = {
        {HashLedger::LoadResult::corrupt("no checksum").stateText(), untrusted},
        {"corrupt", untrusted},
        {HashLedger::LoadResult::missing().stateText(),
         head + "; there is no ledger yet. Review the file, then 'marnowctl approve <label>'"},
        {HashLedger::LoadResult::ok(HashLedger()).stateText(),
         head + ". Review the file, then 'marnowctl approve <label>'"},
        {"anything else", head + ". Review the file, then 'marnowctl approve <label>'"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(UnapprovedFile::reasonForLedger(c.state), c.reason) << c.state;
    }
    EXPECT_TRUE(UnapprovedFile::unsignedReason.starts_with("not approved: its ledger entry is unsigned"));
    EXPECT_TRUE(UnapprovedFile::unsignedReason.ends_with("then 'marnowctl approve <label>'"));
}

}  // namespace
}  // namespace marnow
