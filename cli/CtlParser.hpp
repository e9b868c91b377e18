// CtlParser: marnowctl's command line (the arguments after the program name)
// to a CtlInvocation, or a CtlUsageError saying what is wrong.
//
// Four stages: a global pass takes --json, --verbose and --support-dir out
// wherever they stand before "--"; the first remaining word names the verb
// (through the aliases start, absorbed, runnow, rm, ls), asks for help or
// for the version (--version); a generic scanner splits the verb's words by
// its VerbSyntax; the verb's builder checks the combinations. A verb
// without the arguments it needs is refused with its synopsis ("status
// needs a label: marnowctl status <label>"); an unknown verb with the
// nearest verb when one is close ("unknown verb 'lsit' (did you mean
// 'list'?)"). "-h" and "--help" ask for help only where an
// option may stand: never behind "--" and never as an option's value, so
// `add ... -- df -h` creates a job.
//
// Pure: reads no file, variable or terminal. The verb table and the aliases
// are constants built once on first use; safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "cli/CtlCommand.hpp"

namespace marnow {

struct VerbSyntax {
    std::set<std::string, std::less<>> value;                 // options that take a value
    std::set<std::string, std::less<>> flag;                  // options without a value
    std::map<std::string, std::string, std::less<>> aliases;  // short form to long name
    std::int64_t minPositionals = 0;
    std::int64_t maxPositionals = 0;
    bool allowsRest = false;  // free arguments after "--"
    // What the first positional argument is ("a label", "a plist path",
    // "a subcommand"), for "status needs a label: marnowctl status <label>";
    // empty for a verb that needs none.
    std::string needs;
};

struct CtlParser {
    CtlParser() = delete;

    // Throws CtlUsageError, and nothing else.
    static CtlInvocation parse(const std::vector<std::string>& arguments);

    // The 21 verbs and their syntax.
    static const std::map<std::string, VerbSyntax, std::less<>>& verbTable();
    // start, absorbed, runnow, rm, ls to their verbs.
    static const std::map<std::string, std::string, std::less<>>& verbAliases();
    // The verb or alias nearest to a mistyped word (at most one edit away
    // for words of up to four characters, two for longer ones; case and a
    // swap of two neighbours count as one edit), or nothing.
    static std::optional<std::string> nearestVerb(std::string_view word, bool withHelp = true);
};

}  // namespace marnow
