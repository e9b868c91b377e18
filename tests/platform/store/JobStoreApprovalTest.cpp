// The owner's approvals through the store: replaceApproved writes an edit's
// bytes and records them in one step under the ledger lock; approveAsRead
// records the bytes of a file as it was reviewed. Neither leaves a job file
// and a ledger that disagree, whatever fails.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <optional>

#include "MarnowPlatform/ledger/UnavailableLedgerSigner.hpp"
#include "core/ledger/LedgerHash.hpp"
#include "tests/platform/store/StoreFixture.hpp"

namespace marnow {
namespace {

using test::FileOp;
using test::makeJob;
using test::storeError;

const std::string kLabel = "com.example.r";
// The job as another editor formatted it: the file the owner edits.
const char* const kOnDisk =
    R"({"label":"com.example.r","argv":["/bin/echo","hi"],"triggers":{"manual":true}})";

class JobStoreApprovalTest : public test::StoreTest {
  protected:
    // The file as it was before each case: kOnDisk, approved or not.
    FileIdentity start(bool approved) {
        // Loops call this once per case. Removing the whole support folder also drops the ledger
        // of the case before, so an unapproved start has no ledger at all.
        test::removeTree(support_);
        putJob(kLabel, kOnDisk);
        if (approved) {
            approve(kLabel, kOnDisk);
        }
        // Taken last, from the file now on disk. An identity from an earlier call belongs to a
        // file that is gone, so each case must use the one returned here.
        return store().readWithIdentity(kLabel).identity;
    }
    // Hashes the job's encoded form, because those are the bytes the store writes and the ledger
    // approves, whatever the formatting of the file being replaced.
    static std::string sha(const JobDefinition& job) { return LedgerHash::sha256Hex(job.encoded()); }
    struct stat statOf(const std::string& path) {
        struct stat info {};
        EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
        return info;
    }
    // Nothing changed: the same bytes, the same file (inode and time), the
    // same ledger, no temporary file.
    void expectUntouched(const struct stat& before, const HashLedger& ledgerBefore) {
        EXPECT_EQ(test::readFile(jobPath(kLabel)), kOnDisk);
        const struct stat after = statOf(jobPath(kLabel));
        // Equal bytes alone would also pass if the file had been rewritten with the same content.
        // The inode and both parts of the modification time show that it is still the old file.
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
        EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
        EXPECT_EQ(ledgerNow(), ledgerBefore);
        // Temporary files have hidden names in the jobs folder, so a step that failed without
        // cleaning up would show here.
        EXPECT_TRUE(hiddenNames(jobsDir()).empty());
    }
};

TEST_F(JobStoreApprovalTest, AnApprovedEditIsWrittenAndRecordedWhateverTheOldBytesWere) {
    const JobDefinition edited = makeJob(kLabel, "changed");
    for (const bool oldApproved : {true, false}) {
        SCOPED_TRACE(oldApproved ? "old bytes approved" : "old bytes waiting");
        const FileIdentity identity = start(oldApproved);
        // The three arguments are checked against different things: the identity against the file
        // on disk, and the hash against the bytes of the job about to be written.
        store().replaceApproved(edited, identity, sha(edited));
        EXPECT_EQ(test::readFile(jobPath(kLabel)), edited.encoded());
        const HashLedger after = ledgerNow();
        EXPECT_TRUE(after.approves(kLabel, edited.encoded()));
        // The new record takes the place of the old one for this label. In the first round the old
        // bytes were approved until now, and putting them back by hand would leave a file that
        // waits for approval.
        EXPECT_FALSE(after.approves(kLabel, kOnDisk));
        EXPECT_TRUE(hiddenNames(jobsDir()).empty());
    }
}

TEST_F(JobStoreApprovalTest, OnlyTheBytesTheOwnerApprovedAreWritten) {
    const FileIdentity identity = start(true);
    const struct stat before = statOf(jobPath(kLabel));
    const HashLedger ledgerBefore = ledgerNow();
    const JobDefinition reviewed = makeJob(kLabel, "reviewed");
    // The identity is current and the ledger is usable, so the mismatch between the job passed in
    // and the approved hash is the one reason to refuse.
    EXPECT_EQ(storeError([&] { store().replaceApproved(makeJob(kLabel, "other"), identity, sha(reviewed)); }),
              JobStoreError::conflict(jobPath(kLabel) +
                                      " would not hold the bytes that were approved; nothing was written"));
    expectUntouched(before, ledgerBefore);
}

// The change happens inside the call, not before it: the function given to store() runs just
// before the ledger lock is taken. A store that compared the identity only on entry would miss it
// and overwrite the other writer's file.
TEST_F(JobStoreApprovalTest, AFileChangedUnderTheSheetIsAConflict) {
    const std::string path = jobPath(kLabel);
    const std::string changed =
        path + " changed while you edited it (the daemon or another command wrote it); nothing was written";
    struct Case {
        const char* name;
        std::function<void()> meanwhile;
        std::optional<JobStoreError> error;  // none: the file was removed
    };
    const std::vector<Case> cases = {
        {"rewritten with the same bytes (a new inode)",
         [&] {
             // The bytes and their hash stay the same, but the rename puts another inode at the
             // path. That counts as a change too, so a comparison of content alone would not be
             // enough.
             test::writeFile(path + ".new", kOnDisk);
             ASSERT_EQ(::rename((path + ".new").c_str(), path.c_str()), 0);
         },
         JobStoreError::conflict(changed)},
        // Same inode, size and modification time: only the hash tells.
        {"other bytes of the same size, the time put back",
         [&] {
             struct stat info {};
             ASSERT_EQ(::lstat(path.c_str(), &info), 0);
             std::string other = kOnDisk;
             // Turns "hi" into "Hi": one byte differs and the length stays the same.
             other[other.find("hi")] = 'H';
             // Opened without O_TRUNC and written from offset 0, so the inode and the size
             // survive. Writing a new file and renaming it would only repeat the case above.
             const int fd = ::open(path.c_str(), O_WRONLY);
             ASSERT_GE(fd, 0);
             ASSERT_EQ(::pwrite(fd, other.data(), other.size(), 0), static_cast<ssize_t>(other.size()));
             ::close(fd);
             // The first entry leaves the access time alone, and the second restores the
             // modification time saved before the write.
             const timespec times[2] = {{0, UTIME_OMIT}, info.st_mtim};
             ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
         },
         JobStoreError::conflict(changed)},
        {"removed", [&] { ::unlink(path.c_str()); },
         JobStoreError::conflict(kLabel + " was removed while you edited it; nothing was written")},
    };
    const JobDefinition edited = makeJob(kLabel, "changed");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const FileIdentity identity = start(true);
        const HashLedger before = ledgerNow();
        // A new store for each case, since the function that interferes is fixed when the store is
        // made.
        const auto s = store([&] { c.meanwhile(); });
        EXPECT_EQ(storeError([&] { s.replaceApproved(edited, identity, sha(edited)); }), *c.error);
        // In the removed case there is no file to read, and the empty text stands in for it.
        // Either way the edit must not have reached the path.
        EXPECT_NE(test::exists(path) ? test::readFile(path) : "", edited.encoded());
        EXPECT_EQ(ledgerNow(), before);
        EXPECT_TRUE(hiddenNames(jobsDir()).empty());
    }
}

TEST_F(JobStoreApprovalTest, ALedgerThatCannotBeWrittenLeavesTheOldFileInPlace) {
    // Armed just before the ledger lock is taken: the faults before the move
    // (the kept link, the move itself) and after it (the ledger's write).
    struct Case {
        const char* name;
        std::function<void()> arm;
        std::string errorStart;
    };
    const std::string unusable = "the hash ledger is unusable (";
    const std::string putBack = "the hash ledger could not be written (";
    const std::vector<Case> cases = {
        {"the old bytes cannot be kept", [&] { files_.failNext(FileOp::link, EIO); },
         "cannot keep the old bytes of " + jobPath(kLabel) + ": " + std::strerror(EIO)},
        {"the move fails", [&] { files_.failNext(FileOp::rename, EIO); },
         "cannot replace " + jobPath(kLabel) + ": " + std::strerror(EIO)},
        {"the ledger's bytes do not fit", [&] { files_.failNext(FileOp::write, ENOSPC); }, putBack},
        {"the ledger's rename fails", [&] { files_.failNext(FileOp::rename, EIO, 2); }, putBack},
        {"the ledger's sync fails", [&] { files_.failNext(FileOp::fsync, EIO); }, putBack},
    };
    const JobDefinition edited = makeJob(kLabel, "changed");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const FileIdentity identity = start(true);
        const struct stat before = statOf(jobPath(kLabel));
        const HashLedger ledgerBefore = ledgerNow();
        const auto s = store([&] { c.arm(); });
        const JobStoreError error = storeError([&] { s.replaceApproved(edited, identity, sha(edited)); });
        // Lets the reads below go through even if a case left its fault unused.
        files_.clearFaults();
        EXPECT_EQ(error.kind(), JobStoreError::Kind::io);
        EXPECT_TRUE(error.text().starts_with(c.errorStart)) << error.text();
        // Only the last three cases get past the move, so only they have a file to put back and
        // must say so. The first two stop with the old file still in its place.
        if (c.errorStart == putBack) {
            EXPECT_TRUE(error.text().ends_with("; the job file was put back as it was; nothing was written"))
                << error.text();
        }
        // A ledger that could be read but not written must not be reported as unusable, which is
        // the wording for one that fails before anything is tried.
        EXPECT_FALSE(error.text().starts_with(unusable)) << error.text();
        // The old file itself is back: an editor's baseline still holds.
        expectUntouched(before, ledgerBefore);
        // The identity covers more than the bytes, as a new inode alone makes a conflict. It can
        // match only if the kept file itself was moved back, not a copy of its content.
        EXPECT_EQ(store().readWithIdentity(kLabel).identity, identity);
    }
}

// Fails the second and third renames after arm(): with the job's move
// first, those are the ledger's and the move back.
class LaterRenamesFail final : public test::FaultInjectingFileEnv {
  public:
    // Counting starts here, so renames made before the store reaches the ledger lock do not shift
    // which ones fail.
    void arm() {
        renames_ = 0;
        armed_ = true;
    }
    int rename(const char* from, const char* to) override {
        // The counter moves only while armed, as && skips the increment otherwise. The first
        // rename passes, the second and third fail, and a fourth would pass again.
        if (armed_ && ++renames_ >= 2 && renames_ <= 3) {
            // Callers read the reason from errno, as after a real failed rename, so it has to be
            // set before returning -1.
            errno = EIO;
            return -1;
        }
        return FaultInjectingFileEnv::rename(from, to);
    }

  private:
    bool armed_ = false;
    int renames_ = 0;
};

TEST_F(JobStoreApprovalTest, AFileThatCannotBePutBackIsSaidAndItsOldBytesKept) {
    const FileIdentity identity = start(true);
    const HashLedger before = ledgerNow();
    const JobDefinition edited = makeJob(kLabel, "changed");
    // Declared before the store, which keeps a pointer to it, so that it is destroyed after the
    // store.
    LaterRenamesFail renames;
    const JobStore s(
        support_, kRetention, [&] { renames.arm(); }, {}, JobStoreSeams{&renames, test::storeTestKey()});
    const JobStoreError error = storeError([&] { s.replaceApproved(edited, identity, sha(edited)); });
    EXPECT_EQ(error.kind(), JobStoreError::Kind::io);
    const std::string head = "the hash ledger could not be written (";
    EXPECT_TRUE(error.text().starts_with(head)) << error.text();
    const std::string tail = "); it holds the new bytes, which are not approved; the old bytes are in ";
    // The cause stands between the head and this text, so the message is matched in two pieces.
    // Whatever follows the second piece is taken as the path of the kept bytes, which means the
    // path must be the last thing in the message.
    const std::size_t at = error.text().find(tail);
    ASSERT_NE(at, std::string::npos) << error.text();
    // The file holds the new bytes, which nobody approved; the old ones are
    // where the text says.
    const std::string kept = error.text().substr(at + tail.size());
    EXPECT_EQ(test::readFile(kept), kOnDisk);
    EXPECT_EQ(test::readFile(jobPath(kLabel)), edited.encoded());
    // The ledger still approves the old bytes only. The file and the ledger differ here, but on
    // the strict side: the new bytes count as a change that waits, not as approved.
    EXPECT_EQ(ledgerNow(), before);
    EXPECT_FALSE(ledgerNow().approves(kLabel, edited.encoded()));
}

TEST_F(JobStoreApprovalTest, AnUnusableLedgerWritesNothing) {
    struct Case {
        const char* name;
        // Every case starts without a ledger. The first puts down text that does not parse, the
        // second a proper ledger made with the test key and then opened by a signer without a key,
        // and the third leaves none.
        std::function<void()> setUp;  // after the file is in place
        std::shared_ptr<const LedgerSigner> signer;
        std::string errorStart;
    };
    const std::string unusable = "the hash ledger is unusable (";
    const std::vector<Case> cases = {
        {"a damaged ledger", [&] { test::writeFile(support_ + "/ledger.json", "not a ledger"); },
         test::storeTestKey(), unusable},
        {"a ledger whose seal fails", [&] { approve(kLabel, kOnDisk); },
         std::make_shared<const UnavailableLedgerSigner>(), unusable},
        {"no ledger and no key to start one", [] {}, std::make_shared<const UnavailableLedgerSigner>(),
         "cannot record the approval: this process cannot sign ledger entries (no runner ledger key it is "
         "trusted to read); nothing was written"},
    };
    const JobDefinition edited = makeJob(kLabel, "changed");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const FileIdentity identity = start(false);
        c.setUp();
        const struct stat before = statOf(jobPath(kLabel));
        // Compared as raw text, since the damaged ledger cannot be compared as a parsed one. A
        // missing ledger counts as empty text, so one started by the failed call would show as a
        // difference.
        const std::string ledgerBytes =
            test::exists(support_ + "/ledger.json") ? test::readFile(support_ + "/ledger.json") : "";
        const JobStore s(support_, kRetention, {}, {}, JobStoreSeams{&files_, c.signer});
        const JobStoreError error = storeError([&] { s.replaceApproved(edited, identity, sha(edited)); });
        EXPECT_EQ(error.kind(), JobStoreError::Kind::io);
        EXPECT_TRUE(error.text().starts_with(c.errorStart)) << error.text();
        EXPECT_EQ(test::readFile(jobPath(kLabel)), kOnDisk);
        EXPECT_EQ(statOf(jobPath(kLabel)).st_ino, before.st_ino);
        EXPECT_EQ(test::exists(support_ + "/ledger.json") ? test::readFile(support_ + "/ledger.json") : "",
                  ledgerBytes);
        EXPECT_TRUE(hiddenNames(jobsDir()).empty());

        // The failed edit left the file alone, so the identity still holds and a conflict is ruled
        // out. The io kind therefore comes from the ledger, which the other way of approving needs
        // just as much.
        const JobStoreError asRead = storeError([&] { s.approveAsRead(kLabel, identity); });
        EXPECT_EQ(asRead.kind(), JobStoreError::Kind::io);
        EXPECT_EQ(test::exists(support_ + "/ledger.json") ? test::readFile(support_ + "/ledger.json") : "",
                  ledgerBytes);
    }
}

TEST_F(JobStoreApprovalTest, ApproveAsReadRecordsExactlyTheBytesReviewed) {
    const FileIdentity identity = start(false);
    // The caller passes no bytes, only the identity of what was reviewed. The store must find that
    // same file again before it records the hash.
    store().approveAsRead(kLabel, identity);
    EXPECT_TRUE(ledgerNow().approves(kLabel, kOnDisk));
    EXPECT_EQ(test::readFile(jobPath(kLabel)), kOnDisk);

    // Bytes changed after the review: nothing is approved.
    const FileIdentity reviewed = start(false);
    putJob(kLabel,
           R"({"label":"com.example.r","argv":["/bin/rm","-rf","/tmp/x"],"triggers":{"manual":true}})");
    const HashLedger before = ledgerNow();
    EXPECT_EQ(
        storeError([&] { store().approveAsRead(kLabel, reviewed); }),
        JobStoreError::conflict(jobPath(kLabel) +
                                " changed while you reviewed it (the daemon or another command wrote it); "
                                "nothing was approved"));
    // Neither the bytes reviewed nor those now on disk were recorded: a conflict drops the
    // approval as a whole.
    EXPECT_EQ(ledgerNow(), before);
    ::unlink(jobPath(kLabel).c_str());
    // The same old identity, now with no file at the path. This gets its own message, so the owner
    // can tell a removal from a change.
    EXPECT_EQ(storeError([&] { store().approveAsRead(kLabel, reviewed); }),
              JobStoreError::conflict(kLabel + " was removed while you reviewed it; nothing was approved"));
}

TEST_F(JobStoreApprovalTest, ReadingTheBytesGivesTheIdentityOfWhatWasRead) {
    start(false);
    const JobStore::BytesRead read = store().readBytesWithIdentity(kLabel);
    EXPECT_EQ(read.bytes, kOnDisk);
    EXPECT_EQ(read.identity, store().readWithIdentity(kLabel).identity);
    // The hash is over the raw bytes of the file, in the other editor's formatting, not over the
    // job encoded again. Hashing the decoded job would approve bytes that are not on disk.
    EXPECT_EQ(read.identity.sha256, LedgerHash::sha256Hex(kOnDisk));
    // Bytes that do not decode are read all the same (the review shows them).
    putJob(kLabel, "{not json");
    EXPECT_EQ(store().readBytesWithIdentity(kLabel).bytes, "{not json");
    // Decoding is the difference between the two reads: the same file that gives its bytes above
    // is an invalid job here.
    EXPECT_EQ(storeError([&] { store().readWithIdentity(kLabel); }).kind(), JobStoreError::Kind::invalid);
}

}  // namespace
}  // namespace marnow
