// CtlRunner: executes one parsed command for ctlMain. The ten verbs that are
// one daemon request each (list, status, kickstart, run-now, stop, enable,
// disable, reload, tail, notices) and health are carried out in
// CtlRunner.cpp: request, send, then the rendered text or, with --json, the
// result as one JSON line. Everything that fails is thrown as a CtlFailure;
// run prints nothing on failure.
//
// The job-file verbs work without the daemon, through the job store and the
// ledger file, and ask a running daemon to reload afterwards:
//   add, remove and the shared report/failure helpers   CtlJobFiles.cpp
//   import                                              CtlImport.cpp
//   edit-schedule                                       CtlEditSchedule.cpp
//   approve (list, all, one) and its token path         CtlApprove.cpp
//   review blocks, statements, digests (pure)           CtlReview.cpp
//   ledger rebuild, resign, key-fingerprint, rekey      CtlLedgerVerbs.cpp
//   mcp (the MCP server for coding agents)              CtlMCPVerb.cpp
//   helper status, helper register                      CtlHelper.cpp
// Nothing here ever approves a file without the owner's presence
// (env.ownerPresence) or, for one pinned file, a valid approval token; an
// environment without ownerPresence keeps every owner-only verb closed.
//
// migrate, rollback and migrate --reconcile-native (CtlMigrate.cpp) drive
// MigrationExecutor with SocketRunnerControl, refuse steps that change a
// native plist without the owner's fresh backup (exit 26) and print one
// MigrationLine per job. Without env.launchctl launchd counts as unreadable,
// so every step that must read it is refused (launchdUnobserved, exit 20).
//
// A runner is used on one thread; it keeps no state between commands. It
// blocks on the owner's answers (readLine, ownerPresence) with no time-out of
// its own.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "MarnowPlatform/migration/MigrationExecutor.hpp"
#include "MarnowPlatform/store/JobStore.hpp"
#include "cli/CtlClient.hpp"
#include "cli/CtlCommand.hpp"
#include "cli/CtlEnvironment.hpp"
#include "cli/CtlExit.hpp"
#include "cli/CtlFormat.hpp"
#include "core/json/JSONValue.hpp"
#include "core/ledger/HashLedger.hpp"
#include "core/migration/Migration.hpp"
#include "core/store/ApprovalReview.hpp"

namespace marnow {

// The result of one job in a migration verb.
struct MigrationLine {
    std::string label;
    std::string from;  // empty in a failure line of rollback --all
    std::string to;
    bool ok = false;
    std::vector<std::string> steps;
    std::vector<std::string> warnings;
    std::optional<bool> wasLoaded;
    std::optional<std::string> plist;
    std::optional<std::string> backup;
    std::optional<std::string> sha256;
    std::optional<Migration::ShadowReport> shadow;
    std::optional<std::pair<std::string, std::string>> error;  // code, message
    std::optional<std::string> note;                           // reconcile text only

    MigrationLine() = default;
    // The line of a finished step.
    explicit MigrationLine(const MigrationOutcome& outcome);
    // A failure line: no states, no steps, the error's code and message.
    static MigrationLine failure(std::string label, std::string code, std::string message);

    JSONValue jsonValue() const;
};

struct CtlRunner {
    CtlEnvironment env;
    bool json = false;
    std::string supportDir;
    // --verbose: a refusal of an owner-only step also says why the step is
    // the owner's and how it can be done.
    bool verbose = false;

    // The daemon's control socket: supportDir + "/run/control.sock".
    std::string socketPath() const;

    // Throws CtlFailure (or passes on an unexpected error of a verb).
    void run(const CtlCommand& command) const;

    // Asks the daemon to rescan its job files; one retry after 1.2 s when
    // the first answer is rateLimited. Prints nothing.
    CtlReloadOutcome requestReload() const;
    // The sentence of a reload outcome ("the daemon reloaded the job
    // files" ...); empty for notContacted.
    static std::string reloadSentence(CtlReloadOutcome outcome);

    // The daemon's health with the migration alerts added; prints it.
    void health(const CtlClock& clock) const;

    // Alerts that health adds from the migration ledger: an unreadable
    // ledger, an unreadable launchd, cutover or retired labels launchd does
    // not list as disabled.
    std::vector<std::string> migrationLedgerAlerts() const;

    // The request id of this process: "ctl-" and the process id.
    static std::string requestId();

    // ---- Job files: add, remove and what every job-file verb shares ----

    void add(const AddSpec& spec) const;
    void remove(const std::string& label, bool yes) const;
    // The job file `add` writes (logs under <home>/Library/Logs/<support
    // folder name> unless given; throttle 10 s, exit time-out 20 s).
    JobDefinition makeJob(const AddSpec& spec) const;
    // One report of a written, moved or approved file: one JSON line with
    // --json, else `text`, the daemon line and one line per warning.
    void reportJobFileChange(std::string_view action, const std::string& label, const std::string& file,
                             CtlReloadOutcome outcome, const std::vector<std::string>& warnings,
                             const JSONValue::Object& extra, const std::string& text) const;
    // The same for a block report: `title` and `rows`, with the daemon line
    // and the warnings as rows of the same block (aligned with the others).
    void reportJobFileChange(std::string_view action, const std::string& label, const std::string& file,
                             CtlReloadOutcome outcome, const std::vector<std::string>& warnings,
                             const JSONValue::Object& extra, const std::string& title,
                             CtlFormat::Pairs rows) const;
    // What add and import say of the new file: "waiting for your approval
    // (marnowctl approve <label>); it does not run until then", and for a
    // job written off, that it stays off after approval until turned on.
    static std::string newFileWaits(const std::string& label, bool enabled);
    // What a verb that changed a job file says: "<label>: <what> saved;
    // waiting for your approval (marnowctl approve <label>); the daemon keeps
    // the approved version until then".
    static std::string changedFileWaits(const std::string& label, std::string_view what);
    CtlFailure storeFailure(const JobStoreError& error) const;
    // The ledger before an approval: a missing one is empty, a corrupt one
    // throws (exit 73).
    HashLedger approvalLedger() const;
    static CtlFailure invalidForApproval(const OnDisk& file);
    // The question with " [y/N] " on err; yes only for "y" or "yes"
    // (trimmed, any case); end of input is no.
    bool confirm(const std::string& question) const;
    // Yes without asking when nothing was cut.
    bool confirmCutForDisplay(const std::vector<std::string>& cut) const;
    // The store every verb uses: configured, with env.beforeReplace before
    // renames and no hook before creation.
    JobStore jobStore() const;
    // supportDir + "/jobs/" + label + ".json"
    std::string jobFilePath(std::string_view label) const;
    std::string ledgerPath() const;

    // ---- import (CtlImport.cpp) ----

    // One launchd property list into a job file, written disabled and
    // unapproved; with dryRun nothing is written.
    void importPlist(const std::string& path, bool dryRun) const;

    // ---- edit-schedule ----

    void editSchedule(const std::string& label, const ScheduleEdit& edit, bool yes) const;
    // edit-schedule --off through the daemon, before the file is read: true
    // when the daemon switched the job off (reported); false when no daemon
    // runs it (nobody owns the control socket, or the daemon knows no such
    // job), so the file itself is switched off. A daemon that holds the
    // socket but does not answer fails the verb (exit 69), nothing written.
    bool switchOffThroughDaemon(const std::string& label, const std::string& file) const;
    // What edit-schedule --off reports when the daemon switched the job off
    // (its disable answer `result`, whose message is shown as it is).
    void reportDaemonSwitchOff(const std::string& label, const std::string& file,
                               const JSONValue& result) const;

    // ---- approve ----

    void approveList() const;
    void approveAll(const ApproveSpec& spec, const HashLedger& ledger) const;
    void approveOne(const ApproveSpec& spec, const HashLedger& ledger) const;
    // Nothing when a valid token for exactly this label and hash was found
    // and spent; otherwise why not. Never throws.
    std::optional<std::string> consumeApprovalToken(const std::string& label,
                                                    const std::string& sha256) const;
    // Records every file's hash for its label in one ledger update (exit 73
    // on failure).
    void recordApprovals(const std::vector<OnDisk>& files) const;
    static JSONValue summaryJSON(const OnDisk& file);
    static JSONValue envItemJSON(const EnvItem& item, const OnDisk& file);

    // ---- Review texts, statements and digests (pure) ----

    // The review block of one file and its one-line approval statement are
    // the core's, which the app's approval sheet shows too.
    using ReviewText = ApprovalReview::Text;
    using PromptLine = ApprovalReview::Statement;

    // The end of every refusal of an owner-only step the owner was not
    // asked for.
    static constexpr std::string_view kOwnerTail =
        "; nothing was approved. The owner approves at a terminal of their own with their own password; an "
        "agent's approval needs a token from the approval helper";
    // How an owner-only step can be done: kOwnerTail's last sentence.
    static constexpr std::string_view kOwnerHow =
        "The owner approves at a terminal of their own with their own password; an agent's approval needs a "
        "token from the approval helper";
    static_assert(kOwnerTail.ends_with(kOwnerHow));
    // The owner's answer for `reason`; without env.ownerPresence a no that
    // was never asked.
    PresenceAnswer askOwner(const std::string& reason) const;
    // The refusal (exit 25) of an owner-only step. When the owner at the
    // terminal answered and the answer says why not (a password not
    // accepted, the question cancelled or left unanswered), it says that
    // plainly: "the password of alice was not accepted; nothing was
    // approved"; with --verbose the details add `head` (what needed the
    // owner) and how the step can be done. Otherwise (no terminal, nobody
    // asked, the password could not be checked): the answer's reason with the
    // head in parentheses, or the head alone, then kOwnerTail.
    CtlFailure ownerRefusal(const std::string& head, const PresenceAnswer& answer) const;
    // After the owner confirmed an approval on a fresh account: creates the
    // runner ledger key when there is none and no pin names one, so that the
    // first approval can be signed. Throws (exit 73) when it cannot.
    void createLedgerKeyIfAbsent() const;

    static const std::string& promptPrefix();
    static ReviewText reviewText(const OnDisk& file);
    static PromptLine approvalPromptLine(const OnDisk& file);
    static std::string setDigest(const std::vector<OnDisk>& files);
    static std::string riskMarkers(const std::vector<OnDisk>& files);
    // The owner-presence reason of a set; a refused statement writes its
    // review to err and throws (exit 25).
    std::string approvalPromptSummary(const std::vector<OnDisk>& files, const std::string& head) const;
    static std::string approveAllPromptReason(std::size_t count, const std::string& digest);
    static std::string rebuildPromptReason(std::size_t count, const std::string& digest);
    static std::string resignPromptReason(std::size_t count, const std::string& digest);
    static std::vector<Unapprovable> listEntry(const Survey& survey);

    // ---- migrate, rollback (CtlMigrate.cpp) ----

    // The executor of a migration verb: env's launchctl and runner, the
    // settle time from settings.json (10 s when it cannot be read), the
    // verify time-out (120 s when none) and the extra accepted exit codes.
    MigrationExecutor migrationExecutor(std::optional<std::int64_t> verifyTimeout,
                                        const std::set<std::int32_t>& acceptExit) const;
    // Throws exit 26 "ownerBackupRequired" when a plist that a prepared step
    // changes has no fresh owner-change backup.
    void requireOwnerBackups(const std::vector<MigrationExecutor::Prepared>& prepared) const;
    void migrate(const std::string& label, OwnedLabelState to, std::optional<std::int64_t> verifyTimeout,
                 const std::set<std::int32_t>& acceptExit) const;
    void rollback(const std::optional<std::string>& label, bool all) const;
    void reconcileNative(bool dryRun) const;
    void printMigrationLines(std::string_view verb, const std::vector<MigrationLine>& lines,
                             std::optional<CtlReloadOutcome> reload) const;
    static std::string reconcileText(bool dryRun, const std::vector<MigrationLine>& lines);
    std::string migrationText(const std::vector<MigrationLine>& lines, std::optional<CtlReloadOutcome> reload,
                              const CtlClock& clock) const;

    // ---- mcp ----

    // Prints the tool catalogue (dumpTools), or serves MCP on standard input
    // and output until the input ends or its framing breaks.
    void mcp(bool readOnly, bool dumpTools) const;

    // ---- helper ----

    // The registration state and whether the helper answers on its socket
    // (a ping, then the list of root jobs), as the "privileged helper" block
    // or one JSON line. An unreachable or refusing helper is part of the
    // report, which is printed either way; its exit status then says what is
    // wrong (a reported CtlFailure): 69 the helper does not answer, 12 it
    // refused this marnowctl, 17 it answered with a problem of its own (its
    // allow-list or ledger cannot be read). With --json such a report has
    // "ok":false, "exitCode" and "error" {code, message} besides its fields.
    void helperStatus(const RootHelperRegistration& registration) const;
    // Registers the helper; opens the Login Items settings when the owner's
    // approval is needed. A failed registration throws helperRegisterFailed
    // (exit 1).
    void helperRegister(const RootHelperRegistration& registration) const;

    // ---- Ledger maintenance ----

    void ledgerRebuild(bool yes, const std::optional<std::string>& expect) const;
    void ledgerResign() const;
    void ledgerKeyFingerprint() const;
    void ledgerRekey() const;

    // The lines every "the daemon is unreachable" failure adds: how to start
    // it, as the README does. Only where nothing listens at the socket.
    static std::vector<std::string> startTheDaemon();
    // The lines of a failure where a daemon took the connection but did not
    // answer: it runs, and a second one would not help.
    static std::vector<std::string> daemonNotAnswering();

  private:
    // One request to the daemon; the result (JSON null when absent), or a
    // thrown CtlFailure for every transport failure and daemon error. A
    // label the daemon does not know whose job file waits for approval is
    // refused as unapproved (exit 25), saying so.
    JSONValue exchange(const IPCRequest& request) const;
    // The labels of the job files the daemon found waiting for approval
    // (its `absorbed` answer); none when it cannot say.
    std::set<std::string> waitingFiles() const;
    void print(const JSONValue& result, const std::string& text) const;
};

}  // namespace marnow
