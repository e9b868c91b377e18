/*
 * Exercises the trash side of JobStore against real files: removing a job, listing and reading the
 * copies, restoring one, and pruning the approval proofs kept for them. Each test builds its state
 * through StoreTest's store and ledger helpers, calls the store with explicit times instead of the
 * current one, then checks both the folders and the ledger. The thread through the tests is that
 * trashing approved bytes leaves a proof under the copy's file name, and a restore turns that
 * proof back into an approval of the label. The table-driven tests that wipe the support directory
 * do so at the start of each case, so no job, copy or proof carries over.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>

#include "MarnowPlatform/log/LogSink.hpp"
#include "MarnowPlatform/store/JobStore.hpp"
#include "core/ledger/LedgerHash.hpp"
#include "tests/platform/store/StoreFixture.hpp"

namespace marnow {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using test::FileOp;
using test::makeJob;
using test::storeError;
using Clock = JobStore::Clock;

// Whole seconds, as they appear in trash file names: a removal at kRemoved yields
// "label.1700000000.json", which lets the tests spell out the expected names.
constexpr std::int64_t kT = 1700000000;
const Clock::time_point kRemoved{seconds(kT)};

// Adds two shortcuts to the shared fixture: one puts an approved job in place, the other finds a
// trashed copy by its file name.
class JobTrashTest : public test::StoreTest {
  protected:
    // Writes the job's file through the store and approves its bytes.
    std::string addApproved(const std::string& label, const std::string& argument = "hi") {
        // The ledger gets the same encoding that the caller receives, so tests can later compare
        // that string with the file's bytes or with a proof.
        const JobDefinition job = makeJob(label, argument);
        store().writeNew(job);
        approve(label, job.encoded());
        return job.encoded();
    }
    // Looks through the full listing. A miss records a non-fatal failure and returns an empty
    // TrashedJob, so the calling test carries on with that value.
    TrashedJob copyNamed(const std::string& fileName) {
        for (const auto& copy : store().trashedCopies()) {
            if (copy.fileName == fileName) {
                return copy;
            }
        }
        ADD_FAILURE() << "no trashed copy " << fileName;
        return {};
    }
};

// Covers naming, listing order and proofs together: two removals of one label fall into the same
// second, and a third, of another label, is dated earlier.
TEST_F(JobTrashTest, RemovalsInOneSecondGetDistinctNamesNewestFirst) {
    const std::string label = "com.example.daily";
    const std::string approvedBytes = addApproved(label);
    EXPECT_EQ(store().trash(label, kRemoved), trashDir() + "/com.example.daily.1700000000.json");
    EXPECT_FALSE(store().exists(label));
    struct stat info {};
    ASSERT_EQ(::lstat(trashDir().c_str(), &info), 0);
    // The mask drops the file type bits of st_mode. The folder was created by the first trash
    // call, and it must come out with access for its owner alone.
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    // Unapproved bytes are trashed all the same, without a proof.
    store().writeNew(makeJob(label, "second"));
    // 900 ms later is still second 1700000000 once the fraction is cut off, so the plain name is
    // taken and the copy gets sequence 1, written as "-1".
    EXPECT_EQ(store().trash(label, kRemoved + milliseconds(900)),
              trashDir() + "/com.example.daily.1700000000-1.json");
    store().writeNew(makeJob("com.example.other"));
    // Dated 1699999995, five seconds before the others although trashed last, which shows that the
    // listing goes by removal time and not by the order of the calls.
    store().trash("com.example.other", kRemoved - seconds(5));
    // Neither a name with a leading dot nor one without the .json ending counts as a trashed copy,
    // which is why the total below is 3 and not 5.
    test::writeFile(trashDir() + "/.hidden.1.json", "x");
    test::writeFile(trashDir() + "/notes.txt", "x");

    const std::string first = "com.example.daily.1700000000.json";
    const std::string second = "com.example.daily.1700000000-1.json";
    // Both copies carry the same second, so the sequence decides: 1 comes before 0, the newer
    // removal first.
    EXPECT_EQ(store().trashedCopies(label),
              (std::vector<TrashedJob>{{label, second, kT, 1, trashDir() + "/" + second},
                                       {label, first, kT, 0, trashDir() + "/" + first}}));
    EXPECT_EQ(store().trashedCopies().size(), 3u);
    EXPECT_EQ(store().trashedCopies().back().label, "com.example.other");

    const HashLedger ledger = ledgerNow();
    // The proof is looked up by the copy's file name together with its bytes. The second copy has
    // no entry, because its bytes were never approved.
    EXPECT_TRUE(ledger.trashedProof(first, approvedBytes));
    EXPECT_FALSE(ledger.trashed.contains(second));
    EXPECT_EQ(store().readTrashed(copyNamed(second)), makeJob(label, "second"));
}

TEST_F(JobTrashTest, TooManyCopiesInOneSecondLeaveTheFileInPlace) {
    const std::string label = "com.example.busy";
    store().writeNew(makeJob(label));
    ::mkdir(trashDir().c_str(), 0700);
    // The bound is inclusive, so every sequence from 0 to kMaxTrashSequence is occupied and trash
    // has no name left for this second.
    for (int sequence = 0; sequence <= JobStore::kMaxTrashSequence; ++sequence) {
        test::writeFile(trashDir() + "/" + trashFileName(label, kT, sequence), "taken");
    }
    // Running out of names must fail before the job file is touched; the read below finds the job
    // unchanged.
    EXPECT_EQ(storeError([&] { store().trash(label, kRemoved); }),
              JobStoreError::io("too many trashed copies of com.example.busy in " + trashDir()));
    EXPECT_EQ(store().read(label), makeJob(label));
    EXPECT_EQ(storeError([&] { store().trash("com.example.none", kRemoved); }),
              JobStoreError::notFound("com.example.none"));
}

// The folder's privacy is checked by trash, readTrashed and restore alike. Each case starts from a
// good folder, spoils one property, and expects the same message from all three calls.
TEST_F(JobTrashTest, TheTrashMustBeAPrivateFolder) {
    const std::string label = "com.example.t";
    const std::string message =
        trashDir() + " is not a private directory of yours (a symlink, someone else's, or not 0700)";
    struct Case {
        const char* name;
        std::function<void()> spoil;
        // Giving the folder to another user takes root, so that case is skipped in an ordinary
        // run.
        bool needsRoot = false;
    };
    const std::vector<Case> cases = {
        {"mode 0755", [&] { ::chmod(trashDir().c_str(), 0755); }},
        {"mode 0710", [&] { ::chmod(trashDir().c_str(), 0710); }},
        {"a symbolic link",
         [&] {
             ::rename(trashDir().c_str(), temp_.file("moved").c_str());
             // The link leads to the folder just moved away, which still is a 0700 directory of
             // the right owner. The refusal therefore has to come from the link itself.
             ASSERT_EQ(::symlink(temp_.file("moved").c_str(), trashDir().c_str()), 0);
         }},
        {"someone else's", [&] { ASSERT_EQ(::chown(trashDir().c_str(), test::kNobodyUid, 0), 0); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && !test::runningAsRoot()) {
            continue;
        }
        // The symbolic link case moves the trash outside support_, so that second place has to be
        // cleared as well.
        test::removeTree(support_);
        test::removeTree(temp_.file("moved"));
        addApproved(label);
        store().trash(label, kRemoved);
        // Fetched while the folder is still good; after the spoiling, the same descriptor is
        // handed to readTrashed and restore.
        const TrashedJob copy = copyNamed("com.example.t.1700000000.json");
        // The first trash call moved the job away, so a second job file is needed for the refused
        // removal to have something to leave in place.
        store().writeNew(makeJob(label, "again"));
        c.spoil();
        EXPECT_EQ(storeError([&] { store().trash(label, kRemoved); }), JobStoreError::io(message));
        EXPECT_TRUE(store().exists(label));
        EXPECT_EQ(storeError([&] { store().readTrashed(copy); }), JobStoreError::io(message));
        ::unlink(jobPath(label).c_str());
        // With the job file gone, the refusal cannot stem from an occupied label, and the check
        // below shows that nothing was moved into its place.
        EXPECT_EQ(storeError([&] { store().restore(copy, kRemoved); }), JobStoreError::io(message));
        EXPECT_FALSE(store().exists(label));
    }
}

// In each case the restore itself succeeds and moves the file back; what varies is whether the
// label comes back approved. That takes a proof for exactly these bytes, no older than the
// retention.
TEST_F(JobTrashTest, RestoreReapprovesOnlyWithAMatchingProofWithinRetention) {
    const std::string label = "com.example.r";
    const std::string fileName = "com.example.r.1700000000.json";
    // 30 * 86400 = 2592000 seconds. The limit is inclusive: a restore exactly that long after the
    // removal is approved, and one at 2592001 seconds is not.
    const auto retention = seconds(static_cast<std::int64_t>(kRetention));
    const std::string notApproved =
        "these bytes were not approved when com.example.r was removed (edited or added in "
        "the trash, or unapproved then); review and approve with 'marnowctl approve'";
    struct Case {
        const char* name;
        bool approveFirst;
        std::function<void()> meanwhile;  // after the trash
        Clock::time_point restoreAt;
        std::optional<std::string> unapproved;  // the message, or approved
    };
    const std::vector<Case> cases = {
        {"at once", true, [] {}, kRemoved, std::nullopt},
        {"exactly at the retention", true, [] {}, kRemoved + retention, std::nullopt},
        {"a second later", true, [] {}, kRemoved + retention + seconds(1),
         "the approval proof for " + fileName +
             " expired (retention 30 days); review and approve with 'marnowctl "
             "approve'"},
        {"edited in the trash", true,
         [&] { test::writeFile(trashDir() + "/" + fileName, makeJob(label, "planted").encoded()); }, kRemoved,
         notApproved},
        {"unapproved when removed", false, [] {}, kRemoved, notApproved},
        {"the ledger is gone", true, [&] { ::unlink((support_ + "/ledger.json").c_str()); }, kRemoved,
         notApproved},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::removeTree(support_);
        if (c.approveFirst) {
            addApproved(label);
        } else {
            store().writeNew(makeJob(label));
        }
        store().trash(label, kRemoved);
        // The approval of the label is gone by now (another job took its
        // place and was removed, say): only the proof can bring it back.
        store().ledger().update([&](HashLedger& l) { l.jobs.erase(label); });
        // Runs after the ledger update above, since that update would write ledger.json again in
        // the case that deletes it.
        c.meanwhile();
        // Read after the interference, so the edited case expects the planted bytes at the job's
        // path: restore moves what is in the trash, approved or not.
        const std::string trashedBytes = test::readFile(trashDir() + "/" + fileName);

        const auto outcome = store().restore(copyNamed(fileName), c.restoreAt);
        EXPECT_EQ(outcome, c.unapproved ? JobStore::RestoreOutcome::unapproved(*c.unapproved)
                                        : JobStore::RestoreOutcome::approved());
        EXPECT_EQ(test::readFile(jobPath(label)), trashedBytes);
        EXPECT_FALSE(test::exists(trashDir() + "/" + fileName));
        const HashLedger ledger = ledgerNow();
        EXPECT_EQ(ledger.approves(label, trashedBytes), !c.unapproved.has_value());
        // No proof outlives its copy: after the restore there is no entry for this name, whether
        // it was used, expired, did not match or was missing from the start.
        EXPECT_FALSE(ledger.trashed.contains(fileName));
    }
}

// Covers restores that are refused outright, unlike those that go through unapproved. A refusal
// creates no job file and leaves the ledger as it was.
TEST_F(JobTrashTest, RestoreRefusesWhatItCannotTrust) {
    const std::string label = "com.example.r";
    addApproved(label);
    store().trash(label, kRemoved);
    const TrashedJob copy = copyNamed("com.example.r.1700000000.json");
    const std::string copyPath = trashDir() + "/" + copy.fileName;

    // A job file of that label exists: the copy stays in the trash.
    store().writeNew(makeJob(label, "new"));
    EXPECT_EQ(storeError([&] { store().restore(copy, kRemoved); }), JobStoreError::exists(label));
    EXPECT_TRUE(test::exists(copyPath));
    ::unlink(jobPath(label).c_str());

    struct Case {
        const char* name;
        TrashedJob copy;
        std::function<void()> setup;
        JobStoreError error;
    };
    // Builds the descriptor by hand instead of taking it from the listing, so that names the
    // listing would leave out can be passed in. Time and sequence stay kT and 0 even for
    // "com.example.r.1.json".
    auto named = [&](const std::string& fileName, const std::string& ofLabel = "com.example.r") {
        return TrashedJob{ofLabel, fileName, kT, 0, trashDir() + "/" + fileName};
    };
    const std::string other = trashDir() + "/com.example.r.1.json";
    const std::string link = trashDir() + "/com.example.r.2.json";
    const std::string broken = trashDir() + "/com.example.r.3.json";
    const std::string invalidJob = trashDir() + "/com.example.r.4.json";
    JobDefinition bad = makeJob(label);
    bad.argv = {"relative"};
    // The expected error is the path followed by the summary of each issue that counts as an
    // error; other issues are left out. Taking the texts from validate() keeps the test
    // independent of their wording.
    std::vector<std::string> badLines{invalidJob};
    for (const auto& issue : bad.validate()) {
        if (issue.isError()) {
            badLines.push_back(issue.summary());
        }
    }
    // Each case has its own file name, since nothing is cleaned up between them. The symbolic link
    // points at the valid copy made above, so following it would find a good job; ELOOP shows that
    // it is not followed.
    const std::vector<Case> cases = {
        {"another job inside", named("com.example.r.1.json"),
         [&] { test::writeFile(other, makeJob("com.example.x").encoded()); },
         JobStoreError::invalid({other + " holds the job 'com.example.x', not 'com.example.r'"})},
        {"a symbolic link", named("com.example.r.2.json"),
         [&] { ASSERT_EQ(::symlink(copyPath.c_str(), link.c_str()), 0); },
         JobStoreError::io("cannot open " + link + ": " + std::strerror(ELOOP))},
        {"not JSON", named("com.example.r.3.json"), [&] { test::writeFile(broken, "{"); },
         JobStoreError::invalid({broken + " is not valid JSON for a job"})},
        {"a job that does not validate", named("com.example.r.4.json"),
         [&] { test::writeFile(invalidJob, bad.encoded()); }, JobStoreError::invalid(badLines)},
        {"a folder", named("com.example.r.5.json"),
         [&] { ::mkdir((trashDir() + "/com.example.r.5.json").c_str(), 0700); },
         JobStoreError::invalid(
             {trashDir() + "/com.example.r.5.json is not a regular file of reasonable size"})},
        {"gone", named("com.example.r.6.json"), [] {}, JobStoreError::notFound("com.example.r")},
        {"a hidden name", named(".com.example.r.7.json"), [] {},
         JobStoreError::invalid({".com.example.r.7.json is not a trash file name"})},
        {"a name with a slash", named("../com.example.r.8.json"), [] {},
         JobStoreError::invalid({"../com.example.r.8.json is not a trash file name"})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.setup();
        // Taken after the setup and compared after both calls. It still holds the proof of the
        // first copy, so a refusal that dropped or used up a proof would show.
        const HashLedger before = ledgerNow();
        EXPECT_EQ(storeError([&] { store().restore(c.copy, kRemoved); }), c.error);
        EXPECT_EQ(storeError([&] { store().readTrashed(c.copy); }), c.error);
        EXPECT_FALSE(store().exists(label));
        EXPECT_EQ(ledgerNow(), before);
    }
}

// The copy can change between restore's check of its bytes and the move. Each case interferes at
// that point, and the approval given for the checked bytes must not end up covering different
// ones.
TEST_F(JobTrashTest, RestoreUndoesTheApprovalWhenTheCopyIsSwappedDuringTheMove) {
    const std::string label = "com.example.r";
    const std::string fileName = "com.example.r.1700000000.json";
    const std::string copyPath = trashDir() + "/" + fileName;
    struct Case {
        const char* name;
        std::function<void(const std::string& bytes)> swap;
        std::optional<JobStoreError> error;
        std::string message;
        // The undo leaves the ledger alone when the file now in place holds
        // exactly the restored bytes: those bytes had a valid proof.
        bool restoredBytesStayApproved = false;
    };
    const std::vector<Case> cases = {
        {"other bytes",
         [&](const std::string&) { test::writeFile(copyPath, makeJob(label, "swapped").encoded()); },
         std::nullopt,
         "the file in the trash changed while it was being restored; review and approve with 'marnowctl "
         "approve'"},
        {"the same bytes in another file",
         [&](const std::string& bytes) {
             // Writing a second file and renaming it over the copy gives the same bytes a new file
             // identity, which writing in place might not do.
             test::writeFile(copyPath + ".x", bytes);
             ::rename((copyPath + ".x").c_str(), copyPath.c_str());
         },
         std::nullopt,
         "a different file with the same bytes replaced the trashed one while it was being restored; review "
         "and "
         "approve with 'marnowctl approve'",
         true},
        {"a job file appeared", [&](const std::string&) { test::writeFile(jobPath(label), "someone's"); },
         JobStoreError::exists(label), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::removeTree(support_);
        const std::string bytes = addApproved(label);
        store().trash(label, kRemoved);
        // The label now stands approved for other bytes; a failed restore
        // must bring exactly that back.
        approve(label, "previously approved bytes");
        const HashLedger before = ledgerNow();
        // The swap goes in as the beforeCreate hook, the second argument, so it runs inside
        // restore and not before it. The first hook stays empty.
        const auto s = store({}, [&] { c.swap(bytes); });
        const TrashedJob copy = copyNamed(fileName);
        if (c.error) {
            EXPECT_EQ(storeError([&] { s.restore(copy, kRemoved); }), *c.error);
            EXPECT_TRUE(test::exists(copyPath));
            // Equality with the earlier snapshot covers both halves of the undo: the label's
            // former approval is back, and the copy still has its proof for another attempt.
            EXPECT_EQ(ledgerNow(), before);
        } else {
            EXPECT_EQ(s.restore(copy, kRemoved), JobStore::RestoreOutcome::unapproved(c.message));
            const HashLedger after = ledgerNow();
            // The two checks are opposites because the label stands approved for one of the two
            // versions: the former bytes after an undo, or the restored bytes when those are what
            // is on disk.
            EXPECT_EQ(after.approves(label, "previously approved bytes"), !c.restoredBytesStayApproved);
            EXPECT_EQ(after.approves(label, bytes), c.restoredBytesStayApproved);
            EXPECT_FALSE(after.trashed.contains(fileName));
        }
    }
}

TEST_F(JobTrashTest, ProofsArePrunedWhenTheirFileLeftOrTheyExpired) {
    const auto retention = seconds(static_cast<std::int64_t>(kRetention));
    // Four proofs: fresh, file deleted from the trash, expired, and a name
    // without a removal time (kept while its file is there).
    for (const char* label : {"com.example.fresh", "com.example.gone", "com.example.old"}) {
        addApproved(label);
    }
    // Pruning happens at kRemoved + retention. This copy and the next have age 0 then, while "old"
    // is 2592001 seconds old, one past the limit.
    store().trash("com.example.fresh", kRemoved + retention);
    store().trash("com.example.gone", kRemoved + retention);
    store().trash("com.example.old", kRemoved - seconds(1));
    const std::string goneName =
        trashFileName("com.example.gone", kT + static_cast<std::int64_t>(kRetention), 0);
    // Deleted only after the last trash call, because trash itself forgets proofs whose files have
    // left and would have dropped this one early.
    ASSERT_EQ(::unlink((trashDir() + "/" + goneName).c_str()), 0);
    test::writeFile(trashDir() + "/oddname.json", "x");
    store().ledger().update([](HashLedger& l) { l.recordTrashed("oddname.json", "x"); });
    ASSERT_EQ(ledgerNow().trashed.size(), 4u);

    // The two are "gone", whose file is missing, and "old", whose time is up although its copy is
    // still in the trash.
    EXPECT_EQ(store().pruneExpiredTrashProofs(kRemoved + retention), 2);
    const HashLedger after = ledgerNow();
    EXPECT_EQ(after.trashed.size(), 2u);
    EXPECT_TRUE(after.trashed.contains(
        trashFileName("com.example.fresh", kT + static_cast<std::int64_t>(kRetention), 0)));
    EXPECT_TRUE(after.trashed.contains("oddname.json"));
    // Nothing more is due: no lock is taken.
    const int locks = files_.calls(test::FileOp::flock);
    EXPECT_EQ(store().pruneExpiredTrashProofs(kRemoved + retention), 0);
    EXPECT_EQ(files_.calls(test::FileOp::flock), locks);
}

// Pruning looks at the ledger first and asks for the lock only when there is something it may
// remove. The time is 100 days on, far beyond the 30 days of retention, so age is never what holds
// it back.
TEST_F(JobTrashTest, PruneWithoutASealedLedgerOfProofsTakesNoLock) {
    const auto later = kRemoved + seconds(100 * 86400);
    // No ledger at all.
    EXPECT_EQ(store().pruneExpiredTrashProofs(later), 0);
    // Nothing has written to this store yet, so the count must be zero, and the lock file must not
    // have been created by a mere look.
    EXPECT_EQ(files_.calls(test::FileOp::flock), 0);
    EXPECT_FALSE(test::exists(support_ + "/ledger.lock"));

    // A ledger without proofs.
    addApproved("com.example.a");
    const int locks = files_.calls(test::FileOp::flock);
    EXPECT_EQ(store().pruneExpiredTrashProofs(later), 0);

    // Proofs under a seal this process cannot verify.
    store().trash("com.example.a", kRemoved);
    // Opens the same folder through the same counting file layer but with another key. The ledger
    // still reads as well formed, yet its seal does not verify, so its expired proof must stay.
    const JobStore foreign(
        support_, kRetention, {}, {},
        JobStoreSeams{&files_, std::make_shared<const HMACLedgerSigner>(std::string(32, 'z'))});
    ASSERT_EQ(foreign.ledger().read().ifOk()->sealState, SealState::failed);
    // Counted after the read above, so that any difference comes from the prune alone.
    const int before = files_.calls(test::FileOp::flock);
    EXPECT_EQ(foreign.pruneExpiredTrashProofs(later), 0);
    EXPECT_EQ(files_.calls(test::FileOp::flock), before);
    EXPECT_GE(before, locks);
}

// Contrasts the two ways the ledger can get in the way: without the lock, nothing is moved and the
// caller gets an error; when the write fails after the move, the removal stands and a log entry
// reports the missing proof.
TEST_F(JobTrashTest, ABusyLedgerLeavesTheFileInPlaceAndALedgerWriteFailureIsLogged) {
    auto sink = std::make_shared<MemoryLogSink>();
    const ScopedLogSink scoped(sink);
    const std::string label = "com.example.a";
    addApproved(label);
    store().trash(label, kRemoved);
    const std::string again = addApproved(label, "again");

    // Another process holds the ledger lock for longer than the wait: the
    // file is not moved (a move without the lock could land inside another
    // writer's check and move).
    const int holder = ::open((support_ + "/ledger.lock").c_str(), O_RDWR | O_CLOEXEC);
    // flock locks belong to the open file description, so this separate open conflicts with the
    // store's own even within one process. LOCK_NB makes the test fail at once instead of hanging
    // if the lock is taken.
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
    files_.useVirtualClock();
    const JobStoreError busy = storeError([&] { store().trash(label, kRemoved); });
    EXPECT_TRUE(busy.isLedgerBusy()) << busy.what();
    EXPECT_EQ(test::readFile(jobPath(label)), again);

    // The proof of the first copy is now expired, but the ledger is busy.
    EXPECT_EQ(store().pruneExpiredTrashProofs(kRemoved + seconds(31 * 86400)), 0);
    // Unlike trash, pruning does not throw on a busy ledger: it returns 0, logs the failure and
    // leaves the proof for a later call.
    EXPECT_TRUE(sink->contains("trash.prune.failed"));
    ::close(holder);
    // Closing the only descriptor released the lock, so the same call now removes the expired
    // proof.
    EXPECT_EQ(store().pruneExpiredTrashProofs(kRemoved + seconds(31 * 86400)), 1);

    // A ledger that cannot be written after the move: the file is in the
    // trash all the same, and the log says what was not recorded.
    files_.failNext(FileOp::rename, EIO);
    // The injected rename failure hits the write of the ledger, not the move of the job, so trash
    // still returns the new path.
    const std::string trashed = store().trash(label, kRemoved);
    EXPECT_FALSE(store().exists(label));
    EXPECT_EQ(test::readFile(trashed), again);
    EXPECT_TRUE(sink->contains("trash.proof.unrecorded")) << ::testing::PrintToString(sink->messages());
    // Sequence 1, because the copy from the start of the test still holds the plain name for this
    // second; the refused attempt used up none.
    EXPECT_TRUE(sink->contains("file=com.example.a.1700000000-1.json"));
}

// The ledger approves one version while the disk holds another. Trashing compares the bytes it
// moves with the approval, so these get no proof, and the label's approval is dropped all the
// same.
TEST_F(JobTrashTest, RemovingAChangeThatWaitsAlsoDropsTheApprovalOfTheVersionBefore) {
    // Nothing of the label is left on disk: bytes put back by hand wait for
    // the owner again, whichever version they are.
    const std::string label = "com.example.a";
    const std::string approved = addApproved(label);
    putJob(label, makeJob(label, "waiting").encoded());
    store().trash(label, kRemoved);
    const HashLedger ledger = ledgerNow();
    EXPECT_FALSE(ledger.jobs.contains(label));
    EXPECT_TRUE(ledger.trashed.empty());  // the waiting bytes were never approved
}

// Trashing one job also tidies up after others: the proof of "a" is far from expired but goes
// because its file is gone.
TEST_F(JobTrashTest, TrashingForgetsProofsWhoseFilesLeftTheTrash) {
    addApproved("com.example.a");
    addApproved("com.example.b");
    const std::string a = store().trash("com.example.a", kRemoved);
    ASSERT_EQ(ledgerNow().trashed.size(), 1u);
    ::unlink(a.c_str());
    store().trash("com.example.b", kRemoved);
    const HashLedger ledger = ledgerNow();
    // The count is 1 before and after the second removal, so the name check below is what shows
    // that the entry was exchanged.
    EXPECT_EQ(ledger.trashed.size(), 1u);
    EXPECT_TRUE(ledger.trashed.contains("com.example.b.1700000000.json"));
}

}  // namespace
}  // namespace marnow
