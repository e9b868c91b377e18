/*
 * Checks JobStore against real folders and files on disk: the check of the support and jobs
 * folders, reading with an identity, creating, replacing, and the trash retention taken from the
 * settings. A test sets up the disk through the fixture, calls the store, and compares the error
 * it gets with the one it expects. It then looks at what is left behind: the job's bytes, the hash
 * ledger and hidden temporary names. Failures are injected through files_, and races through a
 * callback given to store() that runs in the middle of an operation. The replace tests first take
 * an identity from readWithIdentity, because replace compares the file on disk with it.
 */
#include "MarnowPlatform/store/JobStore.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <optional>

#include "core/ledger/LedgerHash.hpp"
#include "tests/platform/store/StoreFixture.hpp"

namespace marnow {
namespace {

using test::FileOp;
using test::makeJob;
using test::storeError;

// Adds nothing to the shared fixture and gives these tests their own suite name. GoogleTest builds
// a new fixture object for each test, but the cases of one loop share it, so the loops reset the
// disk themselves.
class JobStoreTest : public test::StoreTest {};

// ------------------------------------------------------------ folder check

TEST_F(JobStoreTest, EveryOperationRefusesFoldersThatAreNotTheUsersOwn) {
    // Both functions take the paths as arguments, because each case gets its own temporary folder,
    // created later in the loop. The message is therefore built from the same paths that setup
    // prepared.
    struct Case {
        const char* name;
        std::function<void(const std::string& support, const std::string& jobs)> setup;
        std::function<std::string(const std::string& support, const std::string& jobs)> message;
        // Giving a folder to another user takes root, so such a case is passed over in an ordinary
        // run.
        bool needsRoot = false;
    };
    // Target of the symlink cases. It lies outside the folder of the case and is shared by the
    // whole table, which is why the loop clears it before each setup.
    const std::string real = temp_.file("elsewhere");
    // Folders are made 0700 first and opened with chmod afterwards: the mode given to mkdir is cut
    // down by the umask, so a write bit asked for there could be lost and the case would test
    // nothing.
    const std::vector<Case> cases = {
        {"support is a symlink",
         [&](const std::string& s, const std::string&) {
             ::mkdir(real.c_str(), 0700);
             ::mkdir((real + "/jobs").c_str(), 0700);
             // The target is a complete private folder with its own jobs folder, so the link
             // itself is the one thing left to refuse. A failed ASSERT leaves just this lambda;
             // the loop carries on and reports the case.
             ASSERT_EQ(::symlink(real.c_str(), s.c_str()), 0);
         },
         [](const std::string& s, const std::string&) {
             return s + " is not a real directory (a symlink or a file)";
         }},
        {"jobs is a symlink",
         [&](const std::string& s, const std::string& j) {
             ::mkdir(s.c_str(), 0700);
             ::mkdir(real.c_str(), 0700);
             // Here the support folder is real and the link sits one level down, so checking the
             // parent alone would miss it.
             ASSERT_EQ(::symlink(real.c_str(), j.c_str()), 0);
         },
         [](const std::string&, const std::string& j) {
             return j + " is not a real directory (a symlink or a file)";
         }},
        {"jobs is a file",
         [](const std::string& s, const std::string& j) {
             ::mkdir(s.c_str(), 0700);
             test::writeFile(j, "x");
         },
         [](const std::string&, const std::string& j) {
             return j + " is not a real directory (a symlink or a file)";
         }},
        {"jobs belongs to another user",
         [](const std::string& s, const std::string& j) {
             ::mkdir(s.c_str(), 0700);
             ::mkdir(j.c_str(), 0700);
             // The mode stays 0700, so ownership is the one reason for the refusal.
             ASSERT_EQ(::chown(j.c_str(), test::kNobodyUid, test::kNobodyGid), 0);
         },
         [](const std::string&, const std::string& j) { return j + " is not owned by you"; }, true},
        {"support is group-writable",
         [](const std::string& s, const std::string& j) {
             ::mkdir(s.c_str(), 0700);
             ::mkdir(j.c_str(), 0700);
             ::chmod(s.c_str(), 0775);
         },
         [](const std::string& s, const std::string&) {
             return s + " is writable by others; fix it with chmod go-w";
         }},
        {"jobs is 0775",
         [](const std::string& s, const std::string& j) {
             ::mkdir(s.c_str(), 0700);
             ::mkdir(j.c_str(), 0700);
             ::chmod(j.c_str(), 0775);
         },
         [](const std::string&, const std::string& j) {
             return j + " is writable by others; fix it with chmod go-w";
         }},
        {"jobs is writable by others only",
         [](const std::string& s, const std::string& j) {
             ::mkdir(s.c_str(), 0700);
             ::mkdir(j.c_str(), 0700);
             ::chmod(j.c_str(), 0757);
         },
         [](const std::string&, const std::string& j) {
             // Group and others are separate bits: 0775 & 0022 is 0020, while 0757 & 0022 is 0002.
             // A check of the group bit alone would let this case through.
             return j + " is writable by others; fix it with chmod go-w";
         }},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && !test::runningAsRoot()) {
            continue;
        }
        test::TempDir dir("marnow-jobstore");
        const std::string support = dir.file("support");
        const std::string jobs = support + "/jobs";
        // Must come before setup, which ignores the results of mkdir and would otherwise build on
        // what an earlier symlink case left there.
        test::removeTree(real);
        c.setup(support, jobs);
        // Construction happens outside storeError: a bad folder is reported by the operations, not
        // by the constructor.
        const JobStore s(support, kRetention, {}, {}, JobStoreSeams{nullptr, test::storeTestKey()});
        const JobStoreError expected = JobStoreError::io(c.message(support, jobs));
        // An identity that matches no file. Replace must still report the folder, which shows that
        // the folder check comes before the comparison of identities.
        const FileIdentity none;
        // No case creates this job, so a read that looked for the file before checking the folders
        // would answer notFound instead of the expected text.
        EXPECT_EQ(storeError([&] { s.readWithIdentity("com.example.a"); }), expected);
        EXPECT_EQ(storeError([&] { s.ensureJobsDir(); }), expected);
        EXPECT_EQ(storeError([&] { s.writeNew(makeJob("com.example.a")); }), expected);
        EXPECT_EQ(storeError([&] { s.replace(makeJob("com.example.a"), none); }), expected);
        EXPECT_EQ(storeError([&] { s.trash("com.example.a", JobStore::Clock::now()); }), expected);
        EXPECT_EQ(storeError([&] { s.onDisk("com.example.a", nullptr); }), expected);
    }
}

// The folder check is about write access: 0755 & 0022 is 0, so folders that others may list and
// enter still serve a read.
TEST_F(JobStoreTest, ReadAndExecuteForOthersAreAccepted) {
    putJob("com.example.a", makeJob("com.example.a").encoded());
    ::chmod(support_.c_str(), 0755);
    ::chmod(jobsDir().c_str(), 0755);
    EXPECT_EQ(store().read("com.example.a"), makeJob("com.example.a"));
}

// Runs the same read twice as another user: first when the parent folder hides the support folder,
// then when it can be inspected but belongs to root. The two must give different errors, and
// neither may look like a missing job.
TEST_F(JobStoreTest, FolderCheckAsAnotherUser) {
    if (!test::runningAsRoot()) {
        GTEST_SKIP() << "needs root to run a case as another user";
    }
    putJob("com.example.a", makeJob("com.example.a").encoded());
    // The temporary folder is 0700 root: the other user cannot look inside.
    const std::string cannotInspect = "cannot inspect " + support_ + ": " + std::strerror(EACCES);
    // Once it can, the root-owned folders are not the other user's.
    const std::string notOwned = support_ + " is not owned by you";
    const std::string support = support_;
    const std::string tempPath = temp_.path();
    // The body answers with a number instead of using EXPECT: 0 means the expected error came, and
    // another value tells which step went wrong.
    const int status = test::runAsUnprivileged([&] {
        const JobStore s(support, kRetention);
        if (storeError([&] { s.read("com.example.a"); }) != JobStoreError::io(cannotInspect)) {
            return 1;
        }
        return 0;
    });
    EXPECT_EQ(status, 0);
    ::chmod(tempPath.c_str(), 0755);
    ::chmod(support_.c_str(), 0755);
    // With 0755 on both folders the other user can inspect them, and no write bit is set, so what
    // remains to refuse is the owner. The message names the support folder although the jobs
    // folder is root's as well: the outer one is reported first.
    const int status2 = test::runAsUnprivileged([&] {
        const JobStore s(support, kRetention);
        if (storeError([&] { s.read("com.example.a"); }) != JobStoreError::io(notOwned)) {
            return 1;
        }
        if (storeError([&] { s.ensureJobsDir(); }) != JobStoreError::io(notOwned)) {
            return 2;
        }
        return 0;
    });
    EXPECT_EQ(status2, 0);
}

// ------------------------------------------------------------ reading

TEST_F(JobStoreTest, ReadsUpToOneMebibyte) {
    std::string bytes = makeJob("com.example.big").encoded();
    // Pads the file to exactly 1048576 bytes. Spaces after the closing brace are JSON whitespace,
    // so the padded file still decodes to the same job.
    bytes.append(static_cast<std::size_t>(JobStore::kMaxJobFileBytes) - bytes.size(), ' ');
    putJob("com.example.big", bytes);
    const auto read = store().readWithIdentity("com.example.big");
    EXPECT_EQ(read.job, makeJob("com.example.big"));
    EXPECT_EQ(read.identity.size, JobStore::kMaxJobFileBytes);

    // One byte more, 1048577, is over the limit, so the limit itself is inclusive.
    putJob("com.example.big", bytes + " ");
    EXPECT_EQ(storeError([&] { store().read("com.example.big"); }),
              JobStoreError::invalid({jobPath("com.example.big") + " is larger than 1048576 bytes"}));
}

TEST_F(JobStoreTest, IdentityIsTheFileThatWasRead) {
    // Reading must hand back such a job instead of refusing it; validation is the business of
    // writeNew.
    const std::string bytes =
        R"({"label":"com.example.a","argv":["relative"]})";  // decodes, does not validate
    putJob("com.example.a", bytes);
    const auto read = store().readWithIdentity("com.example.a");
    struct stat info {};
    // Uses lstat, so the numbers are those of the directory entry itself and not of something it
    // might point to.
    ASSERT_EQ(::lstat(jobPath("com.example.a").c_str(), &info), 0);
    EXPECT_EQ(read.identity.device, static_cast<std::int64_t>(info.st_dev));
    EXPECT_EQ(read.identity.inode, info.st_ino);
    EXPECT_EQ(read.identity.size, static_cast<std::int64_t>(bytes.size()));
    // The cast comes before the multiplication to keep the product in 64 bits. A time of 1000 s
    // and 5 ns gives 1000000000005, so a change of a single nanosecond shows.
    EXPECT_EQ(read.identity.mtimeNanoseconds,
              static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec);
    // The hash is over the raw bytes, not over the job encoded again. Replace relies on this,
    // since the ledger approves bytes and two spellings of one job have different hashes.
    EXPECT_EQ(read.identity.sha256, LedgerHash::sha256Hex(bytes));
    EXPECT_EQ(read.job.argv, std::vector<std::string>{"relative"});
}

TEST_F(JobStoreTest, MissingFilesAndNonJobs) {
    // Neither the support directory nor the jobs folder exists yet.
    EXPECT_EQ(storeError([&] { store().read("com.example.a"); }), JobStoreError::notFound("com.example.a"));
    ::mkdir(support_.c_str(), 0700);
    // Each missing level gives the same notFound: both folders, then the jobs folder, then the
    // file. A folder that does not exist yet is not a failure of the folder check.
    EXPECT_EQ(storeError([&] { store().read("com.example.a"); }), JobStoreError::notFound("com.example.a"));
    ::mkdir(jobsDir().c_str(), 0700);
    EXPECT_EQ(storeError([&] { store().read("com.example.a"); }), JobStoreError::notFound("com.example.a"));

    putJob("com.example.a", "{ this is not json");
    const JobStoreError notJson = storeError([&] { store().read("com.example.a"); });
    ASSERT_EQ(notJson.kind(), JobStoreError::Kind::invalid);
    ASSERT_EQ(notJson.lines().size(), 1u);
    const std::string prefix = jobPath("com.example.a") + " is not valid JSON for a job (";
    EXPECT_TRUE(notJson.lines()[0].starts_with(prefix)) << notJson.lines()[0];
    EXPECT_TRUE(notJson.lines()[0].ends_with(")"));
    // The detail between the parentheses is at most 120 bytes long; the 1 is the closing
    // parenthesis.
    EXPECT_LE(notJson.lines()[0].size(), prefix.size() + 120 + 1);

    // A symbolic link, even a dangling one, exists but is never read or
    // written through.
    ASSERT_EQ(::symlink("/nonexistent/target.json", jobPath("com.example.link").c_str()), 0);
    // The link's target does not exist, so a true answer shows that exists looks at the entry
    // without following it. Read and writeNew must agree with that: one refuses the link, the
    // other treats the label as taken.
    EXPECT_TRUE(store().exists("com.example.link"));
    EXPECT_FALSE(store().exists("com.example.none"));
    EXPECT_EQ(storeError([&] { store().read("com.example.link"); }),
              JobStoreError::invalid({jobPath("com.example.link") + " is not a regular file"}));
    EXPECT_EQ(storeError([&] { store().writeNew(makeJob("com.example.link")); }),
              JobStoreError::exists("com.example.link"));
}

// ------------------------------------------------------------ writeNew

TEST_F(JobStoreTest, WriteNewCreatesPrivateFoldersAndAnUnapprovedFile) {
    // Neither folder exists at this point, so writeNew has to create both, and both must come out
    // as 0700.
    const JobDefinition job = makeJob("com.example.new");
    store().writeNew(job);
    EXPECT_EQ(test::readFile(jobPath("com.example.new")), job.encoded());
    struct stat info {};
    ASSERT_EQ(::lstat(support_.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    ASSERT_EQ(::lstat(jobsDir().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_FALSE(test::exists(support_ + "/ledger.json"));  // the ledger is not touched
    // Temporary files carry names that start with a dot, such as ".com.example.f.json." and a
    // further part, so an empty list means that none was left.
    EXPECT_TRUE(hiddenNames(jobsDir()).empty());

    // A second write of the label never replaces the file.
    EXPECT_EQ(storeError([&] { store().writeNew(makeJob("com.example.new", "other")); }),
              JobStoreError::exists("com.example.new"));
    EXPECT_EQ(test::readFile(jobPath("com.example.new")), job.encoded());
    EXPECT_TRUE(hiddenNames(jobsDir()).empty());
}

TEST_F(JobStoreTest, WriteNewLosesTheRaceWithoutReplacing) {
    // The callback creates the job file while writeNew is running, once the jobs folder exists. A
    // check made at the start cannot notice it, so the last step itself must fail when the name is
    // taken. A hard link does that, where a rename would silently replace the other writer's file.
    const auto s = store({}, [&] { test::writeFile(jobPath("com.example.race"), "theirs"); });
    EXPECT_EQ(storeError([&] { s.writeNew(makeJob("com.example.race")); }),
              JobStoreError::exists("com.example.race"));
    EXPECT_EQ(test::readFile(jobPath("com.example.race")), "theirs");
    EXPECT_TRUE(hiddenNames(jobsDir()).empty());
}

TEST_F(JobStoreTest, WriteNewValidatesFirst) {
    // Breaks two rules at once, a relative program and no trigger left, to show that the error
    // lists both problems and does not stop at the first.
    JobDefinition bad = makeJob("com.example.bad");
    bad.argv = {"relative/program"};
    bad.triggers.manual = false;
    const JobStoreError error = storeError([&] { store().writeNew(bad); });
    ASSERT_EQ(error.kind(), JobStoreError::Kind::invalid);
    // The expected lines are the file's path followed by the summaries of the errors in the order
    // validate() gives them; warnings are left out.
    std::vector<std::string> expected{"file " + jobPath("com.example.bad")};
    for (const auto& issue : bad.validate()) {
        if (issue.isError()) {
            expected.push_back(issue.summary());
        }
    }
    // One path line plus at least two errors. Without this the comparison below could pass on a
    // list too short to prove anything.
    EXPECT_GE(expected.size(), 3u);
    EXPECT_EQ(error.lines(), expected);
    EXPECT_FALSE(test::exists(jobPath("com.example.bad")));

    // Warnings alone do not stop the write.
    JobDefinition warned = makeJob("com.example.warned");
    warned.triggers.atStart = true;
    warned.triggers.interval = 60;
    // These two lines secure the premise: the job has at least one issue and none of them is an
    // error.
    ASSERT_FALSE(ValidationIssue::containsError(warned.validate()));
    ASSERT_FALSE(warned.validate().empty());
    store().writeNew(warned);
    EXPECT_EQ(store().read("com.example.warned"), warned);
}

TEST_F(JobStoreTest, WriteNewFailuresLeaveNothingBehind) {
    struct Case {
        FileOp op;
        int error;
        std::string prefix;  // before the temporary path or the job path
    };
    // The temporary name goes on after this point with a part the test cannot know, so messages
    // are compared by their start and their end.
    const std::string temporaryStart = jobsDir() + "/.com.example.f.json.";
    const std::vector<Case> cases = {
        {FileOp::write, ENOSPC, "cannot write " + temporaryStart},
        {FileOp::fsync, EIO, "cannot sync " + temporaryStart},
        {FileOp::close, EIO, "cannot close " + temporaryStart},
        {FileOp::link, EIO, "cannot create " + jobPath("com.example.f") + ": "},
    };
    // Creates the folders beforehand, so that the armed fault meets the writing of the job and not
    // the making of the folders.
    store().ensureJobsDir();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.prefix);
        files_.failNext(c.op, c.error);
        const JobStoreError error = storeError([&] { store().writeNew(makeJob("com.example.f")); });
        // Faults are cleared before anything is checked, so one that is still armed cannot disturb
        // the checks or the next case.
        files_.clearFaults();
        ASSERT_EQ(error.kind(), JobStoreError::Kind::io);
        EXPECT_TRUE(error.text().starts_with(c.prefix)) << error.text();
        EXPECT_TRUE(error.text().ends_with(std::string(": ") + std::strerror(c.error))) << error.text();
        EXPECT_FALSE(test::exists(jobPath("com.example.f")));
        // The temporary file must be removed after a failure at any of these steps, including the
        // link, when it is already complete on disk.
        EXPECT_TRUE(hiddenNames(jobsDir()).empty());
    }
}

// ------------------------------------------------------------ replace

// The job as an editor other than the store formatted it: the same job,
// other bytes.
const char* const kHandWritten =
    R"({"label":"com.example.r","argv":["/bin/echo","hi"],"triggers":{"manual":true}})";

// Replace looks up the hash of the old bytes in the ledger. If it is approved and the job is the
// same, the new bytes are approved too; if the job differs, the file is written but its new bytes
// wait for approval. If the old bytes are not approved, nothing is written.
TEST_F(JobStoreTest, ReplaceCarriesApprovalOnlyForTheSameJob) {
    enum class LedgerAfter { approvesNew, approvesOld, none };
    struct Case {
        const char* name;
        bool sameJob;
        std::function<void()> ledgerSetup;  // run after the file is written
        // Empties the hash in the identity before replace. Without it the old bytes cannot be
        // matched to an approval, so replace refuses even where the ledger approves them.
        bool clearExpectedHash;
        // No value means that replace must succeed.
        std::optional<JobStoreError> error;
        LedgerAfter ledgerAfter;
    };
    const std::string label = "com.example.r";
    const std::string unapproved =
        jobPath(label) +
        " is not approved (its hash is not in the ledger); review it with 'marnowctl approve "
        "--list' and "
        "approve it with 'marnowctl approve com.example.r --sha256 <hash>' first; nothing was written";
    auto approveOld = [&] { approve(label, kHandWritten); };
    // Leaves an entry for the label, but for other bytes: an entry alone is not enough, its hash
    // has to match.
    auto approveOther = [&] { approve(label, "some other bytes"); };
    const std::vector<Case> cases = {
        {"same job, approved", true, approveOld, false, std::nullopt, LedgerAfter::approvesNew},
        {"changed job, approved", false, approveOld, false, std::nullopt, LedgerAfter::approvesOld},
        {"same job, other bytes approved", true, approveOther, false, JobStoreError::unapproved(unapproved),
         LedgerAfter::none},
        {"changed job, other bytes approved", false, approveOther, false,
         JobStoreError::unapproved(unapproved), LedgerAfter::none},
        {"changed job, no ledger", false, [] {}, false, JobStoreError::unapproved(unapproved),
         LedgerAfter::none},
        {"same job, no ledger", true, [] {}, false, JobStoreError::unapproved(unapproved), LedgerAfter::none},
        {"changed job, no expected hash", false, approveOld, true, JobStoreError::unapproved(unapproved),
         LedgerAfter::approvesOld},
        {"same job, no expected hash", true, approveOld, true, JobStoreError::unapproved(unapproved),
         LedgerAfter::approvesOld},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the ledger along with the job, so an approval from the case before cannot leak
        // into this one.
        test::removeTree(support_);
        putJob(label, kHandWritten);
        c.ledgerSetup();
        const HashLedger before = ledgerNow();
        FileIdentity identity = store().readWithIdentity(label).identity;
        if (c.clearExpectedHash) {
            identity.sha256.clear();
        }
        const JobDefinition job = c.sameJob ? makeJob(label) : makeJob(label, "changed");
        if (c.error) {
            EXPECT_EQ(storeError([&] { store().replace(job, identity); }), *c.error);
            EXPECT_EQ(test::readFile(jobPath(label)), kHandWritten);
        } else {
            store().replace(job, identity);
            EXPECT_EQ(test::readFile(jobPath(label)), job.encoded());
        }
        EXPECT_TRUE(hiddenNames(jobsDir()).empty());
        const HashLedger after = ledgerNow();
        switch (c.ledgerAfter) {
            case LedgerAfter::approvesNew:
                EXPECT_TRUE(after.approves(label, job.encoded()));
                break;
            case LedgerAfter::approvesOld:
                EXPECT_TRUE(after.approves(label, kHandWritten));
                // The whole ledger must be unchanged. For a changed job this means that the file
                // on disk now holds bytes the ledger does not know, and the entry for the old
                // bytes stays.
                EXPECT_EQ(after, before);
                break;
            case LedgerAfter::none:
                EXPECT_FALSE(after.approves(label, job.encoded()));
                EXPECT_FALSE(after.approves(label, kHandWritten));
                break;
        }
    }
}

// The job is the same and its old bytes are approved, so replace would succeed but for what
// happens in between. Each case alters the file in a different way, and the error must tell a
// changed file from a removed one.
TEST_F(JobStoreTest, ReplaceRefusesAFileChangedOrRemovedWhileEditing) {
    const std::string label = "com.example.r";
    const std::string changed =
        jobPath(label) +
        " changed while you edited it (the daemon or another command wrote it); nothing was "
        "written";
    const std::string removed = label + " was removed while you edited it; nothing was written";
    const std::string path = jobPath(label);
    struct Case {
        const char* name;
        std::function<void()> meanwhile;
        JobStoreError error;
    };
    const std::vector<Case> cases = {
        {"rewritten with the same bytes (a new inode)",
         [&] {
             // Writing beside the file and renaming over it leaves size and hash as they were;
             // what differs is the file itself, so comparing contents would not notice.
             test::writeFile(path + ".new", kHandWritten);
             ASSERT_EQ(::rename((path + ".new").c_str(), path.c_str()), 0);
         },
         JobStoreError::conflict(changed)},
        {"modification time moved",
         [&] {
             // Leaves the access time alone and sets the modification time to 1000 s and 5 ns.
             // Inode, size and bytes stay equal.
             const timespec times[2] = {{0, UTIME_OMIT}, {1000, 5}};
             ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
         },
         JobStoreError::conflict(changed)},
        {"grown in place",
         [&] {
             // Keeps the inode and, since a trailing space is JSON whitespace, the decoded job as
             // well; the file has just grown by one byte.
             const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
             ASSERT_GE(fd, 0);
             ASSERT_EQ(::write(fd, " ", 1), 1);
             ::close(fd);
         },
         JobStoreError::conflict(changed)},
        {"removed", [&] { ::unlink(path.c_str()); }, JobStoreError::conflict(removed)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::removeTree(support_);
        putJob(label, kHandWritten);
        approve(label, kHandWritten);
        const HashLedger before = ledgerNow();
        const FileIdentity identity = store().readWithIdentity(label).identity;
        // The identity was taken before, by another store object. The callback then runs inside
        // replace, so the comparison has to be made after that point to see the change.
        const auto s = store([&] { c.meanwhile(); });
        EXPECT_EQ(storeError([&] { s.replace(makeJob(label), identity); }), c.error);
        // A removed file counts as empty here; either way the new bytes must not have reached the
        // path.
        EXPECT_NE(test::exists(path) ? test::readFile(path) : "", makeJob(label).encoded());
        EXPECT_EQ(ledgerNow(), before);
        EXPECT_TRUE(hiddenNames(jobsDir()).empty());
    }
}

TEST_F(JobStoreTest, ReplaceUndoesTheCarriedApprovalWhenTheMoveFails) {
    const std::string label = "com.example.r";
    // The file moves first (one rename), under the ledger lock; the same
    // job's ledger entry is written after it (the second rename), and a
    // failure there puts the old file back.
    struct Case {
        const char* name;
        bool sameJob;
        // Which rename fails, counted from 1: the first moves the job file, the second writes the
        // ledger. A changed job has no case with 2, as its approval is not carried over and the
        // ledger is not written.
        int failingRename;
        std::string errorStart;
    };
    const std::string cannotReplace = "cannot replace " + jobPath(label) + ": " + std::strerror(EIO);
    const std::vector<Case> cases = {
        {"same job, the move fails", true, 1, cannotReplace},
        {"changed job, the move fails", false, 1, cannotReplace},
        {"same job, the ledger's write fails", true, 2, "the hash ledger could not be written ("},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::removeTree(support_);
        putJob(label, kHandWritten);
        approve(label, kHandWritten);
        const HashLedger before = ledgerNow();
        const FileIdentity identity = store().readWithIdentity(label).identity;
        // Arms the fault from inside replace, so that renames made earlier, while the case was
        // being set up, do not count.
        const auto s = store([&] { files_.failNext(FileOp::rename, EIO, c.failingRename); });
        const JobDefinition job = c.sameJob ? makeJob(label) : makeJob(label, "changed");
        const JobStoreError error = storeError([&] { s.replace(job, identity); });
        files_.clearFaults();
        EXPECT_EQ(error.kind(), JobStoreError::Kind::io);
        EXPECT_TRUE(error.text().starts_with(c.errorStart)) << error.text();
        // In the case with 2 the new file was already in place when the ledger failed. Leaving it
        // there would put bytes on disk that the ledger does not approve, so the old ones must be
        // back.
        EXPECT_EQ(test::readFile(jobPath(label)), kHandWritten);
        // The old file itself: an editor's baseline still holds.
        EXPECT_EQ(store().readWithIdentity(label).identity, identity);
        EXPECT_EQ(ledgerNow(), before);
        EXPECT_TRUE(ledgerNow().approves(label, kHandWritten));
        EXPECT_TRUE(hiddenNames(jobsDir()).empty());
    }
}

TEST_F(JobStoreTest, SwitchingAJobOffNeedsNoApprovedOldBytesAndApprovesNothing) {
    // A file that waits for approval (its bytes not in the ledger) may be
    // switched off: the result waits as well. Any other change to it is
    // refused, as for every unapproved file.
    const std::string label = "com.example.r";
    const std::string waiting =
        R"({"label":"com.example.r","argv":["/bin/echo","changed"],"enabled":true,"triggers":{"interval":60}})";
    // Decoding the waiting file and flipping one field makes enabled the sole difference between
    // the job on disk and the one to write.
    const JobDefinition onDisk = JobDefinition::decode(waiting);
    JobDefinition off = onDisk;
    off.enabled = false;
    JobDefinition offAndMore = off;
    offAndMore.argv = {"/bin/echo", "more"};
    struct Case {
        const char* name;
        JobDefinition job;
        bool written;
    };
    const std::vector<Case> cases = {
        {"switched off", off, true},
        {"switched off and changed", offAndMore, false},
        {"written again as it is", onDisk, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::removeTree(support_);
        putJob(label, waiting);
        approve(label, kHandWritten);  // an older version was approved
        const HashLedger before = ledgerNow();
        const FileIdentity identity = store().readWithIdentity(label).identity;
        if (c.written) {
            store().replace(c.job, identity);
            EXPECT_EQ(test::readFile(jobPath(label)), c.job.encoded());
            // Switching off must not become a way to approval: the new bytes stay unknown to the
            // ledger, and the comparison after the branch shows that the older entry is kept.
            EXPECT_FALSE(ledgerNow().approves(label, c.job.encoded()));
        } else {
            EXPECT_EQ(storeError([&] { store().replace(c.job, identity); }).kind(),
                      JobStoreError::Kind::unapproved);
            EXPECT_EQ(test::readFile(jobPath(label)), waiting);
        }
        EXPECT_EQ(ledgerNow(), before);
    }
}

TEST_F(JobStoreTest, ReplaceWithAnUnusableLedgerWritesNothing) {
    const std::string label = "com.example.r";
    putJob(label, kHandWritten);
    test::writeFile(support_ + "/ledger.json", "not a ledger");
    const auto loaded = store().ledger().read();
    // Makes sure the ledger counts as corrupt and not as missing, which would lead to the
    // unapproved error instead.
    ASSERT_TRUE(loaded.isCorrupt());
    const std::string corrupt = *loaded.ifCorrupt();
    // Reading a job works without a usable ledger; it is replace that needs one.
    const FileIdentity identity = store().readWithIdentity(label).identity;
    const std::string tail = "); nothing was written. Rebuild it with 'marnowctl ledger rebuild --yes'";

    // Both read the ledger under its lock, as a change to it.
    EXPECT_EQ(
        storeError([&] { store().replace(makeJob(label, "changed"), identity); }),
        JobStoreError::io("the hash ledger is unusable (" + LedgerError::corrupt(corrupt).describe() + tail));
    EXPECT_EQ(
        storeError([&] { store().replace(makeJob(label), identity); }),
        JobStoreError::io("the hash ledger is unusable (" + LedgerError::corrupt(corrupt).describe() + tail));
    EXPECT_EQ(test::readFile(jobPath(label)), kHandWritten);
    // The damaged ledger is left as it was, since rebuilding it is a separate command that the
    // error message names.
    EXPECT_EQ(test::readFile(support_ + "/ledger.json"), "not a ledger");
    EXPECT_TRUE(hiddenNames(jobsDir()).empty());
}

TEST_F(JobStoreTest, ConfiguredTakesTheRetentionFromTheSettings) {
    // Retention is in seconds. With no folder and no settings file the default is 30 days, 2592000
    // s; the 7 days set below give 604800 s.
    EXPECT_EQ(JobStore::configured(support_).trashRetention(), 30 * 86400.0);
    ::mkdir(support_.c_str(), 0700);
    test::writeFile(support_ + "/settings.json", R"({"trashRetentionDays": 7})");
    EXPECT_EQ(JobStore::configured(support_).trashRetention(), 7 * 86400.0);
    test::writeFile(support_ + "/settings.json", "{ broken");
    // Settings that cannot be parsed bring back the default and do not keep the 7 days read a
    // moment ago.
    EXPECT_EQ(JobStore::configured(support_).trashRetention(), 30 * 86400.0);
    // A refused value of another key leaves only that key out, as the
    // daemon reads the file.
    test::writeFile(support_ + "/settings.json", R"({"niceFloor": "high", "trashRetentionDays": 7})");
    EXPECT_EQ(JobStore::configured(support_).trashRetention(), 7 * 86400.0);
    // Now the retention itself is the refused value, so it falls back to 30 days and a negative
    // period never reaches the store.
    test::writeFile(support_ + "/settings.json", R"({"trashRetentionDays": -1, "networkWaitTimeout": 60})");
    EXPECT_EQ(JobStore::configured(support_).trashRetention(), 30 * 86400.0);
}

}  // namespace
}  // namespace marnow
