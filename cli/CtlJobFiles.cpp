// add and remove, and what every job-file verb of the tool shares: the
// change report, the wording of job-store failures, the yes/no question, the
// ledger read before an approval.
//
// Order of effects in every verb: write (or move) the file through the job
// store, then ask the daemon to reload, then report. A failure before the
// write leaves nothing behind; a reload that fails is reported, never a
// failure of the verb.
#include <sys/stat.h>

#include "cli/CtlRunner.hpp"
#include "cli/CtlSchedule.hpp"
#include "core/Product.hpp"
#include "core/SupportLayout.hpp"
#include "core/scheduling/ScheduleSummary.hpp"
#include "core/text/SafeText.hpp"

namespace marnow {
namespace {

// Cuts spaces and tabs from both ends and lowers the ASCII letters, so " Yes\t" comes back as
// "yes". Callers compare the result with "y" and "yes"; other whitespace is kept, so an answer
// that carries it matches neither and counts as a no.
std::string trimmedLower(const std::string& answer) {
    const auto first = answer.find_first_not_of(" \t");
    // A blank or empty answer has no first character to keep. Returning here matters because
    // substr throws when its start is npos.
    if (first == std::string::npos) {
        return {};
    }
    const auto last = answer.find_last_not_of(" \t");
    std::string out = answer.substr(first, last - first + 1);
    for (char& c : out) {
        // The plain range test keeps the result independent of the process locale, and bytes
        // outside A to Z pass through unchanged.
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

}  // namespace

// Each sentence treats the change as already saved, because the verbs ask for a reload after their
// write. An empty result means there is nothing to say about the daemon; both report overloads
// leave the daemon row out in that case.
std::string CtlRunner::reloadSentence(CtlReloadOutcome outcome) {
    switch (outcome) {
        case CtlReloadOutcome::reloaded:
            return "the daemon reloaded the job files";
        case CtlReloadOutcome::daemonUnreachable:
            return "the daemon is not running; the change is saved and applies when it starts";
        case CtlReloadOutcome::rateLimited:
            return "the daemon's reload was rate limited; its file watcher picks the change up within a few "
                   "seconds";
        case CtlReloadOutcome::failed:
            return "the daemon could not reload; its file watcher should pick the change up";
        // There is no default label, so a compiler with switch warnings can point out a new
        // outcome that has no sentence yet.
        case CtlReloadOutcome::notContacted:
            break;
    }
    return {};
}

// Builds a new store on each call from supportDir and the environment's beforeReplace hook. A verb
// that needs several store steps, such as remove, keeps one in a local.
JobStore CtlRunner::jobStore() const {
    return JobStore::configured(supportDir, env.beforeReplace);
}

std::string CtlRunner::jobFilePath(std::string_view label) const {
    return SupportLayout(supportDir).jobFile(label);
}

std::string CtlRunner::ledgerPath() const {
    return SupportLayout(supportDir).ledgerFile();
}

// Turns the parsed options into a definition without touching the disk or checking anything. add
// passes the result to the store and reads validate() on it for the warnings.
JobDefinition CtlRunner::makeJob(const AddSpec& spec) const {
    std::vector<std::string> argv{spec.program};
    argv.insert(argv.end(), spec.args.begin(), spec.args.end());

    JobEnvironment environment;
    for (const auto& [name, value] : spec.env) {
        environment.values.insert_or_assign(name, EnvValue::literal(value));
    }
    // Keychain entries go in after the literal ones and replace them, so a name given both ways
    // ends up as the keychain reference. Swapping the two loops would let the literal value win.
    for (const auto& [name, account] : spec.envKeychain) {
        environment.values.insert_or_assign(name, EnvValue::keychain(account));
    }

    // Used where the spec names no log file of its own: a job labelled "backup" then logs to
    // backup.out.log and backup.err.log in this folder.
    const std::string logFolder = env.home + "/Library/Logs/" + std::string(Product::supportDirName) + "/";
    // Starts with no interval, no calendar entries and no keep-alive; the chain below then sets
    // one of interval, calendar, keepAlive or manual. The start flag and the watch paths are taken
    // over whatever the schedule is.
    Triggers triggers(spec.atStart, std::nullopt, {}, KeepAlive::never(), spec.watchPaths, false);
    if (const auto* every = std::get_if<ScheduleEvery>(&spec.schedule)) {
        triggers.interval = every->seconds;
    } else if (const auto* calendar = std::get_if<ScheduleCalendar>(&spec.schedule)) {
        triggers.calendar = calendar->entries;
    } else if (std::holds_alternative<ScheduleContinuous>(spec.schedule)) {
        triggers.keepAlive = KeepAlive::always();
    } else {
        // Reached by whatever alternative the three tests above do not name. The flag is set even
        // when the spec also asks for a start trigger or watch paths.
        triggers.manual = true;
    }

    // The limits and the policy do not come from the spec, so each job added this way begins with
    // the same ones. argv, environment and triggers are moved from and must not be read after
    // this.
    return JobDefinition(spec.label, std::move(argv), spec.enabled, spec.notes, spec.workingDirectory,
                         std::move(environment),
                         spec.stdoutPath.value_or(logFolder + spec.label + ".out.log"),
                         spec.stderrPath.value_or(logFolder + spec.label + ".err.log"), std::move(triggers),
                         Limits(10, 20, std::nullopt, false, std::nullopt, std::nullopt, std::nullopt),
                         Policy(), std::nullopt);
}

// A store error ends the verb at the write, before any reload is requested. The job is built once
// and the same object is written, validated for warnings and described in the report, so the
// report matches what was handed to the store.
void CtlRunner::add(const AddSpec& spec) const {
    const JobDefinition job = makeJob(spec);
    try {
        jobStore().writeNew(job);
    } catch (const JobStoreError& error) {
        throw storeFailure(error);
    }
    std::vector<std::string> warnings;
    // Picks out warnings and passes over issues of other severities. The issue's path goes in
    // front, so the reader can see which field is meant.
    for (const ValidationIssue& issue : job.validate()) {
        if (issue.severity == ValidationIssue::Severity::warning) {
            warnings.push_back(issue.path + ": " + issue.message);
        }
    }
    const CtlReloadOutcome outcome = requestReload();
    const std::string schedule = CtlSchedule::describeTriggers(job.triggers);
    const std::string file = jobFilePath(job.label);
    const std::string waiting = newFileWaits(job.label, job.enabled);
    // JSON readers get the fixed word "waiting" under approval and the full sentence under
    // message, while the text block shows the sentence in its approval row.
    reportJobFileChange("added", job.label, file, outcome, warnings,
                        {{"enabled", JSONValue(job.enabled)},
                         {"schedule", JSONValue(schedule)},
                         {"approval", JSONValue("waiting")},
                         {"message", JSONValue(waiting)}},
                        "added " + job.label,
                        {{"schedule", schedule},
                         {"enabled", job.enabled ? "yes" : "no"},
                         {"program", ScheduleSummary::program(job.argv)},
                         {"file", file},
                         {"approval", waiting}});
}

// Being enabled and being approved are separate: a job added switched off needs both commands,
// approve and then enable, before it can run. The text says so, since approval alone would seem to
// have no effect.
std::string CtlRunner::newFileWaits(const std::string& label, bool enabled) {
    if (!enabled) {
        return "waiting for your approval (marnowctl approve " + label +
               "); it is off, and stays off after approval until it is turned on (marnowctl enable " + label +
               ")";
    }
    return "waiting for your approval (marnowctl approve " + label + "); it does not run until then";
}

// For label "backup" and what "schedule" this starts "backup: schedule saved; waiting for your
// approval".
std::string CtlRunner::changedFileWaits(const std::string& label, std::string_view what) {
    return label + ": " + std::string(what) + " saved; waiting for your approval (marnowctl approve " +
           label + "); the daemon keeps the approved version until then";
}

// Looks for the job file first, so a mistyped label fails before any question is asked. The file
// is moved to the trash folder rather than deleted, which is what makes the restore row of the
// report possible.
void CtlRunner::remove(const std::string& label, bool yes) const {
    const JobStore store = jobStore();
    if (!store.exists(label)) {
        throw storeFailure(JobStoreError::notFound(label));
    }
    if (!yes) {
        // Without a terminal the verb stops instead of reading input, so a line piped in for
        // another purpose cannot be taken as consent.
        if (!env.isInteractive) {
            throw CtlFailure(CtlExit::usage, "usage",
                             "remove asks for confirmation and this is not a terminal; pass --yes");
        }
        // The question goes to env.err, which leaves env.out to the report, and it is escaped
        // because the label comes from the caller.
        env.err(SafeText::escape("Remove job " + label + "? Its file moves to " +
                                     SupportLayout(supportDir).trashFolder() + ". [y/N] ",
                                 false));
        // No reader and end of input both give no answer, and no answer counts as a no.
        const auto answer = env.readLine ? env.readLine() : std::nullopt;
        const std::string word = answer ? trimmedLower(*answer) : std::string();
        if (!answer || (word != "y" && word != "yes")) {
            throw CtlFailure(CtlExit::declined, "declined", "not removed");
        }
    }
    std::string trashed;
    try {
        // The file can disappear between the exists check and this call, so a store error is still
        // translated here. The returned path is the new location, which the report and the restore
        // command need.
        trashed = store.trash(label, env.clock().now);
    } catch (const JobStoreError& error) {
        throw storeFailure(error);
    }
    const CtlReloadOutcome outcome = requestReload();
    // The file reported is the one in the trash, not the old path. The extra object is empty, so
    // the restore command appears in the text form but not in JSON.
    reportJobFileChange("removed", label, trashed, outcome, {}, {}, "removed " + label,
                        {{"moved to", trashed},
                         {"restore", "mv '" + trashed + "' '" + jobFilePath(label) +
                                         "' (then: marnowctl approve " + label + ")"}});
}

// Takes text that is already laid out and adds the daemon and warning lines to it. With json set
// the text is ignored and one line of JSON is written instead.
void CtlRunner::reportJobFileChange(std::string_view action, const std::string& label,
                                    const std::string& file, CtlReloadOutcome outcome,
                                    const std::vector<std::string>& warnings, const JSONValue::Object& extra,
                                    const std::string& text) const {
    if (json) {
        JSONValue::Array warningValues;
        for (const auto& warning : warnings) {
            warningValues.emplace_back(warning);
        }
        // "ok" is true even when the reload failed, because the change itself is done; "reloaded"
        // and "daemon" carry the reload's result.
        JSONValue::Object object{{"ok", JSONValue(true)},
                                 {"action", JSONValue(action)},
                                 {"label", JSONValue(label)},
                                 {"file", JSONValue(file)},
                                 {"reloaded", JSONValue(outcome == CtlReloadOutcome::reloaded)},
                                 {"daemon", JSONValue(ctlReloadOutcomeWord(outcome))},
                                 {"warnings", JSONValue(std::move(warningValues))}};
        // Extra keys go in last and replace a common key of the same name.
        for (const auto& [key, value] : extra) {
            object.insert_or_assign(key, value);
        }
        env.out(encodeJSONLine(JSONValue(std::move(object))) + "\n");
        return;
    }
    std::string all = text;
    if (outcome != CtlReloadOutcome::notContacted) {
        all += "  daemon   " + reloadSentence(outcome) + "\n";
    }
    for (const auto& warning : warnings) {
        all += "  warning  " + SafeText::escape(warning, false) + "\n";
    }
    env.out(CtlFormat::safe(all, true));
}

// The form for verbs that pass a title and rows. JSON output is handed to the overload above, so
// the object is built in one place. rows is taken by value because the daemon and warning rows are
// appended to it.
void CtlRunner::reportJobFileChange(std::string_view action, const std::string& label,
                                    const std::string& file, CtlReloadOutcome outcome,
                                    const std::vector<std::string>& warnings, const JSONValue::Object& extra,
                                    const std::string& title, CtlFormat::Pairs rows) const {
    if (json) {
        reportJobFileChange(action, label, file, outcome, warnings, extra, std::string());
        return;
    }
    // The daemon and warning rows belong to the block: their values start
    // in its value column.
    if (outcome != CtlReloadOutcome::notContacted) {
        rows.emplace_back("daemon", reloadSentence(outcome));
    }
    for (const auto& warning : warnings) {
        rows.emplace_back("warning", warning);
    }
    env.out(CtlFormat::safe(CtlFormat::block(title, rows), true));
}

// Gives each kind of store error its exit code, its short word and a message. An invalid
// definition passes its lines on separately, so that several problems can be shown for one
// failure.
CtlFailure CtlRunner::storeFailure(const JobStoreError& error) const {
    switch (error.kind()) {
        case JobStoreError::Kind::notFound:
            return CtlFailure(
                CtlExit::code(IPCErrorCode::unknownLabel), "unknownLabel",
                "no job file for '" + error.text() + "' in " + SupportLayout(supportDir).jobsFolder());
        case JobStoreError::Kind::exists:
            return CtlFailure(CtlExit::exists, "exists",
                              "a job named '" + error.text() +
                                  "' already exists; use edit-schedule to change it or remove it first");
        case JobStoreError::Kind::invalid:
            return CtlFailure(CtlExit::invalidDefinition, "invalidDefinition",
                              "invalid job definition:", error.lines());
        case JobStoreError::Kind::io:
            return CtlFailure(CtlExit::cannotWrite, "io", error.text());
        case JobStoreError::Kind::conflict:
            return CtlFailure(CtlExit::conflict, "conflict", error.text() + "; run the command again");
        case JobStoreError::Kind::unapproved:
            return CtlFailure(CtlExit::unapproved, "unapproved", error.text());
    }
    // Reached if the kind matches none of the cases above, so the caller still gets a failure to
    // throw.
    return CtlFailure(CtlExit::failure, "internal", error.what());
}

// Returns a copy of the ledger, so changes made to it do not reach the disk. A corrupt ledger
// throws rather than counting as empty, which would make existing approvals look as if they had
// never been given.
HashLedger CtlRunner::approvalLedger() const {
    const HashLedger::LoadResult loaded = LedgerFile(supportDir).read();
    if (const HashLedger* ledger = loaded.ifOk()) {
        return *ledger;
    }
    if (const std::string* reason = loaded.ifCorrupt()) {
        throw CtlFailure(
            CtlExit::cannotWrite, "io",
            "the hash ledger is unusable (" + *reason +
                "); nothing was approved. Rebuild it with 'marnowctl ledger rebuild --yes' after "
                "checking the job files");
    }
    // A read that is neither ok nor corrupt counts as a ledger without entries.
    return HashLedger({}, {}, {});
}

// Joins the problems into one line: "a" and "b" become "a; b".
CtlFailure CtlRunner::invalidForApproval(const OnDisk& file) {
    std::string problems;
    for (std::size_t i = 0; i < file.problems.size(); ++i) {
        problems += (i == 0 ? "" : "; ") + file.problems[i];
    }
    return CtlFailure(CtlExit::invalidDefinition, "invalidDefinition",
                      file.label + " is not a valid job file and cannot be approved: " + problems);
}

// The default is no: an empty line, end of input or a missing reader all return false. It does not
// look at env.isInteractive, so a caller that must not prompt without a terminal has to test that
// first.
bool CtlRunner::confirm(const std::string& question) const {
    env.err(SafeText::escape(question + " [y/N] ", false));
    const auto answer = env.readLine ? env.readLine() : std::nullopt;
    if (!answer) {
        return false;
    }
    const std::string word = trimmedLower(*answer);
    return word == "y" || word == "yes";
}

// With nothing cut this returns true without asking, so callers can chain it after their main
// question. Otherwise it names the shortened parts and needs a yes of its own.
bool CtlRunner::confirmCutForDisplay(const std::vector<std::string>& cut) const {
    if (cut.empty()) {
        return true;
    }
    std::string parts;
    for (std::size_t i = 0; i < cut.size(); ++i) {
        parts += (i == 0 ? "" : ", ") + cut[i];
    }
    return confirm("Part of what you are approving was cut for display: " + parts +
                   ". Approve it without seeing all of it?");
}

}  // namespace marnow
