// The owner's switch through the store: a file that is not the approved one
// (a change that waits, a file that is no valid job) is set aside into the
// trash and the approved job is written back switched off, without
// approving anything the owner did not review; and every writer that finds
// ledger.lock held for its whole wait writes nothing and says it is busy.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstring>
#include <functional>

#include "core/ledger/LedgerHash.hpp"
#include "tests/platform/store/StoreFixture.hpp"

namespace marnow {
namespace {

using test::FileOp;
using test::makeJob;
using test::storeError;
using Clock = JobStore::Clock;

const std::string kLabel = "com.example.s";
constexpr std::int64_t kT = 1700000000;
const Clock::time_point kNow{std::chrono::seconds(kT)};

class JobStoreSwitchTest : public test::StoreTest {
  protected:
    // The approved version, on disk and in the ledger, then `waiting` over it
    // (not approved).
    void approvedThenWaiting(const std::string& waiting) {
        test::removeTree(support_);
        putJob(kLabel, approved_.encoded());
        approve(kLabel, approved_.encoded());
        // Written after the approval, so the ledger keeps naming the approved bytes while the disk
        // holds others. Approving after this write would leave nothing waiting.
        putJob(kLabel, waiting);
    }
    // Only the switch differs from the approved job, but that changes the encoded bytes and so the
    // hash. The version switched off therefore needs a ledger record of its own.
    JobDefinition approvedOff() const {
        JobDefinition off = approved_;
        off.enabled = false;
        return off;
    }
    // The hash of the version still switched on, which is what the ledger holds before a call.
    // setAside takes it to check that the ledger has not moved on.
    std::string approvedSha() const { return LedgerHash::sha256Hex(approved_.encoded()); }

    // Switched on explicitly, so that switching it off is a real change. The cases write its
    // encoded form to disk, not this literal.
    const JobDefinition approved_ = JobDefinition::decode(
        R"({"label":"com.example.s","argv":["/bin/echo","approved"],"enabled":true,"triggers":{"interval":60}})");
    const std::string waiting_ = makeJob(kLabel, "waiting change").encoded();
};

TEST_F(JobStoreSwitchTest, TheApprovedVersionGoesBackSwitchedOffAndTheOtherFileToTheTrash) {
    struct Case {
        const char* name;
        std::string onDisk;
    };
    const std::vector<Case> cases = {
        {"a change that waits", waiting_},
        {"a file that is no job", "{\"label\":"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        approvedThenWaiting(c.onDisk);
        // One call does three things: it moves the waiting file to the trash, writes the approved
        // job back switched off, and records those bytes. The second case shows that the file set
        // aside need not decode.
        const JobStore::SetAside done = store().setAside(approvedOff(), approvedSha(), kNow);
        // The name follows from the label and the seconds of the time passed in, which is why the
        // cases use a fixed time.
        EXPECT_EQ(done.trashPath, trashDir() + "/" + trashFileName(kLabel, kT, 0));
        EXPECT_EQ(test::readFile(done.trashPath), c.onDisk);
        EXPECT_EQ(done.bytes, approvedOff().encoded());
        EXPECT_EQ(test::readFile(jobPath(kLabel)), approvedOff().encoded());
        const HashLedger ledger = ledgerNow();
        // The approval passes from the version switched on to the one switched off. Without this
        // record the file just written would itself be waiting for approval.
        EXPECT_TRUE(ledger.approves(kLabel, approvedOff().encoded()));
        EXPECT_FALSE(ledger.approves(kLabel, c.onDisk));
        // What was set aside was never approved: no proof brings it back
        // approved.
        EXPECT_TRUE(ledger.trashed.empty());
        EXPECT_TRUE(hiddenNames(jobsDir()).empty());
        // Exactly one copy, as the folder is emptied before each round and the copy of the first
        // case is gone by the second.
        EXPECT_EQ(store().trashedCopies(kLabel).size(), 1u);
    }
}

TEST_F(JobStoreSwitchTest, NothingIsSetAsideUnlessTheLedgerStillApprovesWhatRuns) {
    struct Case {
        const char* name;
        std::function<void()> setUp;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"the ledger approves the waiting change now", [&] { approve(kLabel, waiting_); },
         "the hash ledger no longer approves the version of " + kLabel + " that runs; nothing was written"},
        {"the file on disk is the approved one", [&] { putJob(kLabel, approved_.encoded()); },
         jobPath(kLabel) + " is the approved file; nothing was written"},
        {"no file", [&] { ::unlink(jobPath(kLabel).c_str()); },
         kLabel + " has no job file to set aside; nothing was written"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        approvedThenWaiting(waiting_);
        c.setUp();
        // A missing file is read as empty text before and after, so the last case also checks that
        // no job file appears.
        const std::string before = test::exists(jobPath(kLabel)) ? test::readFile(jobPath(kLabel)) : "";
        const HashLedger ledgerBefore = ledgerNow();
        EXPECT_EQ(storeError([&] { store().setAside(approvedOff(), approvedSha(), kNow); }),
                  JobStoreError::conflict(c.error));
        EXPECT_EQ(test::exists(jobPath(kLabel)) ? test::readFile(jobPath(kLabel)) : "", before);
        EXPECT_EQ(ledgerNow(), ledgerBefore);
        EXPECT_TRUE(store().trashedCopies(kLabel).empty());
        EXPECT_TRUE(hiddenNames(jobsDir()).empty());
    }
}

TEST_F(JobStoreSwitchTest, ALedgerThatCannotBeWrittenPutsTheWaitingFileBack) {
    approvedThenWaiting(waiting_);
    // Taken before the fault is armed, while the waiting file is still in the jobs folder, to
    // compare with the file that comes back.
    const FileIdentity identity = store().readWithIdentity(kLabel).identity;
    const HashLedger before = ledgerNow();
    // The file goes into the trash with an exclusive rename; the ledger's
    // write is the first plain rename.
    files_.failNext(FileOp::rename, EIO);
    const JobStoreError error = storeError([&] { store().setAside(approvedOff(), approvedSha(), kNow); });
    files_.clearFaults();
    EXPECT_EQ(error.kind(), JobStoreError::Kind::io);
    EXPECT_TRUE(error.text().starts_with("the hash ledger could not be written (")) << error.text();
    EXPECT_TRUE(error.text().ends_with("; the job file was put back as it was; nothing was written"))
        << error.text();
    // An equal identity means the trashed file itself was moved back, since a rewritten one would
    // have another inode. The empty trash below confirms that it was a move and left no second
    // copy.
    EXPECT_EQ(store().readWithIdentity(kLabel).identity, identity);
    EXPECT_EQ(ledgerNow(), before);
    EXPECT_TRUE(store().trashedCopies(kLabel).empty());
    EXPECT_TRUE(hiddenNames(jobsDir()).empty());
}

TEST_F(JobStoreSwitchTest, TheDaemonsSwitchRewritesOnlyTheApprovedFile) {
    test::removeTree(support_);
    putJob(kLabel, approved_.encoded());
    approve(kLabel, approved_.encoded());
    // The caller gets back the bytes that were written, the same ones the ledger now approves.
    EXPECT_EQ(store().rewriteEnabled(approvedOff()), approvedOff().encoded());
    EXPECT_EQ(test::readFile(jobPath(kLabel)), approvedOff().encoded());
    EXPECT_TRUE(ledgerNow().approves(kLabel, approvedOff().encoded()));

    // More than `enabled`, or a file that is not approved: nothing.
    JobDefinition other = approved_;
    // The file on disk is the approved one, switched off. This job differs from it in its command
    // as well as in the switch, so the refusal is about the job passed in and not about the file.
    other.argv = {"/bin/false"};
    EXPECT_EQ(storeError([&] { store().rewriteEnabled(other); }),
              JobStoreError::conflict(jobPath(kLabel) +
                                      " holds another job than the one switched; nothing was written"));
    putJob(kLabel, waiting_);
    // The ledger approves the version switched off while the disk holds the waiting change.
    // Rewriting here would destroy a change the owner has not seen, so the file stays as it is.
    EXPECT_EQ(storeError([&] { store().rewriteEnabled(approved_); }),
              JobStoreError::conflict(jobPath(kLabel) + " is not the approved file; nothing was written"));
    EXPECT_EQ(test::readFile(jobPath(kLabel)), waiting_);
    EXPECT_TRUE(ledgerNow().approves(kLabel, approvedOff().encoded()));
}

TEST_F(JobStoreSwitchTest, EveryWriterFindingTheLedgerLockHeldWritesNothingAndSaysItIsBusy) {
    const std::string busy =
        "the hash ledger stayed locked by another writer for 10 s; nothing was written, try again in a "
        "moment";
    const std::string busyMove =
        "the hash ledger stayed locked by another writer for 10 s; nothing was moved, try again in a moment";
    const std::string busyApprove =
        "the hash ledger stayed locked by another writer for 10 s; nothing was approved, try again in a "
        "moment";
    // The expected text differs by what the call would have done: most say nothing was written,
    // trash says nothing was moved, and approveAsRead says nothing was approved.
    struct Case {
        const char* name;
        std::function<void(const JobStore&, const FileIdentity&)> write;
        std::string text;
    };
    const JobDefinition edited = makeJob(kLabel, "edited");
    const std::vector<Case> cases = {
        {"writeNew", [&](const JobStore& s, const FileIdentity&) { s.writeNew(makeJob("com.example.new")); },
         busy},
        {"replace", [&](const JobStore& s, const FileIdentity& id) { s.replace(edited, id); }, busy},
        {"replaceApproved",
         [&](const JobStore& s, const FileIdentity& id) {
             s.replaceApproved(edited, id, LedgerHash::sha256Hex(edited.encoded()));
         },
         busy},
        {"approveAsRead", [&](const JobStore& s, const FileIdentity& id) { s.approveAsRead(kLabel, id); },
         busyApprove},
        {"rewriteEnabled", [&](const JobStore& s, const FileIdentity&) { s.rewriteEnabled(approvedOff()); },
         busy},
        {"setAside",
         [&](const JobStore& s, const FileIdentity&) { s.setAside(approvedOff(), approvedSha(), kNow); },
         busy},
        {"trash", [&](const JobStore& s, const FileIdentity&) { s.trash(kLabel, kNow); }, busyMove},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::removeTree(support_);
        putJob(kLabel, approved_.encoded());
        approve(kLabel, approved_.encoded());
        // setAside refuses a file that is the approved one, so it needs a waiting change on disk.
        // The other writers start from the approved file.
        if (std::string(c.name) == "setAside") {
            putJob(kLabel, waiting_);
        }
        const FileIdentity identity = store().readWithIdentity(kLabel).identity;
        const std::string before = test::readFile(jobPath(kLabel));
        const HashLedger ledgerBefore = ledgerNow();

        // An flock belongs to the open file, not to the process, so this descriptor shuts out the
        // store's own open of the same file within one test. Closing it releases the lock before
        // the checks that follow.
        const int holder = ::open((support_ + "/ledger.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(holder, 0);
        ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
        // The writers wait up to the 10 s named in the messages. With the virtual clock, seven
        // such waits need not pass in real time.
        files_.useVirtualClock();
        const JobStoreError error = storeError([&] { c.write(store(), identity); });
        ::close(holder);
        EXPECT_TRUE(error.isLedgerBusy()) << error.what();
        EXPECT_EQ(error.text(), c.text);
        EXPECT_EQ(test::readFile(jobPath(kLabel)), before);
        // Only writeNew uses this label, and its file must not exist after any of the cases.
        EXPECT_FALSE(test::exists(jobPath("com.example.new")));
        EXPECT_EQ(ledgerNow(), ledgerBefore);
        EXPECT_TRUE(store().trashedCopies().empty());
        EXPECT_TRUE(hiddenNames(jobsDir()).empty());
    }
    // One attempt when the caller must not wait.
    const int holder = ::open((support_ + "/ledger.lock").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
    // With a wait of 0 the message names no duration, because the store gave up after its single
    // attempt. The lock is still held at this point, so the descriptor must stay open until the
    // call returns.
    EXPECT_EQ(storeError([&] { store().withLedgerWait(0).trash(kLabel, kNow); }).text(),
              "the hash ledger is locked by another writer; nothing was moved, try again in a moment");
    ::close(holder);
}

}  // namespace
}  // namespace marnow
