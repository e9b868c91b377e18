// Ledger files made by an independent writer (a few lines of Python with its
// own JSON, SHA-256 and HMAC, kept as the fuzzer's seeds) read as the format
// says: this pins the text form against a second implementation.
#include <gtest/gtest.h>

#include "MarnowPlatform/ledger/HMACLedgerSigner.hpp"
#include "core/ledger/HashLedger.hpp"
#include "tests/support/TestSupport.hpp"

namespace marnow {
namespace {

std::string seed(const char* name) {
    return test::readFile(std::string(MARNOW_SOURCE_DIR) + "/fuzz/seeds/LedgerFuzz/" + name);
}

const HMACLedgerSigner kSeedKey(std::string(32, '\x42'));

TEST(LedgerFileInterop, ReadsLedgersWrittenByAnotherImplementation) {
    struct Case {
        const char* file;
        SealState seal;
        std::size_t verifiedJobs;
        std::size_t unverifiedJobs;
        std::size_t verifiedTrash;
        std::vector<std::string> dropped;
    };
    const Case cases[] = {
        {"sealed.json", SealState::sealed, 3, 0, 2, {}},
        {"empty.json", SealState::sealed, 0, 0, 0, {}},
        {"legacy.json", SealState::legacyUnsealed, 0, 3, 0, {"com.example.backup"}},
        {"otherkey.json", SealState::failed, 0, 3, 0, {"com.example.backup"}},
        {"unsealed-signed.json", SealState::legacyUnsealed, 3, 0, 2, {}},
    };
    for (const auto& c : cases) {
        const std::string bytes = seed(c.file);
        const auto result = HashLedger::decode(bytes, &kSeedKey);
        ASSERT_TRUE(result.isOk()) << c.file << ": " << result.stateText();
        const HashLedger& ledger = *result.ifOk();
        EXPECT_EQ(ledger.sealState, c.seal) << c.file;
        EXPECT_EQ(ledger.jobs.size(), c.verifiedJobs) << c.file;
        EXPECT_EQ(ledger.unverifiedJobs.size(), c.unverifiedJobs) << c.file;
        EXPECT_EQ(ledger.trashed.size(), c.verifiedTrash) << c.file;
        EXPECT_EQ(ledger.droppedGrants, c.dropped) << c.file;
        if (c.seal == SealState::sealed) {
            // Our writer produces the very same bytes.
            EXPECT_EQ(ledger.encoded(kSeedKey), bytes) << c.file;
        }
    }
    const auto sealed = HashLedger::decode(seed("sealed.json"), &kSeedKey);
    EXPECT_TRUE(sealed.ifOk()->approves("org.example.\xC3\xA9", "c"));
    EXPECT_TRUE(sealed.ifOk()->forcedEnable("com.example.backup"));
    EXPECT_TRUE(sealed.ifOk()->trashedProof("com.example.old.1700000000-2.json", "old2"));
}

}  // namespace
}  // namespace marnow
