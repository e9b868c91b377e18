#include "cli/CtlHelp.hpp"

#include <map>
#include <vector>

#include "core/Product.hpp"

namespace marnow {
namespace {

const std::string kName(CtlHelp::name);
const std::string kSupportDir = "~/Library/Application Support/" + std::string(Product::supportDirName);

// One verb line: two blanks, the synopsis, the summary from column `column`
// (1-based) or after two blanks when the synopsis reaches it; continuation
// lines indented to the same column.
std::string verbLine(const std::string& synopsis, const std::vector<std::string>& summary = {},
                     std::size_t column = 37) {
    std::string line = "  " + synopsis;
    if (summary.empty()) {
        return line + "\n";
    }
    const std::size_t start = column - 1;
    line += line.size() + 2 <= start ? std::string(start - line.size(), ' ') : std::string("  ");
    line += summary.front() + "\n";
    for (std::size_t i = 1; i < summary.size(); ++i) {
        line += std::string(start, ' ') + summary[i] + "\n";
    }
    return line;
}

std::string composeExitCodes() {
    return "Exit codes:\n"
           "   0  ok\n"
           "   1  unexpected error, or a declined confirmation\n"
           "  10  badRequest        11  tooLarge          12  forbidden       13  rateLimited\n"
           "  14  busy              15  timeout           16  unknownLabel    17  invalidState\n"
           "  18  unsupported       19  nativeLoaded      20  launchdUnobserved   21  internal\n"
           "  22  a job with that label already exists\n"
           "  23  conflict: what the command acts on is not what it expects, so nothing was done: the job "
           "file changed while\n"
           "      you edited it (run it again); approve --sha256, approve --all --expect or ledger rebuild "
           "--expect no longer\n"
           "      match what you reviewed (look again); ledger resign after its one-time migration (the "
           "ledger "
           "is already signed\n"
           "      or was migrated once, or a ledger key or pin exists: approve job files instead); ledger "
           "key-fingerprint and\n"
           "      ledger rekey: the ledger key pin refuses the key, or the keychain item is not ours; "
           "migrate: "
           "the destination\n"
           "      job file already exists\n"
           "  24  a confirmation was answered no\n"
           "  25  the job file is not approved: a new or changed job file waits for your approval "
           "(marnowctl approve)\n"
           "  26  no valid owner-change backup of the plist this changes (nothing was changed; the message "
           "prints "
           "the command)\n"
           "  27  the first run after a cutover did not verify\n"
           "  28  the plist is not the bytes the migration ledger recorded (nothing was moved)\n"
           "  29  a migration step failed, or rollback --all could not undo every job\n"
           "  64  usage error\n"
           "  65  invalid job definition or plist (nothing was written)\n"
           "  66  input file not found\n"
           "  69  the daemon is unreachable (the message names the socket path); for helper status: the "
           "helper does not answer\n"
           "  73  the job file could not be written\n"
           "  74  input file cannot be read (permission, symlink loop, name too long)\n"
           "Codes 10-21 are the daemon's own error codes, one each.";
}

std::string composeGeneral() {
    std::string t;
    t += kName + " - command-line client of the " + std::string(Product::displayName) + " scheduler\n\n";
    t += "usage: " + kName + " [--json] [--support-dir DIR] <verb> [arguments]\n\n";

    t += "Inspect and control jobs (talks to the running daemon over its socket):\n";
    t += verbLine("list", {"all jobs: state, next run, last exit"});
    t += verbLine("status <label>", {"one job in detail"});
    t += verbLine("start | kickstart [-k] <label>", {"start a job now; -k first stops a running copy"});
    t += verbLine("run-now <label>", {"start now, refuse if it is already running"});
    t += verbLine("stop <label>", {"end the current run (see 'help stop')"});
    t += verbLine("enable [--force] <label>", {"turn a job on (see 'help enable')"});
    t += verbLine("disable <label>", {"turn a job off and stop its run"});
    t += verbLine("reload", {"re-read the job files"});
    t += verbLine("tail <label> [stdout|stderr] [-n N]",
                  {"last lines of a job's log (default 50, at most 500)"});
    t += verbLine("health", {"daemon status and alerts"});
    t += verbLine("notices", {"absorbed plists and plists not imported yet"});
    t += "\n";

    t += "Create and change jobs (edits the job files; works with the daemon down):\n";
    t += verbLine("add --label L --program P [--arg A]... <schedule> [options] [-- args...]");
    t += verbLine("remove [--yes] <label>", {"moves the job file to jobs/.trash"});
    t += verbLine("import [--dry-run] <plist>", {"import a launchd plist as a DISABLED job"});
    t += verbLine(
        "edit-schedule [--yes] <label> <one of --every D | --continuous | --calendar SPEC | --off | --on>");
    t += "\n";

    t += "Approve new and changed job files (the hash ledger; works with the daemon down):\n";
    t += verbLine("approve --list",
                  {"job files the ledger does not know: full hash, program, and a digest of the set"});
    t += verbLine("approve <label> --sha256 HASH",
                  {"approve that file; HASH pins the bytes you reviewed (needed without a terminal)"});
    t += verbLine(
        "approve --all --expect DIGEST",
        {"approve exactly the set --list showed (DIGEST pins it; a terminal shows and asks instead)"});
    t += "  (The review shows how the job runs, EVERY argument on its own line, quoted, the working "
         "directory, stdout and stderr,\n"
         "  EVERY environment value in full, quoted, with a DANGEROUS flag on names that change how a "
         "program loads or starts,\n"
         "  keychain items as references; a secret-looking literal is an error; anything cut for width is "
         "named and confirmed.)\n";
    t += verbLine("ledger resign",
                  {"once, by the owner (password): create the key, or sign a ledger written before signing"});
    t += verbLine("ledger key-fingerprint",
                  {"the sha256 of the runner ledger key (never the key); install-local.sh can pin it"});
    t += verbLine("ledger rekey",
                  {"the owner (password) replaces a lost or foreign key; prints its fingerprint",
                   "for install-local.sh --replace-pin, then 'ledger rebuild' re-approves"});
    t += verbLine("ledger rebuild [--yes --expect DIGEST]",
                  {"after a damaged ledger: approve every valid file as it is now (a terminal lists",
                   "and asks; without one it needs --yes AND the rebuildDigest from 'approve --list')"});
    t += "\n";

    t += "Move a job from its native launchd plist to the runner, one step at a time (shadow works with "
         "the daemon\n"
         "down, the cutover of a running job needs it):\n";
    constexpr std::size_t kMigrationColumn = 87;
    t += verbLine("migrate <label> --to shadow|cutover|retired [--verify-timeout S] [--accept-exit N]",
                  {"(see 'help migrate')"}, kMigrationColumn);
    t += verbLine("migrate --reconcile-native [--dry-run]", {"(see 'help migrate')"}, kMigrationColumn);
    t += verbLine("rollback <label> | --all", {"(see 'help rollback')"}, kMigrationColumn);
    t += "\n";

    t += "Root jobs (jobs with runAs root) run in a privileged helper that you register once (see 'help "
         "helper'):\n";
    t += verbLine("helper status", {"is it registered and answering, and which root jobs are approved"});
    t += verbLine("helper register", {"as root (sudo): register it as a system service (a systemd unit)"});
    t += "\n";

    t += "AI coding agent integration (stdio Model Context Protocol server; see 'help mcp'):\n";
    t += verbLine("mcp [--read-only]",
                  {"serve MCP tools over stdin/stdout (proposals stay unapproved until the owner approves)"});
    t += "\n";

    t += "Options for every verb:\n";
    t += verbLine("--json", {"print the exact result of the daemon's answer (one line); failures print",
                             R"({"ok":false,"error":{"code","message"},"exitCode":N})"});
    t += verbLine("--support-dir DIR", {"use another support directory (default: " + kSupportDir + ")"});
    t += verbLine("--verbose", {"refusals also say why a step is the owner's and how it can be done"});
    t += "\n";

    t += "Text shown as \\x1b or \\u{200b} (a backslash escape) is a display transform: names, logs and "
         "plists can "
         "hold\n"
         "control or invisible characters, which are shown escaped and never sent to the terminal. The files "
         "are "
         "unchanged.\n"
         "Real text passes as it is: a zero-width (non-)joiner between two letters of one Arabic-script or "
         "Indic "
         "block,\n"
         "a zero-width joiner between two emoji, and an emoji presentation selector after an emoji.\n";
    t += "\n";
    t += "Run '" + kName + " help <verb>' for one verb, '" + kName + " --version' for the version.\n\n";
    t += composeExitCodes();
    return t;
}

std::string usage(const std::string& synopsis) {
    return "usage: " + kName + synopsis + "\n\n";
}

std::map<std::string, std::string, std::less<>> composeEntries() {
    std::map<std::string, std::string, std::less<>> entries;
    entries["stop"] =
        usage(" stop <label>") +
        "Ends the CURRENT run of the job. It does not turn the job off: a scheduled job still runs at "
        "its next scheduled\n"
        "time. To keep a job off use 'disable <label>' or 'edit-schedule <label> --off'.";
    entries["enable"] =
        usage(" enable [--force] <label>") +
        "Turns the job on. A job imported from a native launchd plist is refused (nativeLoaded, exit 19) "
        "while that\n"
        "native copy is still loaded, because both would run; when launchd cannot be read the enable is "
        "refused too\n"
        "(launchdUnobserved, exit 20).\n"
        "\n"
        "--force overrides that gate AND ends an owner stop (a job you stopped with 'stop' runs again). The "
        "job then\n"
        "runs beside its native copy: use it only by decision; the runner remembers it for the next "
        "restart.\n"
        "\n"
        "A job file that waits for your approval is refused: approve it first ('marnowctl approve <label>'), "
        "or set\n"
        "the change aside and keep the approved version off with 'disable <label>'.";
    entries["add"] =
        usage(" add --label L --program P [--arg A]... <schedule> [options] [-- more args...]") +
        "schedule (exactly one):\n"
        "  --every D            interval; D is 90s, 15m, 2h, 1d, 1w (a bare number is seconds)\n"
        "  --continuous         keep it running (restarted when it exits)\n"
        "  --calendar SPEC      repeatable. SPEC: 'daily 03:30', 'mon 09:00' (mon..sun), 'weekdays 08:00',\n"
        "                       'weekends 10:00', 'hourly 15', 'monthly 1 04:00',\n"
        "                       or 'minute=5,hour=3,weekday=1,day=2,month=3'\n"
        "  --manual             only runs when started by hand\n"
        "options:\n"
        "  --at-start           also run once when the daemon loads the job\n"
        "  --watch-path P       run when P changes (repeatable)\n"
        "  --env NAME=VALUE     literal variable. The value is visible in ps and your shell history: never a "
        "secret,\n"
        "                       use --env-keychain for those\n"
        "  --env-keychain NAME=ACCOUNT  value read at start from the item ACCOUNT of your keychain file\n"
        "                       (store it with 'marnow-keychain add -a ACCOUNT')\n"
        "  --cwd DIR  --stdout FILE  --stderr FILE   (logs default to ~/Library/Logs/" +
        std::string(Product::supportDirName) +
        "/<label>.out.log)\n"
        "  --notes TEXT         one or two sentences: what it does and why this schedule\n"
        "  --disabled           create it off (default: on)\n"
        "The definition is validated before anything is written (exit 65 on an error). The new job waits for "
        "your\n"
        "approval ('marnowctl approve <label>'); it does not run until then.";
    entries["edit-schedule"] =
        usage(" edit-schedule [--yes] <label> (--every D | --continuous | --calendar SPEC | --off | --on)") +
        "  --every D            interval (the frequency slider, at least 10 s); clears calendar and "
        "continuous\n"
        "  --continuous         keep it running; clears interval and calendar\n"
        "  --calendar SPEC      fire at those times (see 'help add'); clears interval and continuous\n"
        "  --off                the job is off: uses the daemon's 'disable' (it also stops a running copy)\n"
        "  --on                 the job is on (file edit; a job from a native plist is gated like any file "
        "edit)\n"
        "A schedule edit never changes whether the job is on. A changed job file waits for your approval "
        "('marnowctl\n"
        "approve <label>'); the daemon keeps the approved version until then. --off through the daemon keeps "
        "it approved,\n"
        "and sets a waiting change aside into the trash as 'disable' does (see 'help disable'); without a "
        "running\n"
        "daemon the job file itself is switched off, and it waits for your approval.\n"
        "An edit that would discard a calendar schedule or keep-alive conditions asks first on a terminal; "
        "without a\n"
        "terminal it is refused unless --yes. A job file that changes while the command runs: nothing is "
        "written, "
        "exit 23, run it again.";
    entries["remove"] = usage(" remove [--yes] <label>") +
                        "Moves jobs/<label>.json to jobs/.trash/<label>.<time>.json; nothing is deleted. "
                        "Asks first unless --yes;\n"
                        "without a terminal it refuses unless --yes is given. It prints the exact mv line "
                        "that brings the job back:\n"
                        "  mv jobs/.trash/<label>.<time>.json jobs/<label>.json";
    entries["import"] =
        usage(" import [--dry-run] <plist>") +
        "The job is ALWAYS written disabled and the plist is not touched; the runner never calls launchctl "
        "here.\n"
        "A plist that stays under launchd (unsupported keys) is imported disabled with the reason; a vendor "
        "plist is "
        "refused (exit 65).\n"
        "Secrets found in the plist become keychain references: store each value under the printed account\n"
        "with 'marnow-keychain add -a ACCOUNT'.";
    entries["migrate"] =
        usage(
            " migrate <label> --to shadow|cutover|retired [--verify-timeout S] [--accept-exit N]...\n      "
            " " +
            kName + " migrate --reconcile-native [--dry-run]") +
        "One step of: imported -> shadow -> cutover -> retired.\n"
        "The native job and the runner's copy are never both on; a step that would do that is refused.\n"
        "\n"
        "shadow    a dry run: prints the next fire times and the program; nothing runs.\n"
        "cutover   boots out the launchd job, runs 'launchctl disable' on it, enables the runner's copy, "
        "runs it once\n"
        "          and checks exit code 0 and that its log grew; any failure rolls everything back (exit "
        "27). A job\n"
        "          that is not loaded is only relocated and the runner's copy stays off.\n"
        "          --accept-exit N (repeatable, 1-255) also accepts exit code N.\n"
        "retired   moves the plist to <support dir>/migrated-plists/<label>.plist (never deleted; its sha256 "
        "is in\n"
        "          migration-ledger.json).\n"
        "Every cutover disables the native label in launchd, a job that was off included.\n"
        "\n"
        "--reconcile-native  disables, in launchd and in the migration ledger, every cutover or retired job "
        "whose\n"
        "          record lacks the disable or whose launchd override is not \"disabled\"; it never touches "
        "another "
        "job\n"
        "          or the runner's own agent; exits 29 if any disable failed; needs no owner-change backup.\n"
        "--dry-run (with --reconcile-native only) prints the labels it would disable.\n"
        "\n"
        "Steps that change LaunchAgents need an owner-change backup of that exact plist first, made with "
        "the\n"
        "owner-change-backup.py command that the refusal prints (exit 26): a record under 30 minutes old "
        "that "
        "matches\n"
        "the plist's bytes.";
    entries["rollback"] =
        usage(" rollback <label> | --all") +
        "Turns the runner's copy off, moves the plist back byte for byte (refused, exit 28, if its sha256 is "
        "not the\n"
        "recorded one; never over a file that is already there), undoes 'launchctl disable', and bootstraps "
        "the "
        "native\n"
        "job only if it was loaded before.\n"
        "--all does that for every job past 'imported' and keeps going when one cannot be restored.";
    entries["helper"] =
        usage(" helper register | status") +
        "The privileged helper (marnow-helper, a system service run as root) runs the jobs marked runAs "
        "root. "
        "It runs\n"
        "only once it is registered, and nothing registers it automatically: 'sudo marnowctl helper "
        "register' "
        "writes\n"
        "the systemd unit com.tandry.quillon.helper.service and enables it (where systemd does not run, it "
        "records\n"
        "the registration in the helper's registry and starts nothing: start marnow-helper as root yourself, "
        "see the\n"
        "README).\n"
        "  status    the registration, whether the helper answers on its socket, and the approved root "
        "jobs; exit 0\n"
        "            when it answers and reports no problem, 69 when it does not answer, 12 when it refuses "
        "this\n"
        "            marnowctl, 17 when it answers with a problem (its allow-list or ledger cannot be "
        "read).\n"
        "  register  as root; idempotent; exit 0 with outcome registered, alreadyEnabled or requiresApproval "
        "(an\n"
        "            administrator disabled the unit: 'sudo systemctl enable --now "
        "com.tandry.quillon.helper.service').\n"
        "A root job runs only after the owner approves its exact program, arguments, directory, logs and "
        "environment "
        "in\n"
        "the app, with an administrator password for each approval and revocation, so this command has no "
        "approve "
        "verb.\n"
        "'run-now', 'kickstart' and 'stop' on an approved root job go to the helper. A root job's program "
        "and every\n"
        "directory above it must belong to root and be writable by root alone.";
    entries["list"] =
        usage(" list") +
        "One row per job: LABEL, STATE, PID, NEXT RUN, LAST EXIT and a NOTE (why it is held, "
        "invalid or waiting:\n"
        "the network at daemon start with the time left, a free slot under maxConcurrentRuns, "
        "the load gate, the\n"
        "throttle, or a changed job file that waits for approval; NEXT RUN of a throttled start "
        "is when it really\n"
        "starts), then how many jobs there are, how many are enabled and how many are running, "
        "and how many job\n"
        "files wait for approval. Asks the running daemon (exit 69 when it is not running); "
        "start it with 'marnowd'.";
    entries["status"] =
        usage(" status <label>") +
        "One job in detail: its state (a queued start says what it waits for: the network at "
        "daemon start with\n"
        "the time left, a free slot under maxConcurrentRuns or the load gate; a throttled start says when "
        "it\n"
        "really starts), whether it is enabled, its schedule, next run,\n"
        "last exit, program and log files, and the reason of the last skipped start. A job "
        "file that waits for\n"
        "approval says so (exit 25 when the daemon runs no version of it yet). Unknown label: "
        "exit 16.";
    entries["kickstart"] =
        usage(" kickstart [-k] <label>   (also: start)") +
        "Starts the job now, outside its schedule. A job that is already running is left "
        "running; -k stops it\n"
        "first (SIGTERM, then SIGKILL after its exit time-out) and starts it again. A start "
        "may wait in the queue\n"
        "(the network wait at daemon start, maxConcurrentRuns, the load limit): 'status "
        "<label>' says why.";
    entries["run-now"] = usage(" run-now <label>") +
                         "Starts the job now, like kickstart, but refuses a job that is already queued, "
                         "starting, running or\n"
                         "stopping (invalidState, exit 17).";
    entries["disable"] =
        usage(" disable <label>") +
        "Turns the job off: its job file is rewritten with enabled false (the ledger records "
        "the new bytes, so it\n"
        "stays approved) and its current run is stopped. 'enable <label>' turns it on again. No password "
        "is asked.\n"
        "While a changed job file waits for your approval (or the file is invalid), the approved version "
        "still runs;\n"
        "disable switches that version off: the waiting file is moved to the trash "
        "(jobs/.trash/<label>.<time>.json,\n"
        "the path is printed) and the approved version is written back, off. Nothing you did not review "
        "becomes\n"
        "approved. To take the change up again, copy it over jobs/<label>.json and approve it. A job file "
        "that was\n"
        "never approved does not run; disable switches it off in place, and it stays off after you approve "
        "it.\n"
        "disable needs the running daemon; without it, 'edit-schedule <label> --off' switches the job file "
        "itself off\n"
        "(the file then waits for your approval, and no version of the job runs until then).";
    entries["reload"] =
        usage(" reload") +
        "Has the daemon re-read settings.json and every job file (checked against the ledger). "
        "At most one reload\n"
        "a second (rateLimited, exit 13). The daemon also sees job-file changes by itself; "
        "approve, add, remove\n"
        "and edit-schedule ask for a reload on their own.";
    entries["health"] =
        usage(" health") +
        "The daemon's state: how long it has run, its jobs and runs, the ledger and the ledger "
        "key pin, and its\n"
        "alerts (the network wait at start, invalid or held job files, unsafe permissions).";
    entries["notices"] = usage(" notices   (also: absorbed)") +
                         "launchd property lists the runner absorbed, and those it found but did not import "
                         "yet. This build has no\n"
                         "launchd, so the list is usually empty.";
    entries["approve"] =
        usage(" approve --list | <label> [--sha256 HASH] | --all [--expect DIGEST]") +
        "Approves new and changed job files (from add, import and edit-schedule, by hand, by another program "
        "or by an\n"
        "agent); the daemon runs only files whose exact bytes the ledger approves. Works with the daemon "
        "down.\n"
        "  --list               every waiting file in full, its sha256, and the digest of the approvable "
        "set\n"
        "  <label>              on a terminal: shows the file, asks, then asks for your password\n"
        "  <label> --sha256 H   approves exactly the bytes you reviewed (needed without a terminal)\n"
        "  --all --expect D     approves exactly the set --list showed (exit 23 if it changed)\n"
        "Approving is the owner's: marnowctl asks for your own password on its controlling terminal, never "
        "on\n"
        "standard input (no terminal, a wrong password or no answer in 120 s: exit 25, nothing approved). "
        "An agent's\n"
        "approval needs a token from the approval helper. The first approval on a fresh account creates the "
        "runner\n"
        "ledger key ('ledger resign' does too).";
    entries["ledger"] =
        usage(" ledger resign | key-fingerprint | rekey | rebuild [--yes --expect DIGEST]") +
        "The ledger of approved job-file hashes is signed with the runner ledger key, kept in your keychain "
        "file\n"
        "(~/Library/Keychains/login.keychain-db) for the installed marnowctl and marnowd only.\n"
        "  resign           on a fresh account: creates the key (your password); on a ledger written before "
        "signing:\n"
        "                   signs its entries once\n"
        "  key-fingerprint  the key's sha256 (never the key); pin it, as an option, with\n"
        "                   scripts/install-local.sh --replace-pin $(marnowctl ledger key-fingerprint)\n"
        "  rekey            replaces a lost or foreign key (your password), prints the new fingerprint; "
        "then\n"
        "                   replace the pin if you have one, and run 'ledger rebuild'\n"
        "  rebuild          after a damaged ledger or a new key: approves every valid job file as it is now "
        "(a\n"
        "                   terminal lists and asks; without one it needs --yes AND the rebuildDigest from "
        "'approve --list')";
    entries["tail"] = usage(" tail <label> [stdout|stderr] [-n N]") +
                      "The last N lines (1 to 500, default 50) of the job's stdout or stderr log, as the "
                      "daemon reads it.\n"
                      "A log it cannot read says why and exits 74 (a root job's log is root's: read it with "
                      "sudo); a job\n"
                      "that keeps no such log, or a log not written yet, exits 66.";
    entries["mcp"] =
        usage(" mcp [--read-only] [--dump-tools]") +
        "Runs a stdio Model Context Protocol (JSON-RPC 2.0) server for AI coding agents and app marketplaces "
        "(Claude "
        "Code,\n"
        "Claude Desktop, Antigravity, OpenAI Codex, Cursor, Gemini CLI, VS Code, Zed, Raycast, Kimi, Grok "
        "Bot).\n"
        "Job creation, plist imports and schedule edits write disabled or unapproved job files, and no tool "
        "approves\n"
        "one: 'request_owner_approval' asks nobody here (a password typed where the agent runs could reach "
        "the "
        "agent)\n"
        "and refuses unless the approval helper gave a token. The owner approves with 'marnowctl approve "
        "<label>'\n"
        "at a terminal of their own.\n"
        "--read-only exposes only non-mutating inspection tools; --dump-tools prints the\n"
        "canonical JSON tool catalog and exits.";
    return entries;
}

const std::map<std::string, std::string, std::less<>>& entries() {
    static const auto table = composeEntries();
    return table;
}

}  // namespace

std::string CtlHelp::synopsis(std::string_view verb) {
    const auto entry = entries().find(verb);
    if (entry == entries().end()) {
        return std::string(verb);
    }
    const std::string& text = entry->second;
    const std::string prefix = "usage: " + kName + " ";
    std::string line = text.substr(prefix.size(), text.find('\n') - prefix.size());
    if (const auto also = line.find("   (also: "); also != std::string::npos) {
        line.erase(also);
    }
    return line;
}

std::string CtlHelp::version() {
    return kName + " " + MARNOW_PROJECT_VERSION;
}

const std::string& CtlHelp::exitCodes() {
    static const std::string text = composeExitCodes();
    return text;
}

const std::string& CtlHelp::general() {
    static const std::string text = composeGeneral();
    return text;
}

bool CtlHelp::hasEntry(std::string_view verb) {
    return entries().find(verb) != entries().end();
}

std::string CtlHelp::text(const std::optional<std::string>& topic) {
    if (topic) {
        if (const auto entry = entries().find(*topic); entry != entries().end()) {
            return entry->second + "\n\n" + std::string(kExitCodesPointer) + "\n";
        }
    }
    return general() + "\n";
}

}  // namespace marnow
