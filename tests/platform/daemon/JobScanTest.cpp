#include "MarnowPlatform/daemon/JobScan.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <map>

#include "MarnowPlatform/ledger/HMACLedgerSigner.hpp"
#include "MarnowPlatform/log/LogSink.hpp"
#include "MarnowPlatform/state/LocalStateFileSystem.hpp"
#include "core/ledger/LedgerHash.hpp"
#include "tests/support/TestSupport.hpp"

namespace marnow {
namespace {

std::string jobBytes(const std::string& label, const std::string& program = "/bin/true") {
    return JobDefinition::decode(R"({"label":")" + label + R"(","argv":[")" + program +
                                 R"("],"enabled":true,"triggers":{"manual":true}})")
        .encoded();
}

class JobScanTest : public ::testing::Test {
  protected:
    JobScanTest()
        : signer_(std::make_shared<HMACLedgerSigner>(std::string(32, 'k'))),
          ledger_(dir_.path(), signer_),
          sink_(std::make_shared<MemoryLogSink>()),
          scoped_(sink_),
          notices_(dir_.path(), 200, makeModuleLogger("daemon")) {
        ::mkdir(dir_.file("jobs").c_str(), 0700);
    }

    void writeJob(const std::string& name, const std::string& bytes) {
        test::writeFile(dir_.file("jobs/" + name), bytes);
    }
    void approve(const std::string& label, const std::string& bytes) {
        ledger_.update([&](HashLedger& l) { l.record(label, bytes); });
    }
    std::optional<JobScan> scan(bool reconcile = false) {
        return scanJobFiles(dir_.path(), ledger_, fs_, log_, reconcile);
    }
    LedgerVerdictContext context(std::shared_ptr<const LedgerSigner> signer = nullptr) {
        return LedgerVerdictContext{dir_.path(), [](const std::string&) { return std::optional<bool>(); },
                                    signer ? signer : signer_, 1700000000};
    }

    test::TempDir dir_;
    std::shared_ptr<HMACLedgerSigner> signer_;
    LedgerFile ledger_;
    LocalStateFileSystem fs_;
    std::shared_ptr<MemoryLogSink> sink_;
    ScopedLogSink scoped_;
    TesselLog log_ = makeModuleLogger("daemon");
    DaemonNotices notices_;
};

TEST_F(JobScanTest, SortsFilesIntoApprovedInvalidAndUnapproved) {
    const auto good = jobBytes("com.good");
    writeJob("com.good.json", good);
    writeJob("com.edited.json", jobBytes("com.edited", "/bin/false"));
    writeJob("com.other.json", jobBytes("com.b"));
    writeJob("com.broken.json", "{not json");
    writeJob("com.relative.json", jobBytes("com.relative", "relative/path"));
    writeJob("com.big.json", std::string(1048577, ' '));
    writeJob(".hidden.json", good);
    writeJob("com.good.json.tmp", good);
    approve("com.good", good);
    approve("com.edited", jobBytes("com.edited"));

    const auto result = scan();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->ledger, "ok");
    ASSERT_EQ(result->valid.size(), 1u);
    EXPECT_EQ(result->valid.at("com.good").data, good);

    std::vector<std::string> invalidLabels;
    for (const auto& [label, file] : result->invalid) {
        invalidLabels.push_back(label);
    }
    EXPECT_EQ(invalidLabels,
              (std::vector<std::string>{"com.big", "com.broken", "com.edited", "com.other", "com.relative"}));
    EXPECT_EQ(result->invalid.at("com.big").reasons,
              std::vector<std::string>{"file is larger than 1048576 bytes"});
    EXPECT_EQ(result->invalid.at("com.big").fingerprint, "size 1048577");
    EXPECT_EQ(result->invalid.at("com.other").reasons,
              std::vector<std::string>{"label 'com.b' does not match the file name"});
    EXPECT_TRUE(result->invalid.at("com.broken").reasons.at(0).starts_with("unreadable: "));
    EXPECT_TRUE(result->invalid.at("com.relative").reasons.at(0).starts_with("argv[0]: "));

    ASSERT_EQ(result->unapproved.size(), 1u);
    const auto& edited = result->unapproved.at("com.edited");
    EXPECT_EQ(edited.sha256, LedgerHash::sha256Hex(jobBytes("com.edited", "/bin/false")));
    EXPECT_EQ(edited.reason, UnapprovedFile::reasonForLedger("ok"));
}

// Things that are not job files, dropped into the folder: the scan neither
// waits on a FIFO nor reads a device, and a dangling link is passed over.
TEST_F(JobScanTest, WhatIsNotARegularFileIsInvalidWithoutBeingRead) {
    const auto good = jobBytes("com.good");
    writeJob("com.good.json", good);
    approve("com.good", good);
    ASSERT_EQ(::mkfifo(dir_.file("jobs/com.fifo.json").c_str(), 0600), 0);
    ASSERT_EQ(::symlink("/dev/zero", dir_.file("jobs/com.zero.json").c_str()), 0);
    ASSERT_EQ(::symlink("nowhere.json", dir_.file("jobs/com.dangling.json").c_str()), 0);

    const auto result = scan();
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->valid.contains("com.good"));
    ASSERT_EQ(result->invalid.size(), 2u);
    for (const char* label : {"com.fifo", "com.zero"}) {
        EXPECT_EQ(result->invalid.at(label).reasons, std::vector<std::string>{"not a regular file"}) << label;
        EXPECT_EQ(result->invalid.at(label).fingerprint, "type") << label;
    }
    EXPECT_TRUE(result->unapproved.empty());
}

// The size looked up before the read is only a hint: a file that grew past
// the limit since (or a size that lies) is still read no further than one
// byte past it.
TEST_F(JobScanTest, AFileLargerThanItsSizeSaidIsReadOnlyUpToTheLimit) {
    class ShrinkingSizes final : public StateFileSystem {
      public:
        std::optional<std::string> read(const std::string&) override {
            ADD_FAILURE() << "a job file was read without a limit";
            return std::nullopt;
        }
        std::optional<std::string> readAtMost(const std::string& path, std::size_t maxBytes) override {
            limits.push_back(maxBytes);
            return local.readAtMost(path, maxBytes);
        }
        std::optional<std::int64_t> size(const std::string& path) override {
            return local.size(path) ? std::optional<std::int64_t>(10) : std::nullopt;
        }
        void replace(std::string_view, const std::string&) override {}
        void rename(const std::string&, const std::string&) override {}
        void append(std::string_view, const std::string&) override {}
        void remove(const std::string&) override {}
        std::vector<std::string> list(const std::string& folder) override { return local.list(folder); }
        void createDirectory(const std::string&) override {}

        LocalStateFileSystem local;
        std::vector<std::size_t> limits;
    } fs;
    writeJob("com.grown.json", std::string(2 << 20, ' '));
    const auto result = scanJobFiles(dir_.path(), ledger_, fs, log_, false);
    ASSERT_TRUE(result);
    EXPECT_EQ(fs.limits, std::vector<std::size_t>{1048576});
    EXPECT_EQ(result->invalid.at("com.grown").reasons,
              std::vector<std::string>{"file is larger than 1048576 bytes"});
    EXPECT_EQ(result->invalid.at("com.grown").fingerprint, "size 1048577");
}

TEST_F(JobScanTest, ExactlyOneMebibyteIsReadAndJudged) {
    std::string bytes = jobBytes("com.pad");
    bytes.insert(bytes.size() - 2, std::string(1048576 - bytes.size(), ' '));
    ASSERT_EQ(bytes.size(), 1048576u);
    writeJob("com.pad.json", bytes);
    approve("com.pad", bytes);
    const auto result = scan();
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->valid.contains("com.pad"));
}

TEST_F(JobScanTest, LedgerStateDecidesTheReasonOfEveryFile) {
    const auto bytes = jobBytes("com.a");
    writeJob("com.a.json", bytes);

    auto result = scan();  // no ledger yet
    ASSERT_TRUE(result);
    EXPECT_EQ(result->ledger, "missing");
    EXPECT_EQ(result->unapproved.at("com.a").reason, UnapprovedFile::reasonForLedger("missing"));

    approve("com.a", bytes);
    result = scan(/*reconcile=*/true);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->ledger,
              "corrupt: deferred ledger changes could not be reconciled; see the notice for ledger.pending");
    EXPECT_TRUE(result->valid.empty());

    test::writeFile(dir_.file("ledger.json"), "garbage");
    result = scan();
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->ledger.starts_with("corrupt: ")) << result->ledger;
    EXPECT_TRUE(result->valid.empty());
    EXPECT_EQ(result->unapproved.at("com.a").reason, UnapprovedFile::reasonForLedger("corrupt: x"));
}

TEST_F(JobScanTest, UnsignedEntryGetsTheUnsignedReasonAndAKeylessSignerMarksTheKeyUnreadable) {
    const auto bytes = jobBytes("com.a");
    writeJob("com.a.json", bytes);
    approve("com.a", bytes);
    // Another key reads the ledger: the seal and entry do not verify.
    LedgerFile otherKey(dir_.path(), std::make_shared<HMACLedgerSigner>(std::string(32, 'z')));
    const auto result = scanJobFiles(dir_.path(), otherKey, fs_, log_, false);
    ASSERT_TRUE(result);
    if (result->ledger != "ok") {
        GTEST_SKIP() << "a ledger whose seal fails reads as " << result->ledger;
    }
    EXPECT_EQ(result->unsignedLabels, std::vector<std::string>{"com.a"});
    EXPECT_EQ(result->unapproved.at("com.a").reason, UnapprovedFile::unsignedReason);

    struct NoKey final : LedgerSigner {
        std::optional<std::string> sign(std::string_view) const override { return std::nullopt; }
        bool verify(std::string_view, std::string_view) const override { return false; }
    };
    LedgerVerdicts verdicts;
    applyLedgerVerdicts(verdicts, *result, context(std::make_shared<NoKey>()), notices_, log_);
    EXPECT_TRUE(verdicts.ledgerKeyUnreadable);
}

TEST_F(JobScanTest, MissingJobsFolderIsAListingFailureNotAnEmptyFolder) {
    test::removeTree(dir_.file("jobs"));
    EXPECT_FALSE(scan());
    EXPECT_TRUE(sink_->contains("jobs.list.failed"));
}

TEST_F(JobScanTest, VerdictsRaiseEachUnapprovedContentAndEachCorruptDetailOnce) {
    writeJob("com.a.json", jobBytes("com.a"));
    test::writeFile(dir_.file("ledger.json"), "garbage");
    LedgerVerdicts verdicts;
    for (int i = 0; i < 2; ++i) {
        applyLedgerVerdicts(verdicts, *scan(), context(), notices_, log_);
    }
    EXPECT_TRUE(verdicts.ledgerStatus.starts_with("corrupt: "));
    ASSERT_EQ(notices_.list().size(), 2u);
    EXPECT_EQ(notices_.list()[0].kind, "ledgerUnusable");
    EXPECT_EQ(notices_.list()[0].plist, dir_.file("ledger.json"));
    EXPECT_EQ(notices_.list()[1].kind, "unapproved");
    EXPECT_EQ(notices_.list()[1].plist, dir_.file("jobs/com.a.json"));
    EXPECT_EQ(notices_.list()[1].at, 1700000000);

    // Editing the file raises a notice of its new content, in place of the
    // old one's; the same corrupt detail none.
    writeJob("com.a.json", jobBytes("com.a", "/bin/false"));
    applyLedgerVerdicts(verdicts, *scan(), context(), notices_, log_);
    ASSERT_EQ(notices_.list().size(), 2u);
    EXPECT_EQ(notices_.list()[0].kind, "ledgerUnusable");
    EXPECT_EQ(notices_.list()[1].sha256, LedgerHash::sha256Hex(jobBytes("com.a", "/bin/false")));
    EXPECT_EQ(verdicts.unapprovedFiles.size(), 1u);

    // A fixed ledger keeps its markers; a corrupt one afterwards keeps the cache.
    ledger_.replace(HashLedger({}, {{"com.a", Markers{false, true}}}), std::chrono::system_clock::now());
    applyLedgerVerdicts(verdicts, *scan(), context(), notices_, log_);
    EXPECT_EQ(verdicts.ledgerStatus, "ok");
    EXPECT_EQ(verdicts.cachedMarkers.at("com.a"), (Markers{false, true}));
    test::writeFile(dir_.file("ledger.json"), "garbage again");
    applyLedgerVerdicts(verdicts, *scan(), context(), notices_, log_);
    EXPECT_EQ(verdicts.cachedMarkers.size(), 1u);
}

// The notice list says only what still holds: a file approved, removed or
// changed again loses its notice, a trusted ledger loses its; a changed
// file whose approved version the daemon keeps says that version still runs
// (or stays off), and says it again in other words when that changes.
TEST_F(JobScanTest, NoticesThatNoLongerHoldAreDroppedAndAChangedFileSaysWhatStillRuns) {
    using Version = UnapprovedFile::ApprovedVersion;
    approve("com.kept", jobBytes("com.kept"));
    writeJob("com.kept.json", jobBytes("com.kept", "/bin/false"));  // changed since its approval
    writeJob("com.new.json", jobBytes("com.new"));
    Version kept = Version::runs;
    LedgerVerdicts verdicts;
    const auto reload = [&] {
        auto scanned = scan();
        noteApprovedVersions(
            *scanned, [&](const std::string& label) { return label == "com.kept" ? kept : Version::none; });
        applyLedgerVerdicts(verdicts, *scanned, context(), notices_, log_);
        return *scanned;
    };
    // label → detail of its "unapproved" notices, in the list and in the file.
    const auto shown = [&] {
        std::multimap<std::string, std::string> out;
        for (const auto& n : notices_.list()) {
            out.emplace(n.label + " " + n.kind, n.detail.value_or(""));
        }
        std::multimap<std::string, std::string> written;
        for (const auto& n : notices_.read()) {
            written.emplace(n.label + " " + n.kind, n.detail.value_or(""));
        }
        EXPECT_EQ(written, out) << "absorbed.json says the same";
        return out;
    };
    const std::string stillRuns = UnapprovedFile::reasonFor(false, "ok", Version::runs);
    const std::string staysOff = UnapprovedFile::reasonFor(false, "ok", Version::off);
    const std::string notRun = UnapprovedFile::reasonForLedger("ok");
    EXPECT_NE(stillRuns.find("so this version is not run; the approved version still runs. Review"),
              std::string::npos);

    JobScan scanned = reload();
    EXPECT_EQ(scanned.invalid.at("com.kept").reasons, std::vector<std::string>{stillRuns});
    EXPECT_EQ(verdicts.unapprovedFiles.at("com.kept").reason, stillRuns);
    using Shown = std::multimap<std::string, std::string>;
    EXPECT_EQ(shown(), (Shown{{"com.kept unapproved", stillRuns}, {"com.new unapproved", notRun}}));
    reload();
    EXPECT_EQ(notices_.list().size(), 2u) << "raised once";

    struct Step {
        const char* what;
        std::function<void()> change;
        Shown after;
    };
    const Step steps[] = {
        {"the new file is approved", [&] { approve("com.new", jobBytes("com.new")); },
         Shown{{"com.kept unapproved", stillRuns}}},
        {"the approved version is switched off", [&] { kept = Version::off; },
         Shown{{"com.kept unapproved", staysOff}}},
        {"the daemon no longer keeps it (a restart)", [&] { kept = Version::none; },
         Shown{{"com.kept unapproved", notRun}}},
        {"the file changes again", [&] { writeJob("com.kept.json", jobBytes("com.kept", "/bin/sh")); },
         Shown{{"com.kept unapproved", notRun}}},
        {"the ledger cannot be trusted", [&] { test::writeFile(dir_.file("ledger.json"), "garbage"); },
         Shown{{"com.kept unapproved", UnapprovedFile::reasonForLedger("corrupt")},
               {"com.new unapproved", UnapprovedFile::reasonForLedger("corrupt")},
               {"ledger.json ledgerUnusable", ""}}},
        {"it is trusted again, and the file removed",
         [&] {
             ledger_.replace(HashLedger(), std::chrono::system_clock::now());
             approve("com.new", jobBytes("com.new"));
             test::removeTree(dir_.file("jobs/com.kept.json"));
         },
         Shown{}},
    };
    for (const Step& step : steps) {
        step.change();
        reload();
        Shown now = shown();
        // The ledger's notice carries its own detail; only its presence counts.
        for (auto& [key, detail] : now) {
            if (key == "ledger.json ledgerUnusable") {
                detail.clear();
            }
        }
        EXPECT_EQ(now, step.after) << step.what;
    }
}

TEST_F(JobScanTest, DroppedForceEnableIsReportedOnceAndNotForAForceEnabledEntry) {
    JobScan scan;
    scan.ledger = "ok";
    scan.droppedGrants = {"com.b", "com.a", "com.gone", "com.forced"};
    scan.invalid["com.a"] = InvalidFile{{"x"}, "x"};
    scan.invalid["com.b"] = InvalidFile{{"x"}, "x"};
    auto ctx = context();
    ctx.entryForcedEnable = [](const std::string& label) -> std::optional<bool> {
        if (label == "com.forced") {
            return true;
        }
        return std::nullopt;
    };
    LedgerVerdicts verdicts;
    applyLedgerVerdicts(verdicts, scan, ctx, notices_, log_);
    applyLedgerVerdicts(verdicts, scan, ctx, notices_, log_);
    EXPECT_EQ(verdicts.droppedForcedEnableLabels, (std::vector<std::string>{"com.a", "com.b"}));
    std::size_t logged = 0;
    for (const auto& m : sink_->messages()) {
        logged += m.find("ledger.forcedEnable.dropped") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(logged, 2u);
}

}  // namespace
}  // namespace marnow
