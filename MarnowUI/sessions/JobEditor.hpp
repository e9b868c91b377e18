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
//   3. only for `off` on an enabled job: send `disable`, so that a running
//      daemon turns the job off and records the change itself. A response
//      without error ends the edit there (nothing written, `reloaded`); an
//      unreachable daemon or `unknownLabel` goes on; a non-response fails
//      with the transport text; `invalidState` fails with the daemon's
//      message and " (file: <path>)"; any other error with the message;
//   4. apply the edit to the job read in step 1 and write it, expecting that
//      identity (the store refuses when the file changed meanwhile);
//   5. ask the daemon to reload: `reload` once more after 1.2 s when it
//      answers rateLimited, then rateLimited; unreachable daemonUnreachable;
//      a non-response or another error failed; a result holding "settings":
//      "kept" settingsKept; any other success reloaded.
// applyTriggers and applyArgument read, check the baseline, change the
// triggers whole or one argv element (an index outside argv fails after the
// baseline check), write and reload.
//
// Approvals: the job store carries an approval over only when the job
// written equals the job on disk. A changed job's bytes therefore wait for
// the owner's approval, and the daemon keeps the approved version until
// then: every apply reports it (`awaitsApproval`) so that no screen calls
// such an edit applied. A job written again unchanged stays approved.
//
// The reload is never a failure of the edit. Failures carry ready-to-show
// messages (JobEditTexts.hpp); nothing is ever half-written.
//
// Request ids: "app-<pid>-<n>" with the editor's own counter from 1; each
// request carries lines 50 and neither kill nor force.
//
// GUI thread only: the read, the comparison and the write run there with no
// suspension between them; the control exchanges run on the pool. An editor
// destroyed while a request is out drops the rest of the edit (its future is
// then cancelled).
#pragma once

#include <QFuture>
#include <QObject>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "MarnowPlatform/store/JobStore.hpp"
#include "MarnowUI/model/JobEditTexts.hpp"
#include "MarnowUI/sessions/JobControlClient.hpp"
#include "MarnowUI/sessions/Sleep.hpp"
#include "cli/CtlCommand.hpp"
#include "core/job/Triggers.hpp"

namespace marnow::ui {

// A successful apply.
struct AppliedEdit {
    ReloadOutcome reload = ReloadOutcome::reloaded;
    // The job written differs from the job read, so its bytes wait for the
    // owner's approval. False when nothing was written (the daemon switched
    // the job off itself) and when the same job was written again.
    bool awaitsApproval = false;

    friend bool operator==(const AppliedEdit&, const AppliedEdit&) = default;
};

using EditResult = std::variant<AppliedEdit, JobEditFailure>;

class JobEditor final : public QObject {
    Q_OBJECT
  public:
    static constexpr double rateLimitedRetrySeconds = 1.2;

    JobEditor(JobStore store, std::shared_ptr<const JobControlClient> client, std::shared_ptr<Sleep> sleep,
              QObject* parent = nullptr);

    // The job and the identity of the bytes read. Throws JobEditFailure for
    // a store failure (never a conflict); other errors pass through.
    JobStore::ReadResult read(std::string_view label) const;

    // Without a baseline no conflict check is made.
    QFuture<EditResult> apply(const ScheduleEdit& edit, const std::string& label,
                              const std::optional<FileIdentity>& baseline);
    QFuture<EditResult> applyTriggers(const Triggers& triggers, const std::string& label,
                                      const FileIdentity& baseline);
    QFuture<EditResult> applyArgument(const std::string& text, std::int64_t index, const std::string& label,
                                      const FileIdentity& baseline);
    QFuture<ReloadOutcome> requestReload();

    const JobStore& store() const;
    // Control requests sent so far.
    std::int64_t counter() const;

  private:
    std::variant<JobStore::ReadResult, JobEditFailure> readForEdit(const std::string& label) const;
    QFuture<CtlSendResult> sendRequest(IPCVerb verb, const std::optional<std::string>& label);
    QFuture<ReloadOutcome> reloadAttempt(bool retryAllowed);
    QFuture<EditResult> writeAndReload(const JobDefinition& job, const FileIdentity& expecting, bool changed);
    std::optional<JobEditFailure> baselineFailure(const std::string& label,
                                                  const std::optional<FileIdentity>& baseline,
                                                  const FileIdentity& now) const;

    JobStore store_;
    std::shared_ptr<const JobControlClient> client_;
    std::shared_ptr<Sleep> sleep_;
    std::int64_t counter_ = 0;
};

}  // namespace marnow::ui
