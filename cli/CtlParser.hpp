// CtlParser: marnowctl's command line (the arguments after the program name)
// to a CtlInvocation, or a CtlUsageError saying what is wrong.
//
// Four stages: a global pass takes --json and --support-dir out wherever
// they stand before "--"; the first remaining word names the verb (through
// the aliases start, absorbed, runnow, rm, ls) or asks for help; a generic
// scanner splits the verb's words by its VerbSyntax; the verb's builder
// checks the combinations. "-h" and "--help" ask for help only where an
// option may stand: never behind "--" and never as an option's value, so
// `add ... -- df -h` creates a job.
//
// Pure: reads no file, variable or terminal. The verb table and the aliases
// are constants built once on first use; safe from any thread.
#pragma once

#include <cstdint>
#include <map>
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
};

struct CtlParser {
    CtlParser() = delete;

    // Throws CtlUsageError, and nothing else.
    static CtlInvocation parse(const std::vector<std::string>& arguments);

    // The 21 verbs and their syntax.
    static const std::map<std::string, VerbSyntax, std::less<>>& verbTable();
    // start, absorbed, runnow, rm, ls to their verbs.
    static const std::map<std::string, std::string, std::less<>>& verbAliases();
};

}  // namespace marnow
