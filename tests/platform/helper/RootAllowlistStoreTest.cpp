#include "MarnowPlatform/helper/RootAllowlistStore.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "MarnowPlatform/ledger/HMACLedgerSigner.hpp"
#include "core/json/JSON.hpp"
#include "core/ledger/LedgerHash.hpp"
#include "tests/platform/fs/FaultInjectingFileEnv.hpp"
#include "tests/support/TestSupport.hpp"

namespace marnow {
namespace {

using Kind = RootHelperStoreError::Kind;

const std::string kKey(32, '\x42');

RootJobSpec specOf(const std::string& label, const std::string& program = "/usr/bin/true") {
    RootJobSpec spec;
    spec.label = label;
    spec.argv = {program, "--now"};
    return spec;
}

mode_t modeOf(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// The store's data folder inside a root-owned 0755 scratch folder (the root
// ledger's key must sit in a folder only root can change), with its key.
class RootAllowlistStoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!test::runningAsRoot()) {
            GTEST_SKIP() << "the helper's store judges root-owned files, which needs root";
        }
        scratch_ = std::make_unique<test::RootOwnedScratch>();
        paths_ = RootHelperPaths{scratch_->file("data"), scratch_->file("helper.sock")};
    }
    // Makes the data folder with its ledger key.
    void makeDataFolder() {
        ASSERT_EQ(::mkdir(paths_.dataDir.c_str(), 0755), 0);
        test::writeFile(paths_.ledgerKeyPath(), kKey, 0600);
    }
    RootAllowlistStore store() { return RootAllowlistStore(paths_, env_); }

    RootHelperStoreError failure(const std::function<void()>& action) {
        try {
            action();
        } catch (const RootHelperStoreError& e) {
            return e;
        }
        ADD_FAILURE() << "no error";
        return RootHelperStoreError(Kind::io, "none");
    }
    std::string allowlistBytes() const { return test::readFile(paths_.allowlistPath()); }
    std::string ledgerBytes() const { return test::readFile(paths_.dataDir + "/ledger.json"); }
    RootRefusal refusal(const std::string& label) {
        const RootRunDecision decision = store().decide(label);
        EXPECT_NE(decision.ifRefused(), nullptr) << label;
        return decision.ifRefused() != nullptr ? *decision.ifRefused() : RootRefusal::unusable("ran");
    }

    std::unique_ptr<test::RootOwnedScratch> scratch_;
    RootHelperPaths paths_;
    test::FaultInjectingFileEnv env_;
};

TEST_F(RootAllowlistStoreTest, PrepareCreatesTheFolderOrJudgesTheOneThere) {
    store().prepare();
    EXPECT_EQ(modeOf(paths_.dataDir), 0755U);

    const std::string proper = scratch_->file("proper");
    ASSERT_EQ(::mkdir(proper.c_str(), 0755), 0);
    struct Case {
        const char* name;
        std::function<void(const std::string&)> arrange;
        std::optional<RootHelperStoreError> error;
    };
    const auto unsafe = [](const std::string& text) {
        return RootHelperStoreError(Kind::unsafeDirectory, text);
    };
    const Case cases[] = {
        {"mode 0700 is kept", [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0700), 0); },
         std::nullopt},
        {"a symlink to a proper folder",
         [&](const std::string& p) { ASSERT_EQ(::symlink(proper.c_str(), p.c_str()), 0); }, std::nullopt},
        {"a regular file", [](const std::string& p) { test::writeFile(p, "x"); }, std::nullopt},
        {"owned by another user",
         [](const std::string& p) {
             ASSERT_EQ(::mkdir(p.c_str(), 0755), 0);
             ASSERT_EQ(::chown(p.c_str(), test::kNobodyUid, test::kNobodyGid), 0);
         },
         std::nullopt},
        {"mode 0775",
         [](const std::string& p) {
             ASSERT_EQ(::mkdir(p.c_str(), 0755), 0);
             ASSERT_EQ(::chmod(p.c_str(), 0775), 0);
         },
         std::nullopt},
        {"mode 0757",
         [](const std::string& p) {
             ASSERT_EQ(::mkdir(p.c_str(), 0755), 0);
             ASSERT_EQ(::chmod(p.c_str(), 0757), 0);
         },
         std::nullopt},
    };
    const std::optional<RootHelperStoreError> expected[] = {
        std::nullopt,
        unsafe("%s is not a directory (a symlink is refused)"),
        unsafe("%s is not a directory (a symlink is refused)"),
        unsafe("%s is owned by uid 65534, not by the helper's account"),
        unsafe("%s is group- or other-writable"),
        unsafe("%s is group- or other-writable"),
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string folder = scratch_->file("case" + std::to_string(n));
        c.arrange(folder);
        const struct stat before = [&] {
            struct stat info {};
            ::lstat(folder.c_str(), &info);
            return info;
        }();
        const RootAllowlistStore caseStore(RootHelperPaths{folder, paths_.socketPath});
        std::optional<RootHelperStoreError> error;
        try {
            caseStore.prepare();
        } catch (const RootHelperStoreError& e) {
            error = e;
        }
        std::optional<RootHelperStoreError> want = expected[n];
        if (want) {
            std::string message = want->message();
            message.replace(message.find("%s"), 2, folder);
            want = RootHelperStoreError(want->kind(), message);
        }
        EXPECT_EQ(error, want) << c.name << ": " << (error ? error->describe() : "fit");
        EXPECT_EQ(modeOf(folder), before.st_mode & 07777) << c.name << ": prepare changes nothing";
        ++n;
    }

    // A folder that cannot be made: the call, the path and the system's text.
    const RootAllowlistStore missingParent(RootHelperPaths{scratch_->file("no/such"), paths_.socketPath});
    EXPECT_EQ(
        failure([&] { missingParent.prepare(); }),
        RootHelperStoreError(Kind::io, "mkdir " + scratch_->file("no/such") + ": " + std::strerror(ENOENT)));
    EXPECT_EQ(failure([&] { missingParent.prepare(); }).describe(),
              "io(\"mkdir " + scratch_->file("no/such") + ": " + std::strerror(ENOENT) + "\")");
}

TEST_F(RootAllowlistStoreTest, AnAllowlistIsUsedOnlyAsAFileOfTheHelpersOwn) {
    makeDataFolder();
    const std::string path = paths_.allowlistPath();
    RootAllowlist one;
    one.approve(specOf("com.x.job"));
    const std::string unsafe = "not a regular file of the helper's account, or writable by others";
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::optional<RootAllowlist> list;
        std::string reason;
    };
    const Case cases[] = {
        {"missing", [] {}, RootAllowlist{}, ""},
        {"a proper file", [&] { test::writeFile(path, one.encoded(), 0600); }, one, ""},
        {"mode 0644 is fine for root's file", [&] { test::writeFile(path, one.encoded(), 0644); }, one, ""},
        {"a symlink to a proper file",
         [&] {
             test::writeFile(scratch_->file("elsewhere.json"), one.encoded(), 0600);
             ASSERT_EQ(::symlink(scratch_->file("elsewhere.json").c_str(), path.c_str()), 0);
         },
         std::nullopt, unsafe},
        {"0644 owned by another user",
         [&] {
             test::writeFile(path, one.encoded(), 0644);
             ASSERT_EQ(::chown(path.c_str(), test::kNobodyUid, test::kNobodyGid), 0);
         },
         std::nullopt, unsafe},
        {"group-writable", [&] { test::writeFile(path, one.encoded(), 0620); }, std::nullopt, unsafe},
        {"a folder", [&] { ASSERT_EQ(::mkdir(path.c_str(), 0755), 0); }, std::nullopt, unsafe},
        {"not JSON", [&] { test::writeFile(path, "{", 0600); }, std::nullopt,
         R"(notAnAllowlist("not a JSON object"))"},
        {"a duplicate",
         [&] {
             const std::string entry = specOf("com.x.job").canonicalData();
             test::writeFile(path, R"({"schema":1,"jobs":[)" + entry + "," + entry + "]}", 0600);
         },
         std::nullopt, R"(duplicate("com.x.job"))"},
        {"over 1 MiB",
         [&] {
             std::string big = one.encoded();
             big.append(RootAllowlist::maxBytes + 1 - big.size() + 5 * 65536, ' ');
             test::writeFile(path, big, 0600);
         },
         std::nullopt, "tooLarge"},
    };
    for (const auto& c : cases) {
        test::removeTree(path);
        c.arrange();
        const auto reads = env_.calls(test::FileOp::read);
        const RootAllowlistStore::LoadedAllowlist loaded = store().loadAllowlist();
        EXPECT_EQ(loaded.list, c.list) << c.name;
        EXPECT_EQ(loaded.reason, c.reason) << c.name;
        if (std::string(c.name) == "over 1 MiB") {
            // Read in 64 KiB chunks only to just past the limit.
            EXPECT_EQ(env_.calls(test::FileOp::read) - reads, 17) << c.name;
        }
    }
}

// A ledger written by hand: `label` recorded for `spec`, its seal removed
// and its entry signature either dropped (a ledger from before signing) or
// replaced by one that does not verify.
std::string handWrittenLedger(const RootJobSpec& spec, bool keepABadSignature) {
    HashLedger ledger;
    ledger.record(spec.label, spec.canonicalData());
    ledger.generation = 7;
    JSONValue value = json::parse(*ledger.encoded(HMACLedgerSigner(kKey))).value();
    auto& object = value.asObject();
    object.erase("seal");
    object.erase("sha256");
    auto& sigs = object.at("sigs").asObject();
    if (keepABadSignature) {
        sigs.insert_or_assign(spec.label, JSONValue(std::string(64, '0')));
    } else {
        sigs.erase(spec.label);
    }
    object.emplace("sha256", LedgerHash::sha256Hex(json::canonical(value)));
    return json::canonical(value) + "\n";
}

TEST_F(RootAllowlistStoreTest, ANeverSignedEntryApprovesAndABadSignatureDoesNot) {
    makeDataFolder();
    const RootJobSpec spec = specOf("com.x.old");
    RootAllowlist list;
    list.approve(spec);
    test::writeFile(paths_.allowlistPath(), list.encoded(), 0600);

    test::writeFile(paths_.dataDir + "/ledger.json", handWrittenLedger(spec, false), 0600);
    const auto loaded = store().loadLedger();
    ASSERT_TRUE(loaded.ledger) << loaded.reason;
    EXPECT_TRUE(loaded.ledger->unverifiedJobs.empty());
    EXPECT_TRUE(loaded.ledger->approves("com.x.old", spec.canonicalData()));
    EXPECT_EQ(store().decide("com.x.old"), RootRunDecision::run(spec));
    // Reading never rewrites the file.
    EXPECT_EQ(ledgerBytes(), handWrittenLedger(spec, false));

    test::writeFile(paths_.dataDir + "/ledger.json", handWrittenLedger(spec, true), 0600);
    EXPECT_EQ(refusal("com.x.old"), RootRefusal::notApproved());

    // A corrupt ledger: the gate names it.
    test::writeFile(paths_.dataDir + "/ledger.json", "{}", 0600);
    const auto corrupt = store().loadLedger();
    EXPECT_FALSE(corrupt.ledger);
    EXPECT_FALSE(corrupt.reason.empty());
    EXPECT_EQ(refusal("com.x.old"), RootRefusal::unusable("hash ledger " + corrupt.reason));
    // An unusable allowlist is named before the ledger.
    ASSERT_EQ(::chmod(paths_.allowlistPath().c_str(), 0666), 0);
    EXPECT_EQ(
        refusal("com.x.old"),
        RootRefusal::unusable("allowlist not a regular file of the helper's account, or writable by others"));
}

TEST_F(RootAllowlistStoreTest, ApproveAndRevokeKeepBothRecordsInStep) {
    makeDataFolder();
    const RootJobSpec spec = specOf("com.x.job");
    EXPECT_EQ(refusal("com.x.job"), RootRefusal::notListed());
    store().approve(spec);
    EXPECT_EQ(store().decide("com.x.job"), RootRunDecision::run(spec));
    EXPECT_EQ(modeOf(paths_.allowlistPath()), 0600U);
    RootAllowlist expected;
    expected.approve(spec);
    EXPECT_EQ(allowlistBytes(), expected.encoded());

    // Approving the same spec again changes neither file.
    const std::string allowlist = allowlistBytes();
    const std::string ledger = ledgerBytes();
    store().approve(spec);
    EXPECT_EQ(allowlistBytes(), allowlist);
    EXPECT_EQ(ledgerBytes(), ledger);

    // A changed spec replaces the old one.
    const RootJobSpec changed = specOf("com.x.job", "/usr/bin/changed");
    store().approve(changed);
    EXPECT_EQ(store().decide("com.x.job"), RootRunDecision::run(changed));

    // Revoking a label that is not listed rewrites the allowlist unchanged
    // and clears a stray ledger entry.
    store().ledger().update([](HashLedger& l) { l.record("com.x.stray", "bytes"); });
    const std::string before = allowlistBytes();
    store().revoke("com.x.stray");
    EXPECT_EQ(allowlistBytes(), before);
    EXPECT_FALSE(store().loadLedger().ledger->jobs.count("com.x.stray"));

    store().revoke("com.x.job");
    EXPECT_EQ(refusal("com.x.job"), RootRefusal::notListed());
    EXPECT_FALSE(store().loadLedger().ledger->jobs.count("com.x.job"));
    EXPECT_EQ(allowlistBytes(), RootAllowlist{}.encoded());
}

TEST_F(RootAllowlistStoreTest, RefusedApprovalsChangeNoFile) {
    makeDataFolder();
    store().approve(specOf("com.x.kept"));
    const std::string allowlist = allowlistBytes();
    const std::string ledger = ledgerBytes();
    const auto unchanged = [&](const char* what) {
        EXPECT_EQ(allowlistBytes(), allowlist) << what;
        EXPECT_EQ(ledgerBytes(), ledger) << what;
    };

    EXPECT_EQ(failure([&] { store().approve(specOf("com.x.bad", "relative")); }),
              RootHelperStoreError(Kind::invalid, "a root job needs an absolute program path without '..'"));
    unchanged("an invalid spec");

    // A full allowlist refuses a 65th label.
    RootAllowlist full;
    for (int i = 0; i < 64; ++i) {
        full.approve(specOf("com.x.job" + std::to_string(i)));
    }
    test::writeFile(paths_.allowlistPath(), full.encoded(), 0600);
    EXPECT_EQ(failure([&] { store().approve(specOf("com.x.more")); }),
              RootHelperStoreError(Kind::invalid, "the allowlist is full (64 jobs)"));
    EXPECT_EQ(ledgerBytes(), ledger) << "a full allowlist";
    test::writeFile(paths_.allowlistPath(), allowlist, 0600);

    ASSERT_EQ(::chmod(paths_.allowlistPath().c_str(), 0664), 0);
    EXPECT_EQ(failure([&] { store().approve(specOf("com.x.new")); }),
              RootHelperStoreError(Kind::allowlistUnusable,
                                   "not a regular file of the helper's account, or writable by others"));
    EXPECT_EQ(failure([&] { store().revoke("com.x.kept"); }).kind(), Kind::allowlistUnusable);
    ASSERT_EQ(::chmod(paths_.allowlistPath().c_str(), 0600), 0);
    unchanged("an unusable allowlist");

    ASSERT_EQ(::chmod(paths_.dataDir.c_str(), 0775), 0);
    EXPECT_EQ(failure([&] { store().approve(specOf("com.x.new")); }).kind(), Kind::unsafeDirectory);
    ASSERT_EQ(::chmod(paths_.dataDir.c_str(), 0755), 0);
    unchanged("an unsafe folder");

    test::writeFile(paths_.dataDir + "/ledger.json", "not a ledger", 0600);
    EXPECT_EQ(failure([&] { store().approve(specOf("com.x.new")); }).kind(), Kind::ledgerUnusable);
    EXPECT_EQ(allowlistBytes(), allowlist) << "a corrupt ledger";
}

TEST_F(RootAllowlistStoreTest, WithoutItsKeyTheStoreApprovesNothingAndRunsNothing) {
    makeDataFolder();
    const RootJobSpec spec = specOf("com.x.job");
    store().approve(spec);
    const std::string allowlist = allowlistBytes();
    ASSERT_EQ(::chmod(paths_.ledgerKeyPath().c_str(), 0644), 0);  // the key is no longer judged fit
    // The sealed ledger can no longer be verified, so it is not changed.
    EXPECT_EQ(failure([&] { store().approve(specOf("com.x.other")); }).kind(), Kind::ledgerUnusable);
    EXPECT_EQ(refusal("com.x.job"), RootRefusal::notApproved());
    EXPECT_EQ(allowlistBytes(), allowlist);
    // Nor is a first ledger written without a key.
    test::removeTree(paths_.ledgerKeyPath());
    test::removeTree(paths_.dataDir + "/ledger.json");
    const RootHelperStoreError error = failure([&] { store().approve(specOf("com.x.other")); });
    EXPECT_EQ(error.kind(), Kind::io) << error.describe();
    EXPECT_FALSE(test::exists(paths_.dataDir + "/ledger.json"));
    EXPECT_EQ(allowlistBytes(), allowlist);
}

TEST_F(RootAllowlistStoreTest, AFailureBetweenTheTwoWritesLeavesTheJobNotRunnable) {
    makeDataFolder();
    const RootJobSpec first = specOf("com.x.job");
    store().approve(first);
    const std::string allowlist = allowlistBytes();

    // approve: the ledger is written, the allowlist's rename fails.
    const RootJobSpec changed = specOf("com.x.job", "/usr/bin/changed");
    env_.failNext(test::FileOp::rename, EIO, 2);
    EXPECT_EQ(failure([&] { store().approve(changed); }).kind(), Kind::io);
    EXPECT_EQ(allowlistBytes(), allowlist);
    EXPECT_TRUE(store().loadLedger().ledger->approves("com.x.job", changed.canonicalData()));
    EXPECT_EQ(refusal("com.x.job"), RootRefusal::notApproved());

    env_.failNext(test::FileOp::rename, EIO, 2);
    EXPECT_EQ(failure([&] { store().approve(specOf("com.x.new")); }).kind(), Kind::io);
    EXPECT_TRUE(store().loadLedger().ledger->jobs.count("com.x.new"));
    EXPECT_EQ(refusal("com.x.new"), RootRefusal::notListed());

    // revoke: the allowlist is written, the ledger's rename fails.
    store().approve(first);
    env_.failNext(test::FileOp::rename, EIO, 2);
    EXPECT_EQ(failure([&] { store().revoke("com.x.job"); }).kind(), Kind::io);
    EXPECT_TRUE(store().loadLedger().ledger->approves("com.x.job", first.canonicalData()));
    EXPECT_EQ(refusal("com.x.job"), RootRefusal::notListed());
}

TEST_F(RootAllowlistStoreTest, ALedgerLockHeldElsewhereFailsTheApprovalAndChangesNothing) {
    if (!test::ShellFlock::available()) {
        GTEST_SKIP() << "the flock command is not installed";
    }
    makeDataFolder();
    store().approve(specOf("com.x.kept"));
    const std::string allowlist = allowlistBytes();
    const std::string ledger = ledgerBytes();
    {
        test::ShellFlock shell(paths_.dataDir + "/ledger.lock", 12);
        ASSERT_TRUE(shell.held());
        env_.useVirtualClock();  // the ten-second wait takes no real time
        EXPECT_EQ(failure([&] { store().approve(specOf("com.x.new")); }),
                  RootHelperStoreError(Kind::io, "lockTimeout"));
        EXPECT_EQ(env_.slept(), std::chrono::seconds(10));
        EXPECT_EQ(allowlistBytes(), allowlist);
        EXPECT_EQ(ledgerBytes(), ledger);
        EXPECT_EQ(failure([&] { store().revoke("com.x.kept"); }),
                  RootHelperStoreError(Kind::io, "lockTimeout"));
    }
    EXPECT_EQ(ledgerBytes(), ledger);
    // The revocation wrote its allowlist first, as it must: the job is no
    // longer listed, so nothing runs it.
    EXPECT_EQ(allowlistBytes(), RootAllowlist{}.encoded());
    EXPECT_NE(allowlist, allowlistBytes());
}

TEST(RootHelperPaths, ProductionPaths) {
    const RootHelperPaths paths = RootHelperPaths::production();
    EXPECT_EQ(paths.dataDir, "/Library/Application Support/com.tandry.quillon");
    EXPECT_EQ(paths.socketPath, "/var/run/com.tandry.quillon.helper.sock");
    EXPECT_EQ(paths.allowlistPath(), "/Library/Application Support/com.tandry.quillon/root-allowlist.json");
}

}  // namespace
}  // namespace marnow
