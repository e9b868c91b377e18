// JobSnapshotLoader: the job list's rows from one `list` answer of the
// daemon and the jobs folder, one row per label in label order, plus two
// facts: whether the daemon's answer could be used, and whether the job
// file behind a pending change has changed since it was proposed.
//
// load(), in order:
//   1. The answer is usable when the exchange gave a response without an
//      error whose result is an array (empty included): `reachable`. Each
//      element is decoded (Daemon::decode) and kept under its label when the
//      label passes the protocol's label rule; a later element replaces an
//      earlier one. Any other answer (rateLimited too): not reachable, no
//      entries; `silent` when that answer shows a daemon that runs but did
//      not answer (it took the connection and said nothing, or answered
//      busy or timeout).
//   2. The labels of the jobs folder: names ending in ".json" (exactly), not
//      beginning with ".", whose label passes the label rule; a folder that
//      cannot be listed gives none.
//   3. The union of both, sorted by plain byte comparison (B, a, b).
//   4. makeRow() for each label.
//   5. With a pending change: stale when its job file cannot be read or its
//      identity differs from the change's baseline in any of the five fields.
// The ledger is read once per load (no lock) for the approval check of
// makeRow: a job file that reads and validates but whose bytes a readable
// ledger does not approve is marked `awaitsApproval` (the row offers
// "Review and Approve…"), and `replacesApproved` when the ledger approves
// another version of the label. A missing or unusable ledger skips it.
//
// The list's entries say which files wait (`waitsForApproval`), but not the
// schedule the daemon runs meanwhile; its `status` answer does. The caller
// asks `status` for each of waitingLabels() and merges the answers into the
// list answer (withStatuses) before load().
//
// makeRow(): reads the job file through the store; the first validation
// error ("<path>: <message>"), or a store failure in the app's wording, is
// the problem; then the approval check; then a daemon entry flagged invalid
// for another reason than a waiting file gives "the daemon rejected this
// job file". A changed file that waits shows what runs: the approved
// version's schedule (when the daemon's entry gives it), its next run and
// its on/off state; the status marks the waiting change and its hover says
// what waits (and the change's schedule). The rest follows the tables of
// JobRowState.hpp; the status' hover text of a deferred start is the wait
// `marnowctl list` notes (with when a held start begins), of a skipped one
// "last start skipped: <reason>" (" (x<n>)" for n > 1 repeats of that reason,
// lastSkipCount; a daemon that does not send it gives all skips). A row is editable
// only with a readable, valid, approved file and no entry kept native; the
// Off box of any other row that is on and not kept native (a file that
// waits for approval or is not valid) is `offSwitchable`: the daemon's
// `disable` reaches the version it runs.
//
// Never throws. Blocks on the file system: call it on a background task.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "MarnowPlatform/store/JobStore.hpp"
#include "MarnowUI/model/JobRowState.hpp"
#include "cli/CtlClient.hpp"
#include "core/ledger/HashLedger.hpp"
#include "core/notes/JobNotes.hpp"
#include "core/time/Date.hpp"

namespace date {
class time_zone;
}

namespace marnow::ui {

struct JobSnapshot {
    std::vector<JobRow> rows;
    bool reachable = false;
    // Not reachable, but a daemon runs there: starting one would not help.
    bool silent = false;
    bool pendingStale = false;

    friend bool operator==(const JobSnapshot&, const JobSnapshot&) = default;
};

struct JobSnapshotLoader {
    JobSnapshotLoader() = delete;

    // One entry of the daemon's `list` answer as the app keeps it.
    struct Daemon {
        struct LastExit {
            std::string kind;
            std::optional<std::int64_t> code;
            // When the run ended or, for an end nobody saw ("unknown"), when
            // it was started (the helper) or given up on (an adoption).
            std::optional<std::int64_t> at;
            friend bool operator==(const LastExit&, const LastExit&) = default;

            // A run that ended badly: a signal, a status other than 0, or an
            // end this app has no word for. A run whose end nobody saw
            // ("unknown": the helper ran it, or the daemon restarted while
            // it ran) or that the runner stopped to start anew ("replaced")
            // did not fail.
            bool failed() const;
        };

        std::string label;
        bool enabled = false;
        bool runnable = false;
        std::string phase = "?";
        std::optional<std::int64_t> pid;
        std::optional<std::int64_t> nextDue;
        bool invalid = false;
        std::optional<std::string> gate;
        std::optional<std::string> keepNative;
        std::optional<LastExit> lastExit;
        std::optional<Date> lastStart;
        std::optional<Date> scheduleAnchor;
        // The file on disk waits for approval; the daemon runs the approved
        // definition meanwhile.
        bool waitsForApproval = false;
        bool deferred = false;
        // What a deferred start waits for: "network", "cap", "load" or
        // "behindQueue".
        std::optional<std::string> deferKind;
        std::optional<std::int64_t> startsAt;
        std::optional<std::string> lastSkip;
        // Every skip, and the repeats of the last skip's own reason (none
        // from a daemon that does not count them apart).
        std::int64_t skipCount = 0;
        std::optional<std::int64_t> lastSkipCount;
        bool runsAsRoot = false;
        // What a start waits for, in `marnowctl list`'s words; "" for nothing.
        std::string waitNote;
        // The schedule of the definition the daemon runs, from the keys of a
        // `status` result (interval, calendarEntries, keepAlive): keep-alive
        // "always" is continuous, then an interval, calendar entries
        // ("2 calendar entries"), another keep-alive mode, else manual.
        std::optional<ScheduleMode> schedule;

        // Nothing unless the value is an object with a string label. Each key
        // counts only with its own JSON type (an integer only as an integer,
        // never a float); otherwise it takes the default above. `schedule`
        // only when keepAlive is a string.
        static std::optional<Daemon> decode(const JSONValue& value);

        friend bool operator==(const Daemon&, const Daemon&) = default;
    };

    // The labels of a list answer's entries whose file waits for approval.
    static std::vector<std::string> waitingLabels(const CtlSendResult& list);
    // The list answer with each entry replaced by the `status` result of its
    // label, where one of `statuses` is a success whose result is an object
    // with that label; everything else as it was.
    static CtlSendResult withStatuses(CtlSendResult list, const std::vector<CtlSendResult>& statuses);

    // `timeZone` for the next-run texts (nullptr: UTC).
    static JobSnapshot load(const CtlSendResult& response, const JobStore& store, const JobNotes& notes,
                            Date now, const std::optional<PendingChange>& pending,
                            const date::time_zone* timeZone = nullptr);

    // `ledger`: the ledger read for this load; nullptr skips the approval
    // check (no ledger, or one that cannot be used).
    static JobRow makeRow(const std::string& label, const std::optional<Daemon>& daemon,
                          const JobStore& store, const JobNotes& notes, Date now, bool reachable,
                          const HashLedger* ledger, const date::time_zone* timeZone = nullptr);

    // The status word and its kind (the status table).
    struct Status {
        std::string text;
        StatusKind kind = StatusKind::neutral;
        friend bool operator==(const Status&, const Status&) = default;
    };
    // What waits for approval: nothing, a job never approved, or a change of
    // an approved one.
    enum class Waiting { none, newFile, change };
    static Status status(const std::optional<Daemon>& daemon, bool enabled, bool hasProblem, bool reachable,
                         Waiting waiting = Waiting::none);
};

}  // namespace marnow::ui
