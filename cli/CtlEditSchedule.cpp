// edit-schedule: read the job file with its identity, ask before an edit
// throws part of the schedule away, apply the edit, write it back only while
// the file is still the one read, ask the daemon to reload, report.
//
// The job store decides about approval: a changed job is written unapproved
// (it waits for 'marnowctl approve', and the report says so: the daemon runs
// the approved version until then); only the same job written again keeps
// its approval. Turning a job off goes to the daemon first, before the file
// is read, since the file on disk need not be what runs: the daemon
// switches off the version it runs and keeps it approved; a file that is
// not the approved one (a change that waits, or a file that is no valid
// job) is set aside into the trash, the report names where in the daemon's
// words, and the approved version is written off. Only where no daemon
// runs the job (nobody owns the control socket, or the daemon knows no such
// job) is the file itself switched off, which needs no approved old bytes;
// it then waits for approval and runs only after it. A daemon that holds
// the socket but does not answer may be running the approved version: the
// file is left alone and the verb fails (exit 69).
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

// The report of a switch made by the daemon, in the daemon's words: the
// approved version is off (a file that was not the approved one, a waiting
// change or an invalid file, set aside into the trash), or a file never
// approved is off and still waits. The schedule is the one the file holds
// now (the approved version's after a set-aside); an invalid file the daemon
// left as it is has none to show.
void CtlRunner::reportDaemonSwitchOff(const std::string& label, const std::string& file,
                                      const JSONValue& result) const {
    const JSONValue* aside = result.find("setAside");
    const JSONValue* approval = result.find("approval");
    const JSONValue* message = result.find("message");
    const bool waiting = approval != nullptr && approval->isString() && approval->asString() == "waiting";
    const bool hasMessage = message != nullptr && message->isString();
    JSONValue::Object extra{{"enabled", JSONValue(false)},
                            {"approval", JSONValue(waiting ? "waiting" : "approved")}};
    CtlFormat::Pairs rows;
    try {
        const std::string schedule = CtlSchedule::describeTriggers(jobStore().read(label).triggers);
        extra.emplace("schedule", JSONValue(schedule));
        rows.emplace_back("schedule", schedule + " (kept; the job is off)");
    } catch (const JobStoreError&) {
        // Not a valid job on disk: the daemon's message says what it did.
    }
    if (aside != nullptr && aside->isString()) {
        const std::string text = hasMessage ? message->asString()
                                            : "the job file of " + label + " that was not the approved one " +
                                                  "was moved to " + aside->asString() +
                                                  "; the approved version is now off";
        extra.emplace("setAside", *aside);
        extra.emplace("message", JSONValue(text));
        rows.emplace_back("set aside", text);
    } else if (hasMessage) {
        extra.emplace("message", *message);
        rows.emplace_back(waiting ? "approval" : "note", message->asString());
    }
    reportJobFileChange("schedule", label, file, CtlReloadOutcome::reloaded, {}, extra, label + "  off",
                        rows);
}

// Turning a job off asks the daemon first, before the file is read: it
// switches off the version it runs whatever the file on disk holds (one
// that is invalid or waits for approval is set aside). True when it did
// (and the report is written); false when no daemon runs the job: nobody
// owns the control socket, or the daemon knows no such job. A daemon that
// owns the socket but does not answer may be running the approved version:
// the file is then left alone and the verb fails.
bool CtlRunner::switchOffThroughDaemon(const std::string& label, const std::string& file) const {
    IPCRequest request;
    request.id = requestId();
    request.verb = IPCVerb::disable;
    request.label = label;
    const CtlSendResult sent = CtlClient::send(request, socketPath(), kDaemonTimeoutSeconds);
    if (const auto* failure = std::get_if<CtlTransportError>(&sent)) {
        if (failure->kind == CtlTransportError::Kind::protocolViolation) {
            throw CtlFailure(CtlExit::failure, "protocol", failure->text);
        }
        if (!failure->connected && CtlClient::nobodyOwnsSocket(socketPath())) {
            return false;
        }
        const std::string nothing = "; " + label +
                                    " was not switched off and nothing was written: that daemon may still "
                                    "run its approved version";
        if (failure->connected) {
            std::vector<std::string> details = daemonNotAnswering();
            details.pop_back();  // the job files can be edited, but this edit is the daemon's
            throw CtlFailure(CtlExit::unreachable, "daemonNotAnswering",
                             "the daemon at " + socketPath() +
                                 " is running but does not answer: " + failure->text + nothing,
                             std::move(details));
        }
        throw CtlFailure(CtlExit::unreachable, "daemonUnreachable",
                         "cannot reach the daemon at " + socketPath() + " (" + failure->text +
                             "), and something still holds that socket" + nothing);
    }
    const auto& response = std::get<IPCResponse>(sent);
    if (response.error) {
        const IPCErrorCode code = response.error->code();
        if (code == IPCErrorCode::unknownLabel) {
            return false;
        }
        std::string message = response.error->message();
        if (code == IPCErrorCode::invalidState) {
            message += " (file: " + file + ")";
        }
        throw CtlFailure(CtlExit::code(code), std::string(rawValue(code)), message);
    }
    reportDaemonSwitchOff(label, file, response.result.value_or(JSONValue::null()));
    return true;
}

void CtlRunner::editSchedule(const std::string& label, const ScheduleEdit& edit, bool yes) const {
    const std::string file = jobFilePath(label);
    const bool off = std::holds_alternative<ScheduleOff>(edit);
    if (off && switchOffThroughDaemon(label, file)) {
        return;
    }

    std::optional<JobStore::ReadResult> read;
    try {
        read.emplace(jobStore().readWithIdentity(label));
    } catch (const JobStoreError& error) {
        if (off && error.kind() == JobStoreError::Kind::invalid) {
            // No daemon runs it, and the tool cannot switch off what is not
            // a job: say so, and what runs.
            std::vector<std::string> details = error.lines();
            details.push_back("Fix the file, or remove it with 'marnowctl remove " + label + "'.");
            throw CtlFailure(CtlExit::invalidDefinition, "invalidDefinition",
                             label +
                                 " was not switched off: its job file is not a valid job, and nothing was "
                                 "written. No daemon runs it, so no version of it runs now, and marnowd "
                                 "does not run an invalid file:",
                             std::move(details));
        }
        throw storeFailure(error);
    }
    JobDefinition job = std::move(read->job);
    const std::string was = CtlSchedule::describeTriggers(job.triggers);

    if (off && !job.enabled) {
        // Off in the file already, and no daemon runs another version.
        const auto ledger = jobStore().ledger().read();
        const bool approved =
            ledger.ifOk() != nullptr && ledger.ifOk()->approvesSha256(label, read->identity.sha256);
        reportJobFileChange("schedule", label, file, CtlReloadOutcome::notContacted, {},
                            {{"enabled", JSONValue(false)},
                             {"schedule", JSONValue(was)},
                             {"approval", JSONValue(approved ? "approved" : "waiting")}},
                            label + ": off already; nothing was written",
                            {{"schedule", was + " (kept; the job is off)"}});
        return;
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
    // Switched off with no daemon running it: no version of the job runs
    // until the owner approves the file.
    const std::string title =
        off && waits
            ? label + ": switched off in its job file; waiting for your approval (marnowctl approve " +
                  label + "); no version of it runs until then"
        : waits ? changedFileWaits(label, what)
                : label + ": " + what + " unchanged; it stays approved";
    JSONValue::Object extra{{"enabled", JSONValue(job.enabled)},
                            {"schedule", JSONValue(schedule)},
                            {"approval", JSONValue(waits ? "waiting" : "approved")}};
    if (waits) {
        extra.emplace("message", JSONValue(title));
    }
    reportJobFileChange("schedule", label, file, outcome, warnings, extra, title, rows);
}

}  // namespace marnow
