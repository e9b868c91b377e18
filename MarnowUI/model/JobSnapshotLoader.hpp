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
//      entries.
//   2. The labels of the jobs folder: names ending in ".json" (exactly), not
//      beginning with ".", whose label passes the label rule; a folder that
//      cannot be listed gives none.
//   3. The union of both, sorted by plain byte comparison (B, a, b).
//   4. makeRow() for each label.
//   5. With a pending change: stale when its job file cannot be read or its
//      identity differs from the change's baseline in any of the five fields.
// The ledger is read once per load (no lock) for the approval check of
// makeRow: a job file that reads and validates but whose bytes a readable
// ledger does not approve has the problem "waiting for approval: run
// 'marnowctl approve <label>'" and is marked `awaitsApproval` (the row offers
// "Review and Approve…"; its note, without a job note, says it waits). A
// missing or unusable ledger skips it.
//
// makeRow(): reads the job file through the store; the first validation
// error ("<path>: <message>"), or a store failure in the app's wording, is
// the problem; then the approval check; then a daemon entry flagged invalid
// gives "the daemon rejected this job file". The rest follows the tables of
// JobRowState.hpp. A row is editable only with a readable, valid, approved
// file and no entry kept native.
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
            friend bool operator==(const LastExit&, const LastExit&) = default;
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

        // Nothing unless the value is an object with a string label. Each key
        // counts only with its own JSON type (an integer only as an integer,
        // never a float); otherwise it takes the default above.
        static std::optional<Daemon> decode(const JSONValue& value);

        friend bool operator==(const Daemon&, const Daemon&) = default;
    };

    // The problem text of a job file the ledger does not approve.
    static std::string approvalProblem(std::string_view label);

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
    static Status status(const std::optional<Daemon>& daemon, bool enabled, bool hasProblem, bool reachable);
};

}  // namespace marnow::ui
