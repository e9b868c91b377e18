// JobStore: the only way job files are read and written.
//
// A job is the file <supportDir>/jobs/<label>.json. The store reads a job
// file together with its FileIdentity, creates new job files without ever
// replacing one (link of a synced temporary file), and replaces a job file
// only while it still has the identity the editor read (compare-and-swap,
// then rename). It also owns the trash <supportDir>/jobs/.trash: removing a
// job moves its file there under "<label>.<unix seconds>[-<n>].json", never
// deleting it, drops the label's approval and markers from the hash ledger
// (unless a file of the label stands at its path again, whose approval is
// not the removal's), and leaves a trash proof there when the bytes were
// approved; a restore re-approves only bytes whose proof matches and has not
// outlived the retention. A ledger that cannot be used or written does not
// stop a move into or out of the trash; what was not recorded is logged. And
// it gives the review survey of the job files against a ledger
// (core/store/JobReview.hpp).
//
// One lock for every writer: each write of a job file (create, replace,
// move to or from the trash, set aside) checks what is on disk and moves its
// file into place while it holds ledger.lock, the lock every ledger change
// takes, so no other writer of this store, of the daemon or of the app can
// land between the check and the move, and a ledger entry always describes
// the file the move left. The lock is waited for at most ledgerWait()
// seconds (10; withLedgerWait(0) makes one attempt, for a caller that must
// not block); a lock held for the whole wait writes nothing and throws
// JobStoreError::ledgerBusy. The lock is not re-entrant: a caller never
// calls the store while it holds ledger.lock itself.
//
// Approvals: the store never approves a new or changed job by itself.
// writeNew leaves the new bytes unapproved; replace needs the old bytes
// approved, carries the approval over only when the new job equals the job
// on disk (the same job written again), and otherwise leaves the new bytes
// unapproved. One change needs no approved old bytes: switching a job off
// (the job on disk with `enabled` turned from true to false), which leaves
// the file unapproved as it was. Only the owner approves, after reviewing
// the exact bytes and proving their presence (the caller's part):
// replaceApproved then writes those bytes and records them, approveAsRead
// records the bytes of a file as it was reviewed, each in one step under the
// ledger lock. The owner's switch needs no approval: rewriteEnabled turns
// `enabled` in the approved file and records the result, and setAside moves
// a file that is not the approved one into the trash and writes the approved
// job (switched off) in its place. Ledger changes go through LedgerFile
// (ledger.lock) with the process-wide signer unless a signer is given in
// Seams.
//
// Folder check: before reading or writing, the support directory and the
// jobs folder must each, where they exist, be a real directory (not a
// symbolic link) owned by the process's real user and not writable by group
// or others. The trash must be 0700, the user's own and not a link.
//
// Errors: every operation throws only JobStoreError, with the exact texts the
// control tool and the app show; trashedCopies, labelsOnDisk, survey and
// pruneExpiredTrashProofs never throw. After a failed writeNew, replace,
// replaceApproved, approveAsRead, rewriteEnabled or setAside the job file
// and the ledger are as they were and no temporary file remains: a ledger
// write that fails after the move puts the old file itself back (its
// identity unchanged).
//
// Labels passed in must satisfy the label rule of validation; callers refuse
// other labels first. Paths are built from them unchanged.
//
// Thread safety: a JobStore value holds no state that changes; any thread may
// call it, and calls block on file operations and on the ledger lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "MarnowPlatform/fs/FileEnv.hpp"
#include "MarnowPlatform/ledger/LedgerFile.hpp"
#include "MarnowPlatform/log/TesselLog.hpp"
#include "core/job/JobDefinition.hpp"
#include "core/ledger/HashLedger.hpp"
#include "core/store/FileIdentity.hpp"
#include "core/store/JobReview.hpp"
#include "core/store/JobStoreError.hpp"
#include "core/store/TrashName.hpp"

namespace marnow {

// What tests swap; the programs pass none. `files` carries every system call
// the store makes on job files and the ledger; `signer` replaces the
// process-wide ledger signer for the store's ledger.
struct JobStoreSeams {
    FileEnv* files = nullptr;
    std::shared_ptr<const LedgerSigner> signer;
};

class JobStore {
  public:
    using Hook = std::function<void()>;
    using Clock = std::chrono::system_clock;

    using TrashedJob = marnow::TrashedJob;
    using EnvItem = marnow::EnvItem;
    using OnDisk = marnow::OnDisk;
    using Unapprovable = marnow::Unapprovable;
    using Survey = marnow::Survey;

    // The largest job file the store reads: 1 MiB.
    static constexpr std::int64_t kMaxJobFileBytes = 1048576;
    // The last sequence number tried for trashed copies of one second.
    static constexpr int kMaxTrashSequence = 999;

    // A job read from disk with the identity of exactly the bytes decoded.
    struct ReadResult {
        JobDefinition job;
        FileIdentity identity;
    };

    // The bytes of a job file as they stand, with their identity.
    struct BytesRead {
        std::string bytes;
        FileIdentity identity;
    };

    // One trashed copy opened for reading or restoring.
    struct LoadedTrash {
        JobDefinition job;
        std::string data;
        std::int64_t device = 0;
        std::uint64_t inode = 0;
    };

    // What a restore did about approval.
    class RestoreOutcome {
      public:
        enum class Kind { unapproved, approved };
        static RestoreOutcome unapproved(std::string message) {
            return RestoreOutcome(Kind::unapproved, std::move(message));
        }
        static RestoreOutcome approved() { return RestoreOutcome(Kind::approved, {}); }
        Kind kind() const noexcept { return kind_; }
        bool isApproved() const noexcept { return kind_ == Kind::approved; }
        // Why the restored bytes are unapproved and how to approve them;
        // empty for approved.
        const std::string& message() const noexcept { return message_; }
        friend bool operator==(const RestoreOutcome&, const RestoreOutcome&) = default;

      private:
        RestoreOutcome(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
        Kind kind_;
        std::string message_;
    };

    using Seams = JobStoreSeams;

    // `trashRetention` in seconds. The hooks act inside the windows of
    // replace and replaceApproved (after the temporary file is written,
    // before the target is examined) and of writeNew and restore (just
    // before the file is linked or moved into place); both run before
    // ledger.lock is taken.
    JobStore(std::string supportDir, double trashRetention, Hook beforeRename = {}, Hook beforeCreate = {},
             Seams seams = {});

    // A store whose retention is the runner settings' trashRetentionDays as
    // the daemon reads settings.json (a refused value of another key is left
    // out; the default when the file cannot be read or is no object), read
    // once now, on the calling thread.
    static JobStore configured(std::string supportDir, Hook beforeRename = {}, Hook beforeCreate = {},
                               Seams seams = {});

    const std::string& supportDir() const noexcept { return supportDir_; }
    double trashRetention() const noexcept { return trashRetention_; }
    // How long a write waits for ledger.lock, in seconds.
    double ledgerWait() const noexcept { return ledgerWait_; }
    // The same store waiting at most `seconds` for ledger.lock (0: one
    // attempt).
    JobStore withLedgerWait(double seconds) const;
    // supportDir + "/jobs"
    const std::string& jobsDir() const noexcept { return jobsDir_; }
    // jobsDir + "/.trash"
    const std::string& trashDir() const noexcept { return trashDir_; }
    // jobsDir + "/" + label + ".json"
    std::string path(std::string_view label) const;
    // ledger.json in the support directory, with ledger.lock beside it.
    const LedgerFile& ledger() const noexcept { return ledger_; }

    // ---- Job files ----

    // True when lstat of the label's path succeeds (a dangling symbolic link
    // counts as existing).
    bool exists(std::string_view label) const;
    // The decoded job and the identity of the bytes decoded (from fstat of
    // the descriptor read, opened without following links). Not validated;
    // no owner check on the file itself.
    ReadResult readWithIdentity(std::string_view label) const;
    // The same read without decoding: the bytes and their identity.
    BytesRead readBytesWithIdentity(std::string_view label) const;
    JobDefinition read(std::string_view label) const;
    // The bytes writeNew and replace write for `job`: validated and encoded
    // (throws invalid, or io when it cannot be encoded).
    std::string bytesFor(const JobDefinition& job) const;
    // Creates the support directory (and its missing parents) and the jobs
    // folder, mode 0700, where missing.
    void ensureJobsDir() const;
    // Creates the job's file, unapproved; never replaces a file.
    void writeNew(const JobDefinition& job) const;
    // Replaces the job's file if it still has `expecting`'s identity (hash
    // included).
    void replace(const JobDefinition& job, const FileIdentity& expecting) const;
    // The write of an edit the owner approved: under ledger.lock, checks that
    // the file still has `expecting`'s identity (hash included), moves the
    // job's bytes into place and records their hash for the label. The bytes
    // must hash to `approvedSha256`, the hash the owner reviewed (conflict
    // otherwise). The old bytes need not be approved: the owner approved the
    // whole new file. Conflicts and an unusable ledger (a failed seal, a
    // process that cannot sign, a busy lock) write nothing; a ledger write
    // that fails after the move puts the old file back.
    void replaceApproved(const JobDefinition& job, const FileIdentity& expecting,
                         std::string_view approvedSha256) const;
    // Records the label's file as approved, under ledger.lock, only while it
    // still has `expecting`'s identity (hash included): the bytes the owner
    // reviewed. Writes no job file.
    void approveAsRead(std::string_view label, const FileIdentity& expecting) const;
    // The folder check; throws io.
    void checkFolders() const;

    // ---- The owner's switch ----

    // Rewrites the label's approved file with `job`, which differs from the
    // job on disk in `enabled` only, and records the new bytes: under
    // ledger.lock, only while the file on disk holds the bytes the ledger
    // approves for the label. conflict when the file is missing, is not the
    // approved bytes or differs in more than `enabled`. Returns the bytes
    // written.
    std::string rewriteEnabled(const JobDefinition& job) const;

    struct SetAside {
        std::string bytes;      // what is now the label's file (approved)
        std::string trashPath;  // where the file that stood there went
    };
    // Switches the approved version back in while another file stands at the
    // label's path (a change that waits for approval, or a file that is not
    // a valid job): under ledger.lock, only while the ledger still approves
    // `approvedSha256` for the label and the file on disk is another one, it
    // moves that file into the trash (unapproved, so with no proof) and
    // writes `approved` (the definition the ledger approves, as the caller
    // wants it, e.g. switched off) in its place, and records its bytes. The
    // approval moves from the old bytes to the new ones like the daemon's
    // own switch; the file set aside stays unapproved. conflict when the
    // ledger approves something else, the label has no file, or the file is
    // the approved one.
    SetAside setAside(const JobDefinition& approved, std::string_view approvedSha256,
                      Clock::time_point now) const;

    // ---- Trash ----

    // Moves the job's file into the trash; returns the trashed file's path.
    std::string trash(std::string_view label, Clock::time_point now) const;
    // The trashed copies (of `label`, or all), newest first.
    std::vector<TrashedJob> trashedCopies(std::optional<std::string_view> label = std::nullopt) const;
    // The job of a trashed copy, checked like a restore would.
    JobDefinition readTrashed(const TrashedJob& copy) const;
    LoadedTrash loadTrashed(const TrashedJob& copy) const;
    // Moves the copy back to the job's path.
    RestoreOutcome restore(const TrashedJob& copy, Clock::time_point now) const;
    // Drops proofs whose file left the trash or that outlived the retention;
    // returns how many. Failures are logged ("trash.prune.failed").
    int pruneExpiredTrashProofs(Clock::time_point now) const;

    // ---- Review survey ----

    // The summary of one job file; `ledger` null: nothing is approved.
    OnDisk onDisk(std::string_view label, const HashLedger* ledger) const;
    Survey survey(const HashLedger* ledger) const;
    // Labels of the "*.json" names in the jobs folder that do not begin with
    // a dot, ascending; empty when the folder cannot be listed.
    std::vector<std::string> labelsOnDisk() const;
    static std::string reviewReason(const std::exception& error) { return marnow::reviewReason(error); }
    static std::optional<std::int64_t> removalTime(std::string_view trashName) noexcept;

  private:
    // Under ledger.lock, with the label's file as it stands: whether the new
    // bytes are recorded for the label (true) or the move leaves the ledger
    // as it is (false); throws to write nothing.
    using Decision = std::function<bool(const HashLedger& ledger, const std::string& current)>;

    std::string encodeForWrite(const JobDefinition& job) const;
    std::string writeTemporary(std::string_view label, std::string_view bytes) const;
    void syncJobsDir() const;
    void ensureTrashDir() const;
    void checkTrashPrivate(bool mayCreate) const;
    std::string unapprovedMessage(std::string_view label) const;
    // The error of a ledger (or ledger.lock) failure before anything moved.
    JobStoreError ledgerFailure(const LedgerError& error, std::string_view nothingText) const;
    // Runs `body` holding ledger.lock; a busy lock throws ledgerBusy.
    void withLedgerLock(std::string_view nothingText, const std::function<void()>& body) const;
    // Runs `change` as one ledger change. When the ledger cannot be used
    // (damaged, its seal failed, not writable), `change` still runs under
    // the lock, on a ledger that is not written, and the reason comes back:
    // for the moves into and out of the trash, which must not depend on the
    // ledger. A busy lock throws ledgerBusy; an error of `change` passes
    // through.
    std::optional<std::string> changeOrMoveOnly(const LedgerFile::Change& change) const;
    // Moves `temporary` (the bytes hashing to `newHash`) over the label's
    // file as one ledger change: the file must still have `expecting`'s
    // identity, `decide` says whether the new bytes are recorded, and a
    // ledger write that fails after the move puts the old file back.
    void swapIn(std::string_view label, const std::string& temporary, const std::string& newHash,
                const FileIdentity& expecting, std::string_view whileText, const Decision& decide) const;
    // Inside a ledger change: the label's file must still have `expecting`'s
    // identity and hash (only the four file fields when `expecting` has no
    // hash; conflict otherwise, worded with `while`, e.g. "while you edited
    // it"). Returns its bytes.
    std::string requireIdentity(std::string_view label, const FileIdentity& expecting,
                                std::string_view whileText, std::string_view nothingText) const;
    // Inside a ledger change: the ledger can be sealed by this process.
    void requireSigner(const HashLedger& ledger, std::string_view nothingText) const;
    // After a failed ledger write: the file `kept` (the old bytes) back at the
    // label's path while that path still holds the file `moved` put there;
    // why not when it cannot.
    std::optional<std::string> putBack(std::string_view label, const std::string& kept,
                                       const FileIdentity& moved) const;

    std::string supportDir_;
    std::string jobsDir_;
    std::string trashDir_;
    double trashRetention_;
    double ledgerWait_ = LedgerFile::kDefaultWaitSeconds;
    Hook beforeRename_;
    Hook beforeCreate_;
    FileEnv* files_;
    LedgerFile ledger_;
    TesselLog log_;
};

}  // namespace marnow
