#include "MarnowPlatform/ledger/UnapprovedFile.hpp"

#include <gtest/gtest.h>

#include "core/ledger/HashLedger.hpp"

namespace marnow {
namespace {

TEST(UnapprovedFile, TheReasonFollowsTheLedgerState) {
    // The reason says why the file does not run, never who wrote it: an
    // edit made with marnowctl or the app waits like any other.
    const std::string head =
        "not approved: its hash is not in the ledger (a new or changed job file runs only once its owner "
        "approves it), so it is not run";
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
         head + "; no job file has been approved yet (the first approval creates the ledger). Review the "
                "file, then 'marnowctl approve <label>'"},
        {HashLedger::LoadResult::ok(HashLedger()).stateText(),
         head + ". Review the file, then 'marnowctl approve <label>'"},
        {"anything else", head + ". Review the file, then 'marnowctl approve <label>'"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(UnapprovedFile::reasonForLedger(c.state), c.reason) << c.state;
    }
    EXPECT_EQ(
        UnapprovedFile::unsignedReason,
        "not approved: its ledger entry is unsigned or its signature does not verify (a ledger from before "
        "signing, or an edit made outside the runner), so it is not run. A ledger from before signing is "
        "signed once by the owner with 'marnowctl ledger resign'; otherwise review the file, then 'marnowctl "
        "approve <label>'");
}

// A changed file whose approved version the daemon keeps says what still
// runs instead of "it is not run"; the rest of each reason stays.
TEST(UnapprovedFile, AChangedFileSaysTheApprovedVersionStill) {
    using Version = UnapprovedFile::ApprovedVersion;
    EXPECT_EQ(UnapprovedFile::reasonFor(true, "ok", Version::none), UnapprovedFile::unsignedReason);
    for (const std::string state : {"ok", "missing", "corrupt: x"}) {
        EXPECT_EQ(UnapprovedFile::reasonFor(false, state, Version::none),
                  UnapprovedFile::reasonForLedger(state));
    }
    struct Case {
        bool unsignedEntry;
        std::string state;
        Version version;
        std::string reason;
    };
    const std::string kept =
        "not approved: its hash is not in the ledger (a new or changed job file runs only "
        "once its owner approves it), so this version is not run; the approved version ";
    const Case cases[] = {
        {false, "ok", Version::runs, kept + "still runs. Review the file, then 'marnowctl approve <label>'"},
        {false, "ok", Version::off,
         kept + "stays, switched off. Review the file, then 'marnowctl approve <label>'"},
        {false, "corrupt: x", Version::runs,
         kept + "still runs; the hash ledger itself cannot be trusted: review the job files with 'marnowctl "
                "approve --list', then rebuild it with 'marnowctl ledger rebuild'"},
        {true, "ok", Version::runs,
         "not approved: its ledger entry is unsigned or its signature does not verify (a ledger from before "
         "signing, or an edit made outside the runner), so this version is not run; the approved version "
         "still "
         "runs. A ledger from before signing is signed once by the owner with 'marnowctl ledger resign'; "
         "otherwise review the file, then 'marnowctl approve <label>'"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(UnapprovedFile::reasonFor(c.unsignedEntry, c.state, c.version), c.reason) << c.state;
    }
}

}  // namespace
}  // namespace marnow
