// edit-schedule: read the job file with its identity, ask before an edit
// throws part of the schedule away, apply the edit, write it back only while
// the file is still the one read, ask the daemon to reload, report.
//
// The job store decides about approval: a changed job is written unapproved
// (it waits for 'marnowctl approve'); only the same job written again keeps
// its approval. Turning an enabled job off is first offered to a running
// daemon, which then rewrites the file itself.
#include "cli/CtlRunner.hpp"
#include "cli/CtlSchedule.hpp"
#include "core/scheduling/ScheduleEditorModel.hpp"
#include "core/text/SafeText.hpp"

namespace marnow {
namespace {

constexpr double kDaemonTimeoutSeconds = 15;

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        out += (i == 0 ? "" : std::string(separator)) + parts[i];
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
            reportJobFileChange(
                "schedule", label, file, CtlReloadOutcome::reloaded, {},
                {{"enabled", JSONValue(false)}, {"schedule", JSONValue(was)}},
                CtlFormat::block(label + "  off", {{"schedule", was + " (kept; the job is off)"}}));
            return;
        }
    }

    if (const auto change = modeChange(edit)) {
        const std::vector<std::string> lost = ScheduleEditorModel::discarded(*change, job.triggers);
        if (!lost.empty() && !yes) {
            const std::string what = joined(lost, " and ");
            if (!env.isInteractive) {
                throw CtlFailure(CtlExit::usage, "usage",
                                 "this edit would discard " + what + " of " + label +
                                     "; run it from a terminal to confirm, or pass --yes");
            }
            if (!confirm("This edit discards " + what + " of " + label + ". Continue?")) {
                throw CtlFailure(CtlExit::declined, "declined", "schedule not changed");
            }
        }
    }

    CtlSchedule::apply(edit, job);
    try {
        jobStore().replace(job, read->identity);
    } catch (const JobStoreError& error) {
        throw storeFailure(error);
    }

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
    reportJobFileChange("schedule", label, file, outcome, warnings,
                        {{"enabled", JSONValue(job.enabled)}, {"schedule", JSONValue(schedule)}},
                        CtlFormat::block(label + "  schedule updated", rows));
}

}  // namespace marnow
