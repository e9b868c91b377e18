/*
 * Turns the words of a command line into one CtlInvocation, or throws CtlUsageError when they make
 * no sense. parse first takes out the global options, then finds the verb and its VerbSyntax in
 * verbTable. scan sorts the verb's words into a Scanned by that syntax, and build turns the
 * Scanned into the verb's command, checking labels, ranges and options that exclude each other.
 * The order matters: the builders index positionals and look options up by their long names, which
 * holds only after scan has enforced the counts and resolved the aliases. The two tables are the
 * only lasting state and do not change once built.
 */
#include "cli/CtlParser.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "cli/CtlHelp.hpp"
#include "cli/CtlSchedule.hpp"
#include "cli/CtlText.hpp"
#include "core/ipc/IPCCodec.hpp"

namespace marnow {
namespace {

using ctltext::decimalInteger;
using ctltext::leadingGraphemes;

// Leaves `needs` empty, in which case scan words a missing argument as "an argument". The last
// three parameters are the fewest and most positionals and whether the verb accepts words after
// "--".
VerbSyntax syntax(std::set<std::string, std::less<>> value, std::set<std::string, std::less<>> flag,
                  std::map<std::string, std::string, std::less<>> aliases, std::int64_t low,
                  std::int64_t high, bool rest = false) {
    return VerbSyntax{std::move(value), std::move(flag), std::move(aliases), low, high, rest, {}};
}

// A verb whose first positional argument is `what`.
VerbSyntax needing(std::string what, VerbSyntax verb) {
    verb.needs = std::move(what);
    return verb;
}

// The edits between a and b (ASCII case folded): insertions, deletions,
// substitutions and swaps of two neighbours, one each.
std::size_t editDistance(std::string_view a, std::string_view b) {
    const auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    // d[i][j] is the cost of turning the first i characters of a into the first j of b. Row 0 and
    // column 0 are pure insertions or deletions, and the extra row and column make empty words
    // work without a special case.
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i) {
        d[i][0] = i;
    }
    for (std::size_t j = 0; j <= b.size(); ++j) {
        d[0][j] = j;
    }
    for (std::size_t i = 1; i <= a.size(); ++i) {
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t cost = fold(a[i - 1]) == fold(b[j - 1]) ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            // A swap costs one edit on top of the state before both characters. For "tial" and
            // "tail", d[3][3] becomes d[1][1] + 1 = 1, where two substitutions would give 2. The i
            // > 1 and j > 1 tests must come first, because the indexes i - 2 and j - 2 are
            // unsigned and would wrap.
            if (i > 1 && j > 1 && fold(a[i - 1]) == fold(b[j - 2]) && fold(a[i - 2]) == fold(b[j - 1])) {
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
            }
        }
    }
    return d[a.size()][b.size()];
}

// " (did you mean 'list'?)" for a word close to a verb; empty otherwise.
std::string suggestion(std::string_view word, bool withHelp) {
    const auto nearest = CtlParser::nearestVerb(word, withHelp);
    return nearest ? " (did you mean '" + *nearest + "'?)" : std::string();
}

// The words of one verb, sorted by scan. Values and flags are keyed by the long option name, since
// scan replaces aliases first, so a builder asks for "--lines" even when "-n" was typed. An entry
// in `values` has at least one element, in command-line order.
struct Scanned {
    std::vector<std::string> positionals;
    std::map<std::string, std::vector<std::string>, std::less<>> values;
    std::set<std::string, std::less<>> flags;
    std::vector<std::string> rest;

    bool has(std::string_view flag) const { return flags.count(flag) > 0; }
    // Null means the option was not given. Otherwise the pointer leads into this Scanned and is
    // good only as long as it lives.
    const std::vector<std::string>* all(std::string_view name) const {
        const auto found = values.find(name);
        return found == values.end() ? nullptr : &found->second;
    }
    // For options that hold a single value: when one is repeated, the last one given wins.
    std::optional<std::string> last(std::string_view name) const {
        const auto* list = all(name);
        if (list == nullptr || list->empty()) {
            return std::nullopt;
        }
        return list->back();
    }
};

// A word that stands for an option: begins with "-", is longer than one
// character and is not a whole decimal integer.
bool looksLikeOption(std::string_view word) {
    // The integer test lets a word such as "-5" through as a positional. A lone "-" fails the
    // length test and is a positional too, as is an empty word, for which front() is not reached.
    return word.size() > 1 && word.front() == '-' && !decimalInteger(word).has_value();
}

// The option's name and its inline value ("--name=value" only).
std::pair<std::string, std::optional<std::string>> splitOption(std::string_view word) {
    // Only long options are split, so "-n=5" stays whole and is later looked up under that full
    // name. The split is at the first '=': "--arg=a=b" gives "--arg" and "a=b". "--notes=" gives
    // an empty string, which still counts as a value, unlike nullopt.
    if (word.substr(0, 2) == "--") {
        const auto equals = word.find('=');
        if (equals != std::string_view::npos) {
            return {std::string(word.substr(0, equals)), std::string(word.substr(equals + 1))};
        }
    }
    return {std::string(word), std::nullopt};
}

// True when "-h" or "--help" stands where the scanner would read an option:
// before any "--" and not as the value of a value option.
bool asksForHelp(const std::vector<std::string>& words, const VerbSyntax& verb) {
    // This walk must step over words just as scan does, aliases included; otherwise "add --notes
    // -h" would show help instead of storing "-h" as the note. Unknown options are passed over
    // here, so "tail --bogus -h" still gives help.
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        if (word == "--") {
            return false;
        }
        if (word == "-h" || word == "--help") {
            return true;
        }
        if (!looksLikeOption(word)) {
            continue;
        }
        auto [name, inlineValue] = splitOption(word);
        if (const auto alias = verb.aliases.find(name); alias != verb.aliases.end()) {
            name = alias->second;
        }
        if (!inlineValue && verb.value.count(name) > 0) {
            ++i;  // the next word is this option's value
        }
    }
    return false;
}

// Wording for too many positionals only; scan calls it once the count has passed maxPositionals.
std::string countText(const VerbSyntax& verb) {
    if (verb.maxPositionals == 0) {
        return "no arguments";
    }
    if (verb.maxPositionals == 1) {
        return "one argument";
    }
    return "at most " + std::to_string(verb.maxPositionals) + " arguments";
}

// Sorts the words in one pass, then checks the number of positionals. An option error is therefore
// reported before a missing or surplus argument. What a value means is left to the builders.
Scanned scan(const std::string& verbName, const VerbSyntax& verb, const std::vector<std::string>& words) {
    Scanned result;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        // Has to come before the option test, since "--" itself looks like an option and would be
        // reported as unknown. Words after it go to `rest` untouched and do not count as
        // positionals.
        if (word == "--") {
            if (!verb.allowsRest) {
                throw CtlUsageError(verbName + " takes no arguments after --");
            }
            result.rest.assign(words.begin() + static_cast<std::ptrdiff_t>(i) + 1, words.end());
            break;
        }
        if (!looksLikeOption(word)) {
            result.positionals.push_back(word);
            continue;
        }
        auto [name, inlineValue] = splitOption(word);
        if (const auto alias = verb.aliases.find(name); alias != verb.aliases.end()) {
            name = alias->second;
        }
        if (verb.flag.count(name) > 0) {
            if (inlineValue) {
                throw CtlUsageError(name + " takes no value");
            }
            result.flags.insert(name);
        } else if (verb.value.count(name) > 0) {
            if (inlineValue) {
                result.values[name].push_back(*inlineValue);
            } else if (i + 1 < words.size()) {
                // The next word is taken whatever it looks like, so "--arg --foo" stores "--foo"
                // and "--arg --" stores "--". Advancing i keeps the loop from reading the value
                // again as a word of its own.
                result.values[name].push_back(words[++i]);
            } else {
                throw CtlUsageError(name + " needs a value");
            }
        } else {
            throw CtlUsageError(verbName + ": unknown option " + leadingGraphemes(name, 40));
        }
    }
    // One place for every verb: what is missing or too much, and the verb's synopsis.
    const auto given = static_cast<std::int64_t>(result.positionals.size());
    const std::string synopsis = ": " + std::string(CtlHelp::name) + " " + CtlHelp::synopsis(verbName);
    // The builders rely on this check: a verb whose minPositionals is 1 may read positionals[0]
    // without testing for it. Lowering a minimum in verbTable means adding a test in that verb's
    // builder.
    if (given < verb.minPositionals) {
        throw CtlUsageError(verbName + " needs " + (verb.needs.empty() ? "an argument" : verb.needs) +
                            synopsis);
    }
    if (given > verb.maxPositionals) {
        throw CtlUsageError(verbName + " takes " + countText(verb) + ", got " + std::to_string(given) +
                            synopsis);
    }
    return result;
}

// Passes a valid label through and throws otherwise, so it can stand directly inside the
// initializer of a command.
std::string checkedLabel(const std::string& label) {
    if (!IPCCodec::isValidLabel(label)) {
        throw CtlUsageError(
            "'" + leadingGraphemes(label, 60) +
            "' is not a valid job label (letters, digits, '.', '_', '-'; not starting with '.' "
            "or '-')");
    }
    return label;
}

// Accepts exactly the 64 digits that 32 bytes take in hex. Uppercase digits are refused rather
// than folded.
bool isLowerHex64(std::string_view text) {
    if (text.size() != 64) {
        return false;
    }
    for (const char ch : text) {
        if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'))) {
            return false;
        }
    }
    return true;
}

// Splits at the first '=', so "A=b=c" gives "A" and "b=c", and "A=" gives an empty value. "=x" is
// refused because the name would be empty. `option` serves only the error text.
std::pair<std::string, std::string> splitAssignment(const std::string& text, std::string_view option) {
    const auto equals = text.find('=');
    if (equals == std::string::npos || equals == 0) {
        throw CtlUsageError(std::string(option) + " needs NAME=VALUE");
    }
    return {text.substr(0, equals), text.substr(equals + 1)};
}

// Starts from the defaults, stdout and defaultTailLines, and overrides them only with what was
// given. scan admits at most two positionals, the label and the stream.
CtlCommand buildTail(const Scanned& s) {
    cmd::Tail tail{checkedLabel(s.positionals[0]), IPCLogStream::stdOut, IPCRequest::defaultTailLines};
    if (s.positionals.size() > 1) {
        if (s.positionals[1] == "stdout") {
            tail.stream = IPCLogStream::stdOut;
        } else if (s.positionals[1] == "stderr") {
            tail.stream = IPCLogStream::stdErr;
        } else {
            throw CtlUsageError("tail stream must be stdout or stderr");
        }
    }
    if (const auto lines = s.last("--lines")) {
        const auto value = decimalInteger(*lines);
        // The `!value` test must come first, as it guards the dereferences after it. The message
        // spells the upper limit out while the check uses maxTailLines, so change the two
        // together.
        if (!value || *value < 1 || *value > IPCRequest::maxTailLines) {
            throw CtlUsageError("-n must be an integer from 1 to 500");
        }
        tail.lines = *value;
    }
    return tail;
}

CtlCommand buildLedger(const Scanned& s) {
    const std::string& sub = s.positionals[0];
    if (sub == "resign") {
        return cmd::LedgerResign{};
    }
    if (sub == "key-fingerprint") {
        return cmd::LedgerKeyFingerprint{};
    }
    if (sub == "rekey") {
        return cmd::LedgerRekey{};
    }
    if (sub == "rebuild") {
        const auto expect = s.last("--expect");
        // Without --expect the optional stays empty and is passed on as such; only a digest that
        // was given is checked for form.
        if (expect && !isLowerHex64(*expect)) {
            throw CtlUsageError(
                "--expect must be 64 lowercase hex characters (the rebuildDigest of 'approve --list')");
        }
        return cmd::LedgerRebuild{s.has("--yes"), expect};
    }
    throw CtlUsageError("ledger takes one subcommand: rebuild, resign, key-fingerprint or rekey");
}

CtlCommand buildApprove(const Scanned& s) {
    ApproveSpec spec;
    if (!s.positionals.empty()) {
        spec.label = checkedLabel(s.positionals[0]);
    }
    spec.all = s.has("--all");
    spec.list = s.has("--list");
    // Counts how many of the three ways to choose jobs were used. A plain "approve" gives 0 and
    // "approve x --all" gives 2, and both are refused.
    const int modes = (spec.label ? 1 : 0) + (spec.all ? 1 : 0) + (spec.list ? 1 : 0);
    if (modes != 1) {
        throw CtlUsageError("approve needs exactly one of a <label>, --all or --list");
    }
    auto hexOption = [&](std::string_view name) -> std::optional<std::string> {
        const auto value = s.last(name);
        if (value && !isLowerHex64(*value)) {
            throw CtlUsageError(std::string(name) +
                                " must be 64 lowercase hex characters (as shown by 'approve --list')");
        }
        return value;
    };
    spec.sha256 = hexOption("--sha256");
    // Each digest belongs to one mode: --sha256 to a single label, --expect to --all. With --list
    // neither is accepted. Because exactly one mode is set by now, testing that one field is
    // enough.
    if (spec.sha256 && !spec.label) {
        throw CtlUsageError("--sha256 goes with one <label>");
    }
    spec.expect = hexOption("--expect");
    if (spec.expect && !spec.all) {
        throw CtlUsageError("--expect goes with --all");
    }
    return cmd::Approve{spec};
}

// Covers two commands. --reconcile-native works on no single job and returns early, while the rest
// of the function builds the move of one label to a new state.
CtlCommand buildMigrate(const Scanned& s) {
    // A non-null list means the option was given at least once, whatever its value. The values
    // themselves are not examined on the --reconcile-native path, since their presence alone is an
    // error there.
    const bool anyValue =
        s.all("--to") != nullptr || s.all("--verify-timeout") != nullptr || s.all("--accept-exit") != nullptr;
    if (s.has("--reconcile-native")) {
        if (s.positionals.empty() && !anyValue) {
            return cmd::ReconcileNative{s.has("--dry-run")};
        }
        throw CtlUsageError(
            "--reconcile-native takes no <label>, --to, --verify-timeout or --accept-exit; it covers every "
            "cutover or retired job");
    }
    if (s.has("--dry-run")) {
        throw CtlUsageError(
            "--dry-run belongs to 'migrate --reconcile-native'; use --to shadow for a dry run of one job");
    }
    if (s.positionals.empty()) {
        // verbTable allows migrate zero positionals for the sake of --reconcile-native, so this
        // test, not scan, makes the read of positionals[0] below valid.
        throw CtlUsageError("migrate needs a <label> (or --reconcile-native)");
    }
    cmd::Migrate migrate;
    migrate.label = checkedLabel(s.positionals[0]);
    const auto to = s.last("--to");
    if (!to) {
        throw CtlUsageError("migrate needs --to shadow|cutover|retired");
    }
    const auto state = ownedLabelStateFromName(*to);
    // `imported` is a state name that the lookup knows, but it is no target for migrate, so it
    // needs its own test beside the one for unknown names.
    if (!state || *state == OwnedLabelState::imported) {
        throw CtlUsageError("--to must be shadow, cutover or retired (going back is 'rollback')");
    }
    migrate.to = *state;
    if (const auto timeout = s.last("--verify-timeout")) {
        const auto value = decimalInteger(*timeout);
        if (!value || *value < 1 || *value > 3600) {
            throw CtlUsageError("--verify-timeout must be 1 to 3600 seconds");
        }
        migrate.verifyTimeout = *value;
    }
    if (const auto* codes = s.all("--accept-exit")) {
        for (const auto& code : *codes) {
            // Depends on migrate.to having been set above. The test can sit inside the loop
            // because a list that exists has at least one code, so "--to shadow --accept-exit 3"
            // throws at the first pass.
            if (migrate.to != OwnedLabelState::cutover) {
                throw CtlUsageError("--accept-exit applies to --to cutover only");
            }
            const auto value = decimalInteger(code);
            // 255 is the largest exit status a POSIX process can report, and 0 is left out because
            // it already means success. The range check also makes the narrowing cast below
            // lossless.
            if (!value || *value < 1 || *value > 255) {
                throw CtlUsageError("--accept-exit must be an exit code from 1 to 255");
            }
            migrate.acceptExit.insert(static_cast<std::int32_t>(*value));
        }
    }
    return migrate;
}

// The calendar entries of every --calendar value, in order.
std::vector<CalendarEntry> calendarEntries(const std::vector<std::string>& specs) {
    // One spec can yield several entries. They are joined into one flat list, so repeating
    // --calendar adds to the schedule instead of replacing it.
    std::vector<CalendarEntry> entries;
    for (const auto& spec : specs) {
        auto more = CtlSchedule::calendar(spec);
        entries.insert(entries.end(), more.begin(), more.end());
    }
    return entries;
}

CtlCommand buildEditSchedule(const Scanned& s) {
    cmd::EditSchedule edit;
    edit.label = checkedLabel(s.positionals[0]);
    // Collects one element for each kind of schedule option present, so that the size tells
    // whether exactly one was chosen. Repeated --calendar values still form a single kind:
    // "--calendar A --calendar B" gives size 1, while "--calendar A --off" gives 2.
    std::vector<ScheduleEdit> kinds;
    if (const auto every = s.last("--every")) {
        kinds.emplace_back(ScheduleEvery{CtlSchedule::interval(*every)});
    }
    if (s.has("--continuous")) {
        kinds.emplace_back(ScheduleContinuous{});
    }
    if (const auto* specs = s.all("--calendar")) {
        kinds.emplace_back(ScheduleCalendar{calendarEntries(*specs)});
    }
    if (s.has("--off")) {
        kinds.emplace_back(ScheduleOff{});
    }
    if (s.has("--on")) {
        kinds.emplace_back(ScheduleOn{});
    }
    if (kinds.size() != 1) {
        throw CtlUsageError(
            "edit-schedule needs exactly one of --every <dur>, --continuous, --calendar <spec>, --off, --on");
    }
    // The count above cannot catch a repeated --every, because last() reduces it to one kind. It
    // has to be looked for in the full list.
    if (const auto* every = s.all("--every"); every != nullptr && every->size() > 1) {
        throw CtlUsageError("--every can be given once");
    }
    edit.edit = kinds.front();
    edit.yes = s.has("--yes");
    return edit;
}

// add takes no positionals: label and program come as options, and the program's arguments through
// --arg or after "--". Label and program are checked first, then the schedule, then the
// environment.
CtlCommand buildAdd(const Scanned& s) {
    AddSpec spec;
    const auto label = s.last("--label");
    if (!label) {
        throw CtlUsageError("add needs --label");
    }
    if (!IPCCodec::isValidLabel(*label)) {
        throw CtlUsageError("'" + leadingGraphemes(*label, 60) + "' is not a valid job label");
    }
    spec.label = *label;
    const auto program = s.last("--program");
    if (!program) {
        throw CtlUsageError("add needs --program");
    }
    spec.program = *program;
    // Same counting as in buildEditSchedule, but with --manual in place of --on and --off. A job
    // thus cannot be added without saying how it is started.
    std::vector<ScheduleChoice> kinds;
    if (const auto every = s.last("--every")) {
        kinds.emplace_back(ScheduleEvery{CtlSchedule::interval(*every)});
    }
    if (s.has("--continuous")) {
        kinds.emplace_back(ScheduleContinuous{});
    }
    if (const auto* specs = s.all("--calendar")) {
        kinds.emplace_back(ScheduleCalendar{calendarEntries(*specs)});
    }
    if (s.has("--manual")) {
        kinds.emplace_back(ScheduleManual{});
    }
    if (kinds.size() != 1) {
        throw CtlUsageError(
            "add needs exactly one of --every <dur>, --continuous, --calendar <spec>, --manual");
    }
    spec.schedule = kinds.front();
    if (const auto* args = s.all("--arg")) {
        spec.args = *args;
    }
    // Words after "--" follow the --arg values: "--arg a -- b c" gives a, b, c. The program's own
    // options can be passed this way without being read as options of add.
    spec.args.insert(spec.args.end(), s.rest.begin(), s.rest.end());
    spec.atStart = s.has("--at-start");
    if (const auto* paths = s.all("--watch-path")) {
        spec.watchPaths = *paths;
    }
    if (const auto* env = s.all("--env")) {
        for (const auto& assignment : *env) {
            auto [name, value] = splitAssignment(assignment, "--env");
            // Assigning by name means a repeated variable keeps its last value. An empty value is
            // allowed here, whereas --env-keychain below refuses an empty account name.
            spec.env[name] = value;
        }
    }
    if (const auto* env = s.all("--env-keychain")) {
        for (const auto& assignment : *env) {
            auto [name, account] = splitAssignment(assignment, "--env-keychain");
            if (account.empty()) {
                throw CtlUsageError("--env-keychain " + name + "= needs a keychain account name");
            }
            spec.envKeychain[name] = account;
        }
    }
    // std::map orders its keys by bytes, which for UTF-8 is code-point order.
    for (const auto& [name, value] : spec.env) {
        if (spec.envKeychain.count(name) > 0) {
            throw CtlUsageError(name + " is set by both --env and --env-keychain");
        }
    }
    spec.workingDirectory = s.last("--cwd");
    spec.stdoutPath = s.last("--stdout");
    spec.stderrPath = s.last("--stderr");
    spec.notes = s.last("--notes").value_or("");
    spec.enabled = !s.has("--disabled");
    return cmd::Add{spec};
}

// Expects the verb's full name, already resolved from an alias, and a Scanned made with that
// verb's syntax. The unguarded reads of positionals[0] below are for verbs whose table entry
// requires one positional.
CtlCommand build(const std::string& verb, const Scanned& s) {
    if (verb == "list")
        return cmd::List{};
    if (verb == "reload")
        return cmd::Reload{};
    if (verb == "health")
        return cmd::Health{};
    if (verb == "notices")
        return cmd::Notices{};
    if (verb == "status")
        return cmd::Status{checkedLabel(s.positionals[0])};
    if (verb == "run-now")
        return cmd::RunNow{checkedLabel(s.positionals[0])};
    if (verb == "stop")
        return cmd::Stop{checkedLabel(s.positionals[0])};
    if (verb == "disable")
        return cmd::Disable{checkedLabel(s.positionals[0])};
    if (verb == "kickstart")
        return cmd::Kickstart{checkedLabel(s.positionals[0]), s.has("--kill")};
    if (verb == "enable")
        return cmd::Enable{checkedLabel(s.positionals[0]), s.has("--force")};
    if (verb == "remove")
        return cmd::Remove{checkedLabel(s.positionals[0]), s.has("--yes")};
    if (verb == "tail")
        return buildTail(s);
    if (verb == "import") {
        // An empty word counts as a positional, so "import ''" passes scan's count check and has
        // to be caught here.
        if (s.positionals[0].empty()) {
            throw CtlUsageError("import needs a plist path");
        }
        return cmd::ImportPlist{s.positionals[0], s.has("--dry-run")};
    }
    if (verb == "helper") {
        if (s.positionals[0] == "register")
            return cmd::Helper{HelperAction::registerHelper};
        if (s.positionals[0] == "status")
            return cmd::Helper{HelperAction::status};
        throw CtlUsageError("helper takes one subcommand: register or status");
    }
    if (verb == "mcp")
        return cmd::Mcp{s.has("--read-only"), s.has("--dump-tools")};
    if (verb == "rollback") {
        const bool all = s.has("--all");
        // True when both or neither were given: "rollback x --all" compares true with true, and
        // plain "rollback" compares false with false. Past this point, no --all means that
        // positionals[0] exists.
        if (all == !s.positionals.empty()) {
            throw CtlUsageError("rollback needs exactly one of a <label> or --all");
        }
        if (!all) {
            return cmd::Rollback{checkedLabel(s.positionals[0]), false};
        }
        return cmd::Rollback{std::nullopt, true};
    }
    if (verb == "ledger")
        return buildLedger(s);
    if (verb == "approve")
        return buildApprove(s);
    if (verb == "migrate")
        return buildMigrate(s);
    if (verb == "edit-schedule")
        return buildEditSchedule(s);
    // This is a fall-through, not a check: a verb added to verbTable without a branch above would
    // be built as an add.
    return buildAdd(s);  // the table has no other verb
}

}  // namespace

// The single list of verbs, used for scanning, for help topics and for suggestions. Each alias
// target must itself be in the entry's value or flag set, or scan would report it as unknown. The
// table is built on the first call, and the returned reference stays valid for the rest of the
// program.
const std::map<std::string, VerbSyntax, std::less<>>& CtlParser::verbTable() {
    const std::string label = "a label";
    static const std::map<std::string, VerbSyntax, std::less<>> table = {
        {"list", syntax({}, {}, {}, 0, 0)},
        {"status", needing(label, syntax({}, {}, {}, 1, 1))},
        {"kickstart", needing(label, syntax({}, {"--kill"}, {{"-k", "--kill"}}, 1, 1))},
        {"run-now", needing(label, syntax({}, {}, {}, 1, 1))},
        {"stop", needing(label, syntax({}, {}, {}, 1, 1))},
        {"enable", needing(label, syntax({}, {"--force"}, {}, 1, 1))},
        {"disable", needing(label, syntax({}, {}, {}, 1, 1))},
        {"reload", syntax({}, {}, {}, 0, 0)},
        {"tail", needing(label, syntax({"--lines"}, {}, {{"-n", "--lines"}}, 1, 2))},
        {"health", syntax({}, {}, {}, 0, 0)},
        {"notices", syntax({}, {}, {}, 0, 0)},
        {"add", syntax({"--label", "--program", "--arg", "--every", "--calendar", "--watch-path", "--env",
                        "--env-keychain", "--cwd", "--stdout", "--stderr", "--notes"},
                       {"--continuous", "--at-start", "--manual", "--disabled"}, {}, 0, 0, true)},
        {"remove", needing(label, syntax({}, {"--yes"}, {{"-y", "--yes"}}, 1, 1))},
        {"import", needing("a plist path", syntax({}, {"--dry-run"}, {}, 1, 1))},
        {"approve", syntax({"--sha256", "--expect"}, {"--all", "--list"}, {}, 0, 1)},
        {"ledger", needing("a subcommand", syntax({"--expect"}, {"--yes"}, {{"-y", "--yes"}}, 1, 1))},
        {"migrate", syntax({"--to", "--verify-timeout", "--accept-exit"}, {"--reconcile-native", "--dry-run"},
                           {}, 0, 1)},
        {"rollback", syntax({}, {"--all"}, {}, 0, 1)},
        {"helper", needing("a subcommand", syntax({}, {}, {}, 1, 1))},
        {"mcp", syntax({}, {"--read-only", "--dump-tools"}, {}, 0, 0)},
        {"edit-schedule",
         needing(label, syntax({"--every", "--calendar"}, {"--continuous", "--off", "--on", "--yes"},
                               {{"-y", "--yes"}}, 1, 1))},
    };
    return table;
}

// Returns the closest verb or alias, or nullopt when none is close enough. An alias is returned as
// spelled, not as the verb it stands for. withHelp adds "help", which parse accepts as a first
// word although it is not in the table.
std::optional<std::string> CtlParser::nearestVerb(std::string_view word, bool withHelp) {
    std::vector<std::string> candidates;
    for (const auto& [verb, syntax] : verbTable()) {
        candidates.push_back(verb);
    }
    for (const auto& [alias, verb] : verbAliases()) {
        candidates.push_back(alias);
    }
    if (withHelp) {
        candidates.emplace_back("help");
    }
    // Short words get one edit and longer ones two, since two edits in a four-letter word would
    // match nearly unrelated verbs. Starting bestDistance one above the limit lets a single
    // comparison enforce both the limit and the best so far.
    const std::size_t allowed = word.size() <= 4 ? 1 : 2;
    std::optional<std::string> best;
    std::size_t bestDistance = allowed + 1;
    for (const auto& candidate : candidates) {  // verbs first, each group in order
        const std::size_t distance = editDistance(word, candidate);
        // The strict comparison keeps the earlier candidate on a tie: "lst" is one edit from both
        // "list" and "ls", and "list" wins because verbs come first. The second test stops a
        // one-letter word from matching by replacing all of it.
        if (distance < bestDistance && distance < word.size()) {
            best = candidate;
            bestDistance = distance;
        }
    }
    return best;
}

// Each alias maps straight to a name in verbTable. It is resolved by one lookup, so an alias of an
// alias would not be found.
const std::map<std::string, std::string, std::less<>>& CtlParser::verbAliases() {
    static const std::map<std::string, std::string, std::less<>> aliases = {
        {"start", "kickstart"}, {"absorbed", "notices"}, {"runnow", "run-now"},
        {"rm", "remove"},       {"ls", "list"},
    };
    return aliases;
}

// Global options may stand before or after the verb, up to the first "--". They are taken out
// before the verb's syntax is known, so "--arg --json" sets the JSON flag, while "--arg=--json"
// reaches the verb as a value.
CtlInvocation CtlParser::parse(const std::vector<std::string>& arguments) {
    CtlInvocation invocation{cmd::Help{}, false, std::nullopt};
    std::vector<std::string> remaining;
    bool passThrough = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (passThrough || argument == "--") {
            // The "--" itself is kept, because scan needs it to find where the verb's trailing
            // words begin. From here on even "--json" is left for the verb.
            remaining.push_back(argument);
            passThrough = true;
            continue;
        }
        if (argument == "--json") {
            invocation.json = true;
            continue;
        }
        if (argument == "--verbose") {
            invocation.verbose = true;
            continue;
        }
        std::optional<std::string> directory;
        if (argument == "--support-dir") {
            if (i + 1 >= arguments.size()) {
                throw CtlUsageError("--support-dir needs a directory");
            }
            directory = arguments[++i];
        } else if (argument.rfind("--support-dir=", 0) == 0) {
            // 14 is the length of "--support-dir=", so this keeps what follows the '='. An empty
            // remainder is caught by the check below, which both spellings share.
            directory = argument.substr(14);
        }
        if (directory) {
            if (directory->empty() || directory->front() != '/') {
                throw CtlUsageError("--support-dir must be an absolute path");
            }
            invocation.supportDir = *directory;
            continue;
        }
        remaining.push_back(argument);
    }

    if (remaining.empty()) {
        throw CtlUsageError("no verb given");
    }
    const std::string& first = remaining.front();
    if (first == "--version") {
        if (remaining.size() > 1) {
            throw CtlUsageError("--version takes no arguments");
        }
        invocation.command = cmd::Version{};
        return invocation;
    }
    if (first == "help" || first == "--help" || first == "-h") {
        cmd::Help help;
        if (remaining.size() > 1) {
            // Only the first word after help is used as the topic. An alias is resolved first, so
            // "help rm" shows the topic "remove".
            std::string topic = remaining[1];
            if (const auto alias = verbAliases().find(topic); alias != verbAliases().end()) {
                topic = alias->second;
            }
            if (!verbTable().contains(topic)) {
                // Built without "help" as a candidate, since that is not a topic. The suggestion
                // starts with a space for use after a word; the text here already ends in one,
                // hence the substr(1).
                const std::string nearest = suggestion(remaining[1], false);
                throw CtlUsageError(
                    "no help for '" + leadingGraphemes(remaining[1], 40) + "': it is not a verb " +
                    (nearest.empty() ? "(the verbs are in 'marnowctl help')" : nearest.substr(1)));
            }
            help.topic = topic;
        }
        invocation.command = help;
        return invocation;
    }
    std::string verb = first;
    if (const auto alias = verbAliases().find(first); alias != verbAliases().end()) {
        verb = alias->second;
    }
    const auto entry = verbTable().find(verb);
    if (entry == verbTable().end()) {
        throw CtlUsageError("unknown verb '" + leadingGraphemes(first, 40) + "'" + suggestion(first, true));
    }
    const std::vector<std::string> words(remaining.begin() + 1, remaining.end());
    // Must run before scan, which would throw on "tail -h" for its missing label. The topic is the
    // resolved verb, so "rm -h" gives the help of "remove".
    if (asksForHelp(words, entry->second)) {
        invocation.command = cmd::Help{verb};
        return invocation;
    }
    invocation.command = build(verb, scan(verb, entry->second, words));
    return invocation;
}

}  // namespace marnow
