// edit-schedule: read the job file with its identity, ask before an edit
// throws part of the schedule away, apply the edit, write it back only while
// the file is still the one read, ask the daemon to reload, report.
//
// The job store decides about approval: a changed job is written unapproved
// (it waits for 'marnowctl approve', and the report says so: the daemon runs
// the approved version until then); only the same job written again keeps
// its approval. Turning an enabled job off is first offered to a running
// daemon, which then rewrites the file itself and keeps it approved.
#include "cli/CtlRunner.hpp"
#include "cli/CtlSchedule.hpp"
#include "core/scheduling/ScheduleEditorModel.hpp"
#include "core/text/SafeText.hpp"

namespace marnow {
namespace {

constexpr double kDaemonTimeoutSeconds = 15;

// "a", "a and b", "a, b and c".
std::string listed(const std::vector<std::string>& parts) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) {
            out += i + 1 == parts.size() ? " and " : ", ";
        }
        out += parts[i];
    }
    return out;
}

std::optional<ScheduleEditorModel::ModeChange> modeChange(const ScheduleEdit& edit) {
    if (std::holds_alternative<ScheduleEvery>(edit)) {
        return ScheduleEditorModel::ModeChange::interval;
    }
    if (std::holds_alternative<ScheduleCalendar>(edit)) {
        return ScheduleEditorModel::ModeChange::calendar;
    }
    if (std::holds_alternative<ScheduleContinuous>(edit)) {
        return ScheduleEditorModel::ModeChange::continuous;
    }
    return std::nullopt;
}

}  // namespace

void CtlRunner::editSchedule(const std::string& label, const ScheduleEdit& edit, bool yes) const {
    const std::string file = jobFilePath(label);

    std::optional<JobStore::ReadResult> read;
    try {
        read.emplace(jobStore().readWithIdentity(label));
    } catch (const JobStoreError& error) {
        throw storeFailure(error);
    }
    JobDefinition job = std::move(read->job);
    const std::string was = CtlSchedule::describeTriggers(job.triggers);

    if (std::holds_alternative<ScheduleOff>(edit) && job.enabled) {
        IPCRequest request;
        request.id = requestId();
        request.verb = IPCVerb::disable;
        request.label = label;
        const CtlSendResult sent = CtlClient::send(request, socketPath(), kDaemonTimeoutSeconds);
        bool fallBack = false;
        if (const auto* failure = std::get_if<CtlTransportError>(&sent)) {
            if (failure->kind == CtlTransportError::Kind::protocolViolation) {
                throw CtlFailure(CtlExit::failure, "protocol", failure->text);
            }
            fallBack = true;
        } else if (const auto& response = std::get<IPCResponse>(sent); response.error) {
            const IPCErrorCode code = response.error->code();
            if (code != IPCErrorCode::unknownLabel) {
                std::string message = response.error->message();
                if (code == IPCErrorCode::invalidState) {
                    message += " (file: " + file + ")";
                }
                throw CtlFailure(CtlExit::code(code), std::string(rawValue(code)), message);
            }
            fallBack = true;
        }
        if (!fallBack) {
            // The daemon rewrote the file and recorded it: it stays approved.
            reportJobFileChange("schedule", label, file, CtlReloadOutcome::reloaded, {},
                                {{"enabled", JSONValue(false)},
                                 {"schedule", JSONValue(was)},
                                 {"approval", JSONValue("approved")}},
                                label + "  off", {{"schedule", was + " (kept; the job is off)"}});
            return;
        }
    }

    if (const auto change = modeChange(edit)) {
        const std::vector<std::string> lost = ScheduleEditorModel::discarded(*change, job.triggers);
        if (!lost.empty() && !yes) {
            const std::string what = listed(lost);
            if (!env.isInteractive) {
                throw CtlFailure(CtlExit::usage, "usage",
                                 "this edit to " + label + " would discard " + what +
                                     "; run it from a terminal to confirm, or pass --yes");
            }
            if (!confirm("This edit to " + label + " discards " + what + ". Continue?")) {
                throw CtlFailure(CtlExit::declined, "declined", "schedule not changed");
            }
        }
    }

    const JobDefinition before = job;
    CtlSchedule::apply(edit, job);
    try {
        jobStore().replace(job, read->identity);
    } catch (const JobStoreError& error) {
        if (error.kind() == JobStoreError::Kind::unapproved) {
            // An earlier edit (or someone else) changed the file and nobody
            // approved it yet: this edit would pile onto bytes the owner has
            // not seen.
            throw CtlFailure(CtlExit::unapproved, "unapproved",
                             file + " waits for your approval: review it with 'marnowctl approve " + label +
                                 "' first, then edit it; nothing was written");
        }
        throw storeFailure(error);
    }
    // The store carries the approval over only when the job written equals
    // the job read; any other edit waits for the owner.
    const bool waits = job != before;

    const std::string schedule = CtlSchedule::describeTriggers(job.triggers);
    std::vector<std::string> warnings;
    for (const ValidationIssue& issue : job.validate()) {
        if (issue.severity == ValidationIssue::Severity::warning) {
            warnings.push_back(issue.path + ": " + issue.message);
        }
    }
    if (modeChange(edit) && !job.enabled) {
        warnings.push_back("the job is off; turn it on with 'enable " + label + "'");
    }
    CtlFormat::Pairs rows{{"schedule", schedule}, {"was", was}, {"enabled", job.enabled ? "yes" : "no"}};
    if (std::holds_alternative<ScheduleOn>(edit)) {
        rows.emplace_back("note",
                          "a job imported from a native plist is checked against the loaded native copy "
                          "before it runs");
    }
    const CtlReloadOutcome outcome = requestReload();
    const std::string what =
        std::holds_alternative<ScheduleOn>(edit) || std::holds_alternative<ScheduleOff>(edit) ? "job file"
                                                                                              : "schedule";
    const std::string title =
        waits ? changedFileWaits(label, what) : label + ": " + what + " unchanged; it stays approved";
    JSONValue::Object extra{{"enabled", JSONValue(job.enabled)},
                            {"schedule", JSONValue(schedule)},
                            {"approval", JSONValue(waits ? "waiting" : "approved")}};
    if (waits) {
        extra.emplace("message", JSONValue(title));
    }
    reportJobFileChange("schedule", label, file, outcome, warnings, extra, title, rows);
}

}  // namespace marnow
