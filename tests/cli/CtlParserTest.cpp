/*
 * Checks how a list of command-line words becomes a typed CtlInvocation, or a CtlUsageError with
 * an exact text. Most tests are tables that pair words with an expected invocation or message:
 * inv() and addSpec() build the expected values, and refusal() turns a parse into the text of its
 * error. Messages are compared whole, so rewording one in the parser means changing its row here.
 * Some rows break more than one rule at once and so fix the order of the parser's checks. The last
 * tests cover version and verbose, equality of parsed commands and the verb table.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/CtlParser.hpp"

namespace marnow {
namespace {

using Args = std::vector<std::string>;

// Builds the expected result of a row from the command and two global options. The defaults
// describe a line that names neither option, so a row such as {"ls"} needs the command alone. The
// verbose flag is not set here; its own test reads it straight from the parser's result.
CtlInvocation inv(CtlCommand command, bool json = false,
                  std::optional<std::string> supportDir = std::nullopt) {
    // The values go in by position, so their order must follow CtlInvocation's.
    return CtlInvocation{std::move(command), json, std::move(supportDir)};
}

// Returns the message with which the parser turns the words down, so that a row can compare plain
// strings. Just CtlUsageError is caught: another exception would leave the helper, fail the test
// and keep the later rows from running.
std::string refusal(const Args& args) {
    try {
        // The result is dropped because what counts here is whether the call throws.
        CtlParser::parse(args);
    } catch (const CtlUsageError& error) {
        // what() points into the exception object, which ends with this handler, so the text is
        // copied into the returned string.
        return error.what();
    }
    // Reached when nothing was thrown. None of the expected messages reads like this, so a line
    // that is wrongly accepted shows up as a mismatch.
    return "<accepted>";
}

// Sets the label, the program and the schedule, the three things without which an add line is
// refused. The other fields keep AddSpec's own defaults, so a row also checks what the parser
// leaves alone.
AddSpec addSpec(std::string label, std::string program, ScheduleChoice schedule) {
    AddSpec spec;
    spec.label = std::move(label);
    spec.program = std::move(program);
    spec.schedule = std::move(schedule);
    return spec;
}

// Each row has to parse, and to a value equal to the expected one. The add specs built first
// belong to the add rows further down the table and have to change together with them.
TEST(CtlParserTest, AcceptedCommandLines) {
    AddSpec ordered = addSpec("a", "p", ScheduleManual{});
    // "one" comes from --arg, the other two from behind "--".
    ordered.args = {"one", "two", "three"};
    AddSpec dashArgs = addSpec("a", "/bin/df", ScheduleManual{});
    dashArgs.args = {"-h", "--json"};
    // The row's "90s" becomes 90, so the interval is held in seconds.
    AddSpec notes = addSpec("a", "p", ScheduleEvery{90});
    notes.notes = "--yes";
    // "daily 3:30" gives minute 30 first and hour 3 second, and leaves the three day fields open.
    // In the edit-schedule row "mon 09:00" puts 1 into the fourth field, which is therefore the
    // weekday, with Monday as 1.
    AddSpec full =
        addSpec("job.x", "/bin/p",
                ScheduleCalendar{{CalendarEntry(30, 3, std::nullopt, std::nullopt, std::nullopt)}});
    full.atStart = true;
    // Repeated --watch-path options add up to a list in the order given, unlike --cwd, where a
    // repeat replaces.
    full.watchPaths = {"/w1", "/w2"};
    // The row gives B=1, A= and B=2. The later B replaces the earlier one, and A stays with an
    // empty value. An empty value is fine for --env, whereas --env-keychain A= is refused in the
    // next table.
    full.env = {{"A", ""}, {"B", "2"}};
    // The text after "=" is the name of a keychain account, not the secret.
    full.envKeychain = {{"TOKEN", "acct"}};
    // The row gives /c1 and then /c2, and the last one wins.
    full.workingDirectory = "/c2";
    full.stdoutPath = "/o";
    full.stderrPath = "/e";
    full.enabled = false;

    // Repeated options follow different rules. In the migrate row --to shadow and then --to
    // cutover leave cutover, while --accept-exit 1 and +1 both read as 1 and collapse into the
    // single entry {1}; the plus sign is accepted in +5 as well. Two --calendar texts make two
    // entries of one schedule. Options may stand before or after the label, as in "enable --force
    // x" and "tail x -n 500". A tail without further words means stdout and 50 lines.
    const std::vector<std::pair<Args, CtlInvocation>> cases = {
        // global options wherever they stand before "--"
        {{"list", "--json"}, inv(cmd::List{}, true)},
        {{"--json", "list"}, inv(cmd::List{}, true)},
        {{"--support-dir", "/a", "--support-dir=/b", "list"}, inv(cmd::List{}, false, "/b")},
        {{"tail", "x", "--json", "-n", "7", "--support-dir=/s"},
         inv(cmd::Tail{"x", IPCLogStream::stdOut, 7}, true, "/s")},
        // aliases
        {{"ls"}, inv(cmd::List{})},
        {{"absorbed"}, inv(cmd::Notices{})},
        {{"runnow", "x"}, inv(cmd::RunNow{"x"})},
        {{"rm", "x"}, inv(cmd::Remove{"x", false})},
        {{"rm", "-y", "x"}, inv(cmd::Remove{"x", true})},
        {{"start", "-k", "x"}, inv(cmd::Kickstart{"x", true})},
        {{"kickstart", "x"}, inv(cmd::Kickstart{"x", false})},
        {{"enable", "--force", "x"}, inv(cmd::Enable{"x", true})},
        {{"disable", "x"}, inv(cmd::Disable{"x"})},
        {{"stop", "x"}, inv(cmd::Stop{"x"})},
        {{"reload"}, inv(cmd::Reload{})},
        {{"health"}, inv(cmd::Health{})},
        // option values
        {{"tail", "x"}, inv(cmd::Tail{"x", IPCLogStream::stdOut, 50})},
        {{"tail", "x", "stderr", "--lines=7"}, inv(cmd::Tail{"x", IPCLogStream::stdErr, 7})},
        {{"tail", "x", "-n", "500"}, inv(cmd::Tail{"x", IPCLogStream::stdOut, 500})},
        {{"import", "--dry-run", "/p.plist"}, inv(cmd::ImportPlist{"/p.plist", true})},
        {{"helper", "register"}, inv(cmd::Helper{HelperAction::registerHelper})},
        {{"mcp", "--read-only", "--dump-tools"}, inv(cmd::Mcp{true, true})},
        {{"rollback", "--all"}, inv(cmd::Rollback{std::nullopt, true})},
        {{"rollback", "x"}, inv(cmd::Rollback{"x", false})},
        {{"ledger", "resign", "--yes"}, inv(cmd::LedgerResign{})},
        {{"ledger", "key-fingerprint"}, inv(cmd::LedgerKeyFingerprint{})},
        {{"ledger", "rekey"}, inv(cmd::LedgerRekey{})},
        {{"ledger", "rebuild", "-y", "--expect", std::string(64, 'a')},
         inv(cmd::LedgerRebuild{true, std::string(64, 'a')})},
        {{"approve", "--list"},
         inv(cmd::Approve{ApproveSpec{std::nullopt, std::nullopt, false, true, std::nullopt}})},
        {{"approve", "x", "--sha256", std::string(64, 'f')},
         inv(cmd::Approve{ApproveSpec{"x", std::string(64, 'f'), false, false, std::nullopt}})},
        {{"approve", "--all", "--expect", std::string(64, '0')},
         inv(cmd::Approve{ApproveSpec{std::nullopt, std::nullopt, true, false, std::string(64, '0')}})},
        {{"migrate", "--reconcile-native", "--dry-run"}, inv(cmd::ReconcileNative{true})},
        {{"migrate", "x", "--to", "shadow", "--to", "cutover", "--accept-exit", "1", "--accept-exit", "+1",
          "--verify-timeout", "+5"},
         inv(cmd::Migrate{"x", OwnedLabelState::cutover, 5, {1}})},
        {{"edit-schedule", "x", "--calendar", "daily 03:00", "--calendar", "mon 09:00", "-y"},
         inv(cmd::EditSchedule{
             "x",
             ScheduleCalendar{{CalendarEntry(0, 3, std::nullopt, std::nullopt, std::nullopt),
                               CalendarEntry(0, 9, std::nullopt, 1, std::nullopt)}},
             true})},
        {{"edit-schedule", "x", "--off"}, inv(cmd::EditSchedule{"x", ScheduleOff{}, false})},
        // add: --arg then the free arguments after "--"; "--json" and "-h" behind "--" are the program's
        {{"add", "--label", "a", "--program", "p", "--manual", "--arg", "one", "--", "two", "three"},
         inv(cmd::Add{ordered})},
        {{"add", "--label", "a", "--program", "/bin/df", "--manual", "--", "-h", "--json"},
         inv(cmd::Add{dashArgs})},
        // a value option takes the next word whatever it looks like, -h included
        {{"add", "--label", "a", "--program", "p", "--every", "90s", "--notes", "--yes"},
         inv(cmd::Add{notes})},
        {{"add",        "--label=job.x", "--program", "/bin/p",       "--calendar", "daily 3:30",
          "--at-start", "--watch-path",  "/w1",       "--watch-path", "/w2",        "--env",
          "B=1",        "--env",         "A=",        "--env",        "B=2",        "--env-keychain",
          "TOKEN=acct", "--cwd",         "/c1",       "--cwd",        "/c2",        "--stdout",
          "/o",         "--stderr",      "/e",        "--disabled"},
         inv(cmd::Add{full})},
        // help
        {{"help"}, inv(cmd::Help{})},
        {{"--help"}, inv(cmd::Help{})},
        {{"-h"}, inv(cmd::Help{})},
        {{"help", "add", "extra"}, inv(cmd::Help{"add"})},
        {{"help", "rm"}, inv(cmd::Help{"remove"})},
        {{"--json", "help"}, inv(cmd::Help{}, true)},
        {{"start", "web", "--help"}, inv(cmd::Help{"kickstart"})},
        {{"rm", "--help"}, inv(cmd::Help{"remove"})},
        {{"list", "--help", "extra"}, inv(cmd::Help{"list"})},
        {{"tail", "x", "-n5", "-h"}, inv(cmd::Help{"tail"})},
    };
    for (const auto& [args, expected] : cases) {
        // The joined words name the row in a failure message, since the loop gives no other hint
        // which row it was.
        std::string line;
        for (const auto& a : args)
            line += a + " ";
        // A refusal is caught row by row, so it counts as a failure of that row and the loop goes
        // on. Uncaught, it would end the test and hide the rows behind it.
        try {
            EXPECT_EQ(CtlParser::parse(args), expected) << line;
        } catch (const CtlUsageError& error) {
            ADD_FAILURE() << line << " refused: " << error.what();
        }
    }
}

// Separates a help word that asks for help from one that is plain text. In the table above "tail x
// -n5 -h" gives help for tail although -n5 is an unknown option, so a help word in option position
// wins over that error. The rows here are the cases where it does not win.
TEST(CtlParserTest, HelpWordsStandOnlyWhereAnOptionMay) {
    // behind "--" and as an option's value "-h" is text, so the verb's own rules apply
    EXPECT_EQ(refusal({"add", "--notes", "-h"}), "add needs --label");
    // Behind "--" the word is a free argument, and status takes none, so the answer is a refusal
    // and not help.
    EXPECT_EQ(refusal({"status", "--", "--help"}), "status takes no arguments after --");
    // -n takes the next word as its value before that word could count as help. "-h" is not an
    // integer, hence the range message.
    EXPECT_EQ(refusal({"tail", "x", "-n", "-h"}), "-n must be an integer from 1 to 500");
    // The verb is looked up first, and without a known verb there is nothing to give help on.
    EXPECT_EQ(refusal({"bogus", "--help"}), "unknown verb 'bogus'");
    // No verb is near "bogus", so the message points to the verb list where it would otherwise
    // make a suggestion.
    EXPECT_EQ(refusal({"help", "bogus"}),
              "no help for 'bogus': it is not a verb (the verbs are in 'marnowctl help')");
}

// Where a line breaks several rules, the expected message shows which check comes first. "approve
// --all --sha256 abc" is told about the form of the digest; with a well-formed digest the same
// line is told that --sha256 goes with a label. A bare add asks for the label, then for the
// program, then for a schedule. Reordering checks in the parser changes these answers.
TEST(CtlParserTest, RefusedCommandLines) {
    // Fifty letters, ten more than the message quotes, so the row checks the cut at 40.
    const std::string longVerb(50, 'v');
    // A well-formed digest, so the rows that use it fail on the combination of options and not on
    // the form.
    const std::string hex64(64, 'a');
    // Echoed input is cut: the long option keeps 40 characters, "--" and 38 letters, without its
    // "=1", and the bad label keeps 60 of its 71. Numbers are tried just outside their ranges: 0
    // and 501 for -n, 0 and 3601 for --verify-timeout, 256 for --accept-exit. Words are matched by
    // exact case, so STDERR and Shadow are refused. In the last row both B and A clash, B comes
    // first on the line, and A is the one named.
    const std::vector<std::pair<Args, std::string>> cases = {
        {{}, "no verb given"},
        {{"--json", "--support-dir", "/x"}, "no verb given"},
        {{"list", "--support-dir"}, "--support-dir needs a directory"},
        {{"--support-dir=relative", "list"}, "--support-dir must be an absolute path"},
        {{"--support-dir=", "list"}, "--support-dir must be an absolute path"},
        {{"status", "--support-dir", "--weird", "x"}, "--support-dir must be an absolute path"},
        {{"HELP"}, "unknown verb 'HELP' (did you mean 'help'?)"},
        {{"--", "list"}, "unknown verb '--'"},
        {{"--json=1", "list"}, "unknown verb '--json=1'"},
        {{longVerb}, "unknown verb '" + std::string(40, 'v') + "'"},
        {{"status"}, "status needs a label: marnowctl status <label>"},
        {{"tail", "a", "b", "c"},
         "tail takes at most 2 arguments, got 3: marnowctl tail <label> [stdout|stderr] [-n N]"},
        {{"list", "x"}, "list takes no arguments, got 1: marnowctl list"},
        {{"list", "--", "x"}, "list takes no arguments after --"},
        {{"enable", "--force=1", "x"}, "--force takes no value"},
        {{"tail", "x", "-n"}, "--lines needs a value"},
        {{"tail", "x", "-n5"}, "tail: unknown option -n5"},
        {{"tail", "x", "-n=5"}, "tail: unknown option -n=5"},
        {{"status", "--" + std::string(50, 'o') + "=1", "x"},
         "status: unknown option --" + std::string(38, 'o')},
        {{"tail", "x", "-n", "-5"}, "-n must be an integer from 1 to 500"},
        {{"tail", "x", "-n", "0"}, "-n must be an integer from 1 to 500"},
        {{"tail", "x", "--lines", "501"}, "-n must be an integer from 1 to 500"},
        {{"tail", "x", "STDERR"}, "tail stream must be stdout or stderr"},
        {{"status", "-5"},
         "'-5' is not a valid job label (letters, digits, '.', '_', '-'; not starting with '.' or '-')"},
        {{"status", ".x"},
         "'.x' is not a valid job label (letters, digits, '.', '_', '-'; not starting with '.' or '-')"},
        {{"status", std::string(70, 'x') + "/"},
         "'" + std::string(60, 'x') +
             "' is not a valid job label (letters, digits, '.', '_', '-'; not starting with '.' or '-')"},
        {{"import", ""}, "import needs a plist path"},
        {{"helper", "start"}, "helper takes one subcommand: register or status"},
        {{"rollback"}, "rollback needs exactly one of a <label> or --all"},
        {{"rollback", "x", "--all"}, "rollback needs exactly one of a <label> or --all"},
        {{"ledger", "fix"}, "ledger takes one subcommand: rebuild, resign, key-fingerprint or rekey"},
        {{"ledger", "rebuild", "--expect", std::string(64, 'A')},
         "--expect must be 64 lowercase hex characters (the rebuildDigest of 'approve --list')"},
        {{"approve"}, "approve needs exactly one of a <label>, --all or --list"},
        {{"approve", "--all", "--list"}, "approve needs exactly one of a <label>, --all or --list"},
        {{"approve", "--all", "--sha256", "abc"},
         "--sha256 must be 64 lowercase hex characters (as shown by 'approve --list')"},
        {{"approve", "--all", "--sha256", hex64}, "--sha256 goes with one <label>"},
        {{"approve", "x", "--expect", "abc"},
         "--expect must be 64 lowercase hex characters (as shown by 'approve --list')"},
        {{"approve", "x", "--expect", hex64}, "--expect goes with --all"},
        {{"migrate", "--reconcile-native", "x"},
         "--reconcile-native takes no <label>, --to, --verify-timeout or --accept-exit; it covers every "
         "cutover or retired job"},
        {{"migrate", "--reconcile-native", "--to", "shadow"},
         "--reconcile-native takes no <label>, --to, --verify-timeout or --accept-exit; it covers every "
         "cutover or retired job"},
        {{"migrate", "--dry-run"},
         "--dry-run belongs to 'migrate --reconcile-native'; use --to shadow for a dry run of one job"},
        {{"migrate"}, "migrate needs a <label> (or --reconcile-native)"},
        {{"migrate", "x"}, "migrate needs --to shadow|cutover|retired"},
        {{"migrate", "x", "--to", "imported"},
         "--to must be shadow, cutover or retired (going back is 'rollback')"},
        {{"migrate", "x", "--to", "Shadow"},
         "--to must be shadow, cutover or retired (going back is 'rollback')"},
        {{"migrate", "x", "--to", "shadow", "--verify-timeout", "0"},
         "--verify-timeout must be 1 to 3600 seconds"},
        {{"migrate", "x", "--to", "shadow", "--verify-timeout", "3601"},
         "--verify-timeout must be 1 to 3600 seconds"},
        {{"migrate", "x", "--to", "shadow", "--accept-exit", "1"},
         "--accept-exit applies to --to cutover only"},
        {{"migrate", "x", "--to", "cutover", "--accept-exit", "256"},
         "--accept-exit must be an exit code from 1 to 255"},
        {{"edit-schedule", "x"},
         "edit-schedule needs exactly one of --every <dur>, --continuous, --calendar <spec>, --off, --on"},
        {{"edit-schedule", "x", "--off", "--on"},
         "edit-schedule needs exactly one of --every <dur>, --continuous, --calendar <spec>, --off, --on"},
        {{"edit-schedule", "x", "--every", "1h", "--every", "2h"}, "--every can be given once"},
        {{"edit-schedule", "x", "--every", "5s"},
         "--every 5s is shorter than 10 s; use --continuous for a job that should always run"},
        {{"add"}, "add needs --label"},
        {{"add", "--label", "-bad"}, "'-bad' is not a valid job label"},
        {{"add", "--label", "a"}, "add needs --program"},
        {{"add", "--label", "a", "--program", "p"},
         "add needs exactly one of --every <dur>, --continuous, --calendar <spec>, --manual"},
        {{"add", "--label", "a", "--program", "p", "--manual", "--continuous"},
         "add needs exactly one of --every <dur>, --continuous, --calendar <spec>, --manual"},
        // schedule texts are read before the exactly-one rule
        {{"add", "--label", "a", "--program", "p", "--every", "5s", "--continuous"},
         "--every 5s is shorter than 10 s; use --continuous for a job that should always run"},
        {{"add", "--label", "a", "--program", "p", "--manual", "--env", "NOEQUALS"},
         "--env needs NAME=VALUE"},
        {{"add", "--label", "a", "--program", "p", "--manual", "--env", "=x"}, "--env needs NAME=VALUE"},
        {{"add", "--label", "a", "--program", "p", "--manual", "--env-keychain", "=x"},
         "--env-keychain needs NAME=VALUE"},
        {{"add", "--label", "a", "--program", "p", "--manual", "--env-keychain", "A="},
         "--env-keychain A= needs a keychain account name"},
        {{"add", "--label", "a", "--program", "p", "--manual", "--env", "A=1", "--env-keychain", "A=acct"},
         "A is set by both --env and --env-keychain"},
        {{"add", "--label", "a", "--program", "p", "--manual", "--env", "B=1", "--env", "A=1",
          "--env-keychain", "B=k", "--env-keychain", "A=k"},
         "A is set by both --env and --env-keychain"},
    };
    for (const auto& [args, message] : cases) {
        // The first row has no words at all, so the label is joined from whatever is there and
        // does not rely on args[0].
        std::string line;
        for (const auto& a : args)
            line += a + " ";
        EXPECT_EQ(refusal(args), message) << line;
    }
}

// Every verb that takes one label says so in one form when it is missing,
// with the verb's synopsis, and so do the verbs that need another word.
TEST(CtlParserTest, AMissingLabelIsNamedWithTheVerbsSynopsis) {
    // An alias is resolved before the message is built, so start is answered as kickstart and rm
    // as remove. Options and their values do not count as arguments: in "tail -n 5" the 5 belongs
    // to -n and the label is still missing. The last two rows are the opposite case, where surplus
    // words are counted. The synopses are spelled out in full, so a changed usage text needs its
    // row changed too.
    const std::vector<std::pair<Args, std::string>> cases = {
        {{"status"}, "status needs a label: marnowctl status <label>"},
        {{"kickstart", "-k"}, "kickstart needs a label: marnowctl kickstart [-k] <label>"},
        {{"start"}, "kickstart needs a label: marnowctl kickstart [-k] <label>"},
        {{"run-now"}, "run-now needs a label: marnowctl run-now <label>"},
        {{"stop"}, "stop needs a label: marnowctl stop <label>"},
        {{"enable", "--force"}, "enable needs a label: marnowctl enable [--force] <label>"},
        {{"disable"}, "disable needs a label: marnowctl disable <label>"},
        {{"tail", "-n", "5"}, "tail needs a label: marnowctl tail <label> [stdout|stderr] [-n N]"},
        {{"rm", "--yes"}, "remove needs a label: marnowctl remove [--yes] <label>"},
        {{"edit-schedule", "--every", "1h"},
         "edit-schedule needs a label: marnowctl edit-schedule [--yes] <label> (--every D | --continuous | "
         "--calendar SPEC | --off | --on)"},
        {{"import"}, "import needs a plist path: marnowctl import [--dry-run] <plist>"},
        {{"helper"}, "helper needs a subcommand: marnowctl helper register | status"},
        {{"ledger"},
         "ledger needs a subcommand: marnowctl ledger resign | key-fingerprint | rekey | rebuild [--yes "
         "--expect "
         "DIGEST]"},
        {{"status", "a", "b"}, "status takes one argument, got 2: marnowctl status <label>"},
        {{"reload", "now"}, "reload takes no arguments, got 1: marnowctl reload"},
    };
    for (const auto& [args, message] : cases) {
        // Naming a row by args[0] needs at least one word in it; a row with an empty list must not
        // be added to this table.
        EXPECT_EQ(refusal(args), message) << args[0];
    }
}

// A mistyped verb is answered with the nearest one, when one is near.
TEST(CtlParserTest, AnUnknownVerbSuggestsTheNearestOne) {
    // The near misses are swapped letters (lsit), a dropped letter (ad, edit-shedule) and a wrong
    // capital (Approve), which is refused and not quietly accepted. Words behind the verb do not
    // change the answer. "hlep" leads to help, which is not in verbTable(), so the candidates
    // reach beyond that table.
    const std::vector<std::pair<Args, std::string>> cases = {
        {{"lsit"}, "unknown verb 'lsit' (did you mean 'list'?)"},
        {{"stauts", "x"}, "unknown verb 'stauts' (did you mean 'status'?)"},
        {{"enabel", "x"}, "unknown verb 'enabel' (did you mean 'enable'?)"},
        {{"edit-shedule", "x"}, "unknown verb 'edit-shedule' (did you mean 'edit-schedule'?)"},
        {{"Approve"}, "unknown verb 'Approve' (did you mean 'approve'?)"},
        {{"hlep"}, "unknown verb 'hlep' (did you mean 'help'?)"},
        {{"ad"}, "unknown verb 'ad' (did you mean 'add'?)"},
        {{"lst", "x"}, "unknown verb 'lst' (did you mean 'list'?)"},
        // nothing near enough
        {{"xx"}, "unknown verb 'xx'"},
        {{"bogus"}, "unknown verb 'bogus'"},
    };
    for (const auto& [args, message] : cases) {
        EXPECT_EQ(refusal(args), message) << args[0];
    }
    // The topic of help gets a suggestion as well. It takes the place of the pointer to 'marnowctl
    // help' that "help bogus" receives.
    EXPECT_EQ(refusal({"help", "lsit"}), "no help for 'lsit': it is not a verb (did you mean 'list'?)");
}

// --version is a command of its own and has to stand alone, while --verbose is a flag kept beside
// whatever command was parsed.
TEST(CtlParserTest, VersionAndVerboseStandBeforeTheVerb) {
    // Wrapped in CtlCommand so that both sides of the comparison have the same type.
    EXPECT_EQ(CtlParser::parse({"--version"}).command, CtlCommand(cmd::Version{}));
    EXPECT_EQ(refusal({"--version", "x"}), "--version takes no arguments");
    // --version is not a global option: after a verb it is that verb's unknown option
    EXPECT_EQ(refusal({"list", "--version"}), "list: unknown option --version");
    // The flag stands after the verb and its label here and is still picked up. It lands in the
    // invocation, not in the Approve command.
    const CtlInvocation verbose = CtlParser::parse({"approve", "x", "--verbose"});
    EXPECT_TRUE(verbose.verbose);
    EXPECT_FALSE(CtlParser::parse({"approve", "x"}).verbose);
    // behind "--" it is the job's argument
    EXPECT_FALSE(
        CtlParser::parse({"add", "--label", "a", "--program", "p", "--manual", "--", "--verbose"}).verbose);
}

// The tables above are as strict as this equality: if it ignored a field, a row with a wrong value
// there would still pass.
TEST(CtlParserTest, EqualityFollowsMeaning) {
    const auto a = CtlParser::parse(
        {"add", "--label", "a", "--program", "p", "--manual", "--env", "A=1", "--env", "B=2"});
    const auto b = CtlParser::parse(
        {"add", "--label", "a", "--program", "p", "--manual", "--env", "B=2", "--env", "A=1"});
    // The order of different variable names has no effect. For one name given twice it does,
    // because the last value wins.
    EXPECT_EQ(a, b);
    const auto c =
        CtlParser::parse({"add", "--label", "a", "--program", "p", "--manual", "--arg", "1", "--arg", "2"});
    const auto d =
        CtlParser::parse({"add", "--label", "a", "--program", "p", "--manual", "--arg", "2", "--arg", "1"});
    // Arguments are positional for the program that receives them, so their order counts.
    EXPECT_NE(c, d);
    // The same two entries in swapped order are different edits: calendar entries are compared in
    // sequence, not as a set.
    EXPECT_NE(
        ScheduleEdit(ScheduleCalendar{{CalendarEntry(1, 2, {}, {}, {}), CalendarEntry(3, 4, {}, {}, {})}}),
        ScheduleEdit(ScheduleCalendar{{CalendarEntry(3, 4, {}, {}, {}), CalendarEntry(1, 2, {}, {}, {})}}));
    // Without this difference the help rows could not tell general help from help on one verb.
    EXPECT_NE(CtlCommand(cmd::Help{}), CtlCommand(cmd::Help{"list"}));
}

// The table is keyed by a verb's main name. Adding or removing a verb changes the count below.
TEST(CtlParserTest, VerbTableHasTheTwentyOneVerbs) {
    EXPECT_EQ(CtlParser::verbTable().size(), 21u);
    // start and absorbed are aliases, of kickstart and notices, and help is handled outside the
    // table. Code that walks the table therefore does not meet one verb under two names.
    for (const char* absent : {"start", "help", "absorbed"}) {
        EXPECT_EQ(CtlParser::verbTable().count(absent), 0u) << absent;
    }
    // add takes free arguments behind "--", which list and status refuse. at() throws when the key
    // is missing, so a lost add entry fails the test too.
    EXPECT_TRUE(CtlParser::verbTable().at("add").allowsRest);
}

}  // namespace
}  // namespace marnow
