// JobEditor: the app's one writer of job files.
//
// Every change a screen makes to a job file goes through an editor: the job
// list's schedule changes, the schedule editor's triggers, the script
// editor's inline script. It reads the file with the identity of the bytes
// read, refuses to write when the file changed since the owner was shown it
// (the baseline), writes through the job store and then asks the daemon to
// reload.
//
// apply(edit, label, baseline), in order:
//   1. read the job and its identity (a store failure is the failure);
//   2. with a baseline, compare it with the identity now: any difference is
//      a conflict, "<label>: the job file changed since you were asked;
//      review it and choose again; nothing was written";
//   3. only for `off` on an enabled job, and `on` on a disabled one: send
//      `disable` or `enable`, so that a running daemon switches the job and
//      records the change itself (the approval is kept; nobody is asked). A
//      response without error ends the edit there (nothing written,
//      `reloaded`; the answer's message, when it has one, is the line to
//      show); `unknownLabel`, or a socket nobody owns (no scheduler runs),
//      goes on, the file being written by the app; a scheduler that took
//      the request and gave no answer fails ("the scheduler did not answer
//      …; nothing was written": it may still carry the switch out, and a
//      write of the app would then meet its change); a protocol violation
//      fails with the transport text; `invalidState` fails with the
//      daemon's message and " (file: <path>)"; any other error with the
//      message. When the app writes an `off` itself, the approval sheet
//      says first why (no scheduler runs) and what the password is for;
//      a conflict because the file was switched off meanwhile (the
//      scheduler came back) is no failure: "<label> is off already …";
//   4. apply the edit to the job read in step 1 and write it, expecting that
//      identity (the store refuses when the file changed meanwhile): a job
//      that changed goes through the owner's approval (below), the same job
//      is written again at once;
//   5. ask the daemon to reload: `reload` once more after 1.2 s when it
//      answers rateLimited, then rateLimited; unreachable daemonUnreachable;
//      a non-response or another error failed; a result holding "settings":
//      "kept" settingsKept; any other success reloaded.
// applyTriggers and applyArgument read, check the baseline, change the
// triggers whole or one argv element (an index outside argv fails after the
// baseline check), write and reload.
//
// Approvals: a changed job runs only once its owner approved its exact
// bytes. With an approval host (setApprovals, the window's approval sheet)
// nothing is written before the owner has seen the new bytes' review and
// given their password. First, on its task runner, the editor checks that an
// approval can be recorded at all (a ledger that reads and whose seal holds,
// a signer that signs); if not, the sheet is not opened and the edit fails
// at once with why ("cannot record the approval: …; nothing was written"),
// before any password is typed. Then then the store writes the bytes and records their
// hash in one step under the ledger lock (replaceApproved; a file changed
// meanwhile is a conflict and nothing is written), and the daemon is asked
// to reload (`approved`). A cancelled or refused sheet writes nothing and
// fails with the sheet's words ("the password of alice was not accepted;
// nothing was written"). Without a host the store writes the changed job
// unapproved, as it does for every other writer: its bytes wait for
// `marnowctl approve`, the daemon keeps the approved version until then, and
// the apply says so (`awaitsApproval`) so that no screen calls it applied.
// A job written again unchanged stays approved either way.
//
// approveAsRead(label, replacesApproved): a job file that waits for approval
// on disk, reviewed in the sheet over its bytes as read (after the same
// check) and recorded only while the file still holds exactly them
// (JobStore::approveAsRead); then the reload.
//
// switchOffThroughDaemon(label): "Off" of a job whose file the app may not
// write: a changed or new file that waits for approval, or one that is not
// a valid job. Only the daemon reaches the version it runs: `disable`
// switches that version off and sets the file aside (`setAside`, its new
// place, when the answer names it), or, for a file never approved, switches
// it off in place; the answer's message is the line to show. Nothing is
// written here: a scheduler that is not running or does not answer, or a
// refusal, fails with why.
//
// The reload is never a failure of the edit. Failures carry ready-to-show
// messages (JobEditTexts.hpp); nothing is ever half-written.
//
// Request ids: "app-<pid>-<n>" with the editor's own counter from 1; each
// request carries lines 50 and neither kill nor force.
//
// GUI thread only (but read()): the comparison runs there; every read of a
// job file (a home on a network mount may not answer), every write and
// every record of an approval (which waits for the ledger's lock and syncs
// the disk) runs on the editor's task runner, each write expecting the
// identity read, so that a file changed in between is a conflict and nothing
// is written; the control exchanges are asynchronous too. An editor destroyed while any of it is out drops
// the rest of the edit (its future is then cancelled).
#pragma once

#include <QFuture>
#include <QObject>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <QPointer>

#include "MarnowPlatform/store/JobStore.hpp"
#include "MarnowUI/model/JobEditTexts.hpp"
#include "MarnowUI/sessions/Detached.hpp"
#include "MarnowUI/sessions/JobControlClient.hpp"
#include "MarnowUI/sessions/OwnerApprovals.hpp"
#include "MarnowUI/sessions/Sleep.hpp"
#include "cli/CtlCommand.hpp"
#include "core/job/Triggers.hpp"

namespace marnow::ui {

// A successful apply.
struct AppliedEdit {
    ReloadOutcome reload = ReloadOutcome::reloaded;
    // The job written differs from the job read and nobody approved it, so
    // its bytes wait for the owner's approval. False when nothing was
    // written (the daemon switched the job itself), when the same job was
    // written again and when the owner approved the write.
    bool awaitsApproval = false;
    // The owner approved the bytes written (or, for approveAsRead, those on
    // disk) in the approval sheet.
    bool approved = false;
    // Where the daemon moved a waiting file when it switched the approved
    // version off (its answer's `setAside`).
    std::optional<std::string> setAside = std::nullopt;
    // The line that says what happened, when the edit has one of its own:
    // the daemon's message for a switch, or that the job was off already.
    std::optional<std::string> note = std::nullopt;

    friend bool operator==(const AppliedEdit&, const AppliedEdit&) = default;
};

using EditResult = std::variant<AppliedEdit, JobEditFailure>;

class JobEditor final : public QObject {
    Q_OBJECT
  public:
    static constexpr double rateLimitedRetrySeconds = 1.2;

    // `writes` is where the job files are read and written and approvals
    // recorded; the app's file pool when absent.
    JobEditor(JobStore store, std::shared_ptr<const JobControlClient> client, std::shared_ptr<Sleep> sleep,
              QObject* parent = nullptr, std::shared_ptr<TaskRunner> writes = nullptr);

    using ReadOutcome = std::variant<JobStore::ReadResult, JobEditFailure>;

    // The job store of the app's editors and sheets, made without touching
    // a file: the trash retention is the default, settings.json is not read
    // (the app never restores or prunes removed jobs, the only uses of the
    // retention, and a window must not wait for a file).
    static JobStore storeFor(std::string supportDir, JobStore::Seams seams = {});

    // The job and the identity of the bytes read, read on the calling
    // thread (it waits for the file: never on the GUI thread). Throws
    // JobEditFailure for a store failure (never a conflict); other errors
    // pass through.
    JobStore::ReadResult read(std::string_view label) const;
    // The same read on the editor's task runner: a store failure is the
    // outcome's JobEditFailure; other errors are the future's.
    QFuture<ReadOutcome> readDetached(const std::string& label) const;

    // Without a baseline no conflict check is made.
    QFuture<EditResult> apply(const ScheduleEdit& edit, const std::string& label,
                              const std::optional<FileIdentity>& baseline);
    QFuture<EditResult> applyTriggers(const Triggers& triggers, const std::string& label,
                                      const FileIdentity& baseline);
    QFuture<EditResult> applyArgument(const std::string& text, std::int64_t index, const std::string& label,
                                      const FileIdentity& baseline);
    // Approves the label's file as it is on disk, after the sheet; fails
    // without an approval host. `replacesApproved`: the file changes a job
    // the owner approved before (the sheet says so).
    QFuture<EditResult> approveAsRead(const std::string& label, bool replacesApproved = false);
    // The daemon switches off the version it runs of a job whose file the
    // app may not write (it waits for approval or is not valid).
    QFuture<EditResult> switchOffThroughDaemon(const std::string& label);
    QFuture<ReloadOutcome> requestReload();

    // Where changed jobs are approved; none: they are written unapproved.
    void setApprovals(OwnerApprovals* approvals);
    OwnerApprovals* approvals() const;

    const JobStore& store() const;
    // Control requests sent so far.
    std::int64_t counter() const;

  private:
    // Reads the job on the task runner, then, on the GUI thread, checks the
    // baseline and hands the job read to `edit`.
    QFuture<EditResult> afterRead(const std::string& label, const std::optional<FileIdentity>& baseline,
                                  std::function<QFuture<EditResult>(const JobStore::ReadResult&)> edit);
    QFuture<CtlSendResult> sendRequest(IPCVerb verb, const std::optional<std::string>& label);
    QFuture<ReloadOutcome> reloadAttempt(bool retryAllowed);
    // `why`: what the approval sheet says first, when it is asked for.
    QFuture<EditResult> writeAndReload(const JobDefinition& job, const FileIdentity& expecting, bool changed,
                                       const std::string& why = {});
    QFuture<EditResult> writeApproved(const JobDefinition& job, const FileIdentity& expecting,
                                      const std::string& why);
    // A write of `off` that met a conflict: the job is off already when its
    // file now has it off.
    QFuture<EditResult> offUnlessAlreadyOff(const std::string& label, QFuture<EditResult> written);
    QFuture<EditResult> reloaded(bool approved);
    // Runs an approved write (`write` throws JobStoreError) on the task
    // runner, then the reload.
    QFuture<EditResult> recorded(std::function<void()> write);
    // The sheet for `request`, once an approval can be recorded; otherwise
    // a refusal at once, the sheet not shown.
    QFuture<ApprovalAnswer> askWhenRecordable(ApprovalRequest request);
    // Steps 3 for `off` and `on`: the daemon switches the job, or the file
    // is written as `edited`.
    QFuture<EditResult> switchThroughDaemon(IPCVerb verb, const std::string& label,
                                            const JobDefinition& edited, const FileIdentity& identity,
                                            bool changed);
    std::optional<JobEditFailure> baselineFailure(const std::string& label,
                                                  const std::optional<FileIdentity>& baseline,
                                                  const FileIdentity& now) const;

    JobStore store_;
    std::shared_ptr<const JobControlClient> client_;
    std::shared_ptr<Sleep> sleep_;
    std::shared_ptr<TaskRunner> writes_;
    QPointer<OwnerApprovals> approvals_;
    std::int64_t counter_ = 0;
};

}  // namespace marnow::ui
