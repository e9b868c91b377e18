// The daemon's rewrite of a job file (enable and disable): the file and its
// ledger entry under ledger.lock, nothing written for a file that is not the
// approved one.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "MarnowPlatform/fs/LockFile.hpp"
#include "core/ledger/LedgerHash.hpp"
#include "tests/platform/daemon/DaemonHarness.hpp"
#include "tests/platform/fs/FaultInjectingFileEnv.hpp"

namespace marnow {
namespace {

using test::DaemonHarness;

class DaemonJobFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        bytes_ = h_.writeJob("com.t.j", R"("enabled":true,"triggers":{"interval":600})");
        h_.start();
    }
    JobDefinition flipped() {
        auto def = h_.daemon().jobs().at("com.t.j").def;
        def.enabled = false;
        return def;
    }
    std::string path() const { return h_.supportDir() + "/jobs/com.t.j.json"; }
    std::optional<std::string> ledgerHash() {
        auto loaded = LedgerFile(h_.supportDir(), h_.deps().ledgerSigner).read();
        const auto* ledger = loaded.ifOk();
        if (ledger == nullptr || !ledger->jobs.contains("com.t.j")) {
            return std::nullopt;
        }
        return ledger->jobs.at("com.t.j");
    }
    DaemonLedgerError::Kind refusal(const JobDefinition& def) {
        try {
            h_.daemon().jobs().writeJobFile(def);
        } catch (const DaemonLedgerError& e) {
            return e.kind();
        }
        ADD_FAILURE() << "expected a refusal";
        return DaemonLedgerError::Kind::unusable;
    }

    DaemonHarness h_;
    std::string bytes_;
};

TEST_F(DaemonJobFileTest, EnabledFlipIsRecordedWithTheFileAndStaysApproved) {
    const auto written = h_.daemon().jobs().writeJobFile(flipped());
    EXPECT_EQ(test::readFile(path()), written);
    EXPECT_EQ(ledgerHash(), LedgerHash::sha256Hex(written));
    h_.daemon().jobs().reload(false);
    EXPECT_FALSE(h_.daemon().jobs().at("com.t.j").def.enabled);
    EXPECT_TRUE(h_.daemon().jobs().at("com.t.j").invalidReasons.empty());
}

TEST_F(DaemonJobFileTest, AnythingButTheApprovedFileIsForeignAndLeftUntouched) {
    auto other = flipped();
    other.argv = {"/bin/false"};
    EXPECT_EQ(refusal(other), DaemonLedgerError::Kind::foreign);  // more than `enabled` changed

    const auto edited = DaemonHarness::jobBytes("com.t.j", R"("enabled":true,"notes":"by hand")");
    h_.writeJobBytes("com.t.j", edited, false);
    EXPECT_EQ(refusal(flipped()), DaemonLedgerError::Kind::foreign);  // edited outside the store
    EXPECT_EQ(test::readFile(path()), edited);

    h_.removeJobFile("com.t.j");
    EXPECT_EQ(refusal(flipped()), DaemonLedgerError::Kind::foreign);  // no file to rewrite
    EXPECT_FALSE(test::exists(path()));
    EXPECT_EQ(ledgerHash(), LedgerHash::sha256Hex(bytes_));
}

TEST_F(DaemonJobFileTest, HeldLedgerLockAnswersBusyWithNothingChanged) {
    auto lock = LockFile::acquire(h_.supportDir() + "/ledger.lock", 0);
    EXPECT_EQ(refusal(flipped()), DaemonLedgerError::Kind::busy);
    EXPECT_EQ(test::readFile(path()), bytes_);
}

TEST_F(DaemonJobFileTest, AFailedWriteLeavesTheFileAndTheLedgerAsTheyWere) {
    // The file moves under ledger.lock, then the ledger is written: a failure
    // of either leaves the approved file in place, approved.
    struct Case {
        const char* name;
        int failingRename;
        std::string errorStart;
    };
    const std::vector<Case> cases = {
        {"the move fails", 1, "cannot replace " + path() + ": "},
        {"the ledger's write fails", 2, "the hash ledger could not be written ("},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::FaultInjectingFileEnv env;
        env.failNext(test::FileOp::rename, EIO, c.failingRename);
        try {
            rewriteApprovedJobFile(flipped(), h_.daemon().layout(), h_.deps().ledgerSigner,
                                   h_.daemon().files(), env);
            ADD_FAILURE() << "expected a refusal";
        } catch (const DaemonLedgerError& e) {
            EXPECT_EQ(e.kind(), DaemonLedgerError::Kind::unusable);
            EXPECT_TRUE(std::string(e.what()).starts_with(c.errorStart)) << e.what();
        }
        EXPECT_EQ(ledgerHash(), LedgerHash::sha256Hex(bytes_));
        EXPECT_EQ(test::readFile(path()), bytes_);
    }
}

}  // namespace
}  // namespace marnow
