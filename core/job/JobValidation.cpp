// The validation rules of a job definition: five groups run in a fixed
// order, each appending its findings to the caller's list. The codes, paths
// and messages are external vocabulary; change none of them lightly.
#include <array>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "core/Product.hpp"
#include "core/job/JobDefinition.hpp"
#include "core/job/SecretName.hpp"
#include "core/job/TCPEndpoint.hpp"

namespace marnow {
namespace {

using Code = ValidationIssue::Code;

// The severity is derived from the code, so a rule cannot report one code at two severities.
// Nothing is merged here: two calls leave two issues, in call order.
void add(std::vector<ValidationIssue>& issues, Code code, std::string path, std::string message) {
    issues.emplace_back(ValidationIssue::severityOf(code), code, std::move(path), std::move(message));
}

// The index is zero-based: ("triggers.calendar", 0) gives "triggers.calendar[0]".
std::string indexed(std::string_view prefix, std::size_t index) {
    return std::string(prefix) + "[" + std::to_string(index) + "]";
}

// Looks at the first byte only and never at the disk. An empty path gives false, so callers get
// the non-empty rule with it.
bool isAbsolute(std::string_view path) noexcept {
    return !path.empty() && path.front() == '/';
}

// Spelled out as ASCII ranges so that the result does not depend on the locale; a byte of a
// multi-byte UTF-8 character is never accepted.
bool isAsciiAlnum(char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// 1 to 200 bytes of letters, digits, '.', '_' and '-', not starting with '.'
// or '-', and never "..": the label names files (jobs/<label>.json,
// state/<label>.json), so a label the state store would refuse is refused
// here too.
bool labelIsValid(std::string_view label) noexcept {
    if (label.empty() || label.size() > 200) {
        return false;
    }
    // front() relies on the empty check above. The first character is held to a narrower set than
    // the rest: "_a" passes, while ".a" and "-a" stop here.
    if (!isAsciiAlnum(label.front()) && label.front() != '_') {
        return false;
    }
    for (const char c : label) {
        if (!isAsciiAlnum(c) && c != '.' && c != '_' && c != '-') {
            return false;
        }
    }
    // The loop lets single dots through one at a time, so a pair needs its own search: "a.b" is
    // valid, "a..b" is not.
    return label.find("..") == std::string_view::npos;
}

// A SHA-256 digest is 32 bytes, hence 64 hex digits. Uppercase digits are refused, so a digest has
// one accepted spelling.
bool isLowerHexSha256(std::string_view text) noexcept {
    if (text.size() != 64) {
        return false;
    }
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

// An inclusive range for one calendar field; `name` is also the last part of the issue's path.
struct FieldRange {
    const char* name;
    std::int64_t low;
    std::int64_t high;
};

// The longest month, by month 1 to 12 (February 29).
constexpr std::array<std::int64_t, 13> kLongestMonth{0, 31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

}  // namespace

bool JobDefinition::isValidLabel(std::string_view label) noexcept {
    return labelIsValid(label);
}

// The order of the calls is the order of the issues. No group looks at what an earlier one found,
// so one mistake may be reported by two groups.
std::vector<ValidationIssue> JobDefinition::validate() const {
    std::vector<ValidationIssue> issues;
    checkSchemaAndLabel(issues);
    checkCommandAndPaths(issues);
    checkTriggers(issues);
    checkLimitsAndPolicy(issues);
    checkEnvironment(issues);
    return issues;
}

void JobDefinition::checkSchemaAndLabel(std::vector<ValidationIssue>& issues) const {
    // The current version and older positive ones pass without an issue.
    if (schemaVersion <= 0) {
        add(issues, Code::schemaVersionInvalid, "schemaVersion", "must be >= 1");
    } else if (schemaVersion > CoreInfo::jobSchemaVersion) {
        add(issues, Code::schemaVersionNewer, "schemaVersion",
            "written by a newer version (" + std::to_string(schemaVersion) +
                "); unknown fields are preserved");
    }
    if (!labelIsValid(label)) {
        add(issues, Code::labelInvalid, "label",
            "must be 1-200 chars of letters, digits, '.', '_' or '-', not starting with '.' or '-'");
    }
    // Tested apart from the label's syntax, because a well-formed label can still be the reserved
    // one.
    if (label == Product::agentLabel) {
        add(issues, Code::labelReserved, "label", "collides with the runner's own agent label");
    }
    // An absent origin, or an origin without a digest, is accepted; only a digest that is present
    // is checked.
    if (origin && origin->plistSha256 && !isLowerHexSha256(*origin->plistSha256)) {
        add(issues, Code::originShaInvalid, "origin.plistSha256", "must be 64 lowercase hex characters");
    }
}

void JobDefinition::checkCommandAndPaths(std::vector<ValidationIssue>& issues) const {
    // The emptiness test must come first, since front() on an empty vector is undefined. An argv
    // holding one empty string ends here too and gets only this issue.
    if (argv.empty() || argv.front().empty()) {
        add(issues, Code::argvEmpty, "argv", "needs a program as the first element");
    } else if (!isAbsolute(argv.front())) {
        add(issues, Code::argvProgramNotAbsolute, "argv[0]", "must be an absolute path");
    }
    if (workingDirectory && !isAbsolute(*workingDirectory)) {
        add(issues, Code::workingDirectoryNotAbsolute, "workingDirectory", "must be an absolute path");
    }
    // Each name serves as the issue's path. The pointers avoid copying the optionals, so below
    // `*path` is the optional and `**path` its text.
    const std::pair<const char*, const std::optional<std::string>*> logs[] = {{"stdout", &stdoutPath},
                                                                              {"stderr", &stderrPath}};
    for (const auto& [name, path] : logs) {
        if (!*path) {
            continue;
        }
        // The volume rule is tried only on absolute paths, so a log path gets at most one issue.
        // The trailing slash in the prefix matters: "/VolumesOld/a.log" does not match.
        if (!isAbsolute(**path)) {
            add(issues, Code::logPathNotAbsolute, name, "must be an absolute path");
        } else if ((*path)->starts_with("/Volumes/")) {
            add(issues, Code::logPathOnVolume, name, "an unmounted volume makes the job fail to start");
        }
    }
}

void JobDefinition::checkTriggers(std::vector<ValidationIssue>& issues) const {
    if (triggers.interval && *triggers.interval <= 0) {
        add(issues, Code::intervalNotPositive, "triggers.interval", "must be > 0 seconds");
    }
    for (std::size_t i = 0; i < triggers.watchPaths.size(); ++i) {
        if (!isAbsolute(triggers.watchPaths[i])) {
            add(issues, Code::watchPathInvalid, indexed("triggers.watchPaths", i),
                "must be a non-empty absolute path");
        }
    }
    // Every bad entry is reported under the same path, so the message has to quote the entry. The
    // expected state `exists` plays no part in the check.
    for (const auto& [path, exists] : triggers.keepAlive.pathState) {
        if (!isAbsolute(path)) {
            add(issues, Code::keepAlivePathNotAbsolute, "triggers.keepAlive.pathState",
                "'" + path + "' must be an absolute path");
        }
    }
    for (std::size_t i = 0; i < triggers.calendar.size(); ++i) {
        const CalendarEntry& entry = triggers.calendar[i];
        const std::string prefix = indexed("triggers.calendar", i);
        // The order of this table is the order in which a bad entry's fields are reported. Weekday
        // runs to 7 because launchd takes both 0 and 7 as Sunday.
        const std::pair<FieldRange, const std::optional<std::int64_t>*> fields[] = {
            {{"minute", 0, 59}, &entry.minute}, {{"hour", 0, 23}, &entry.hour},
            {{"day", 1, 31}, &entry.day},       {{"weekday", 0, 7}, &entry.weekday},
            {{"month", 1, 12}, &entry.month},
        };
        bool outOfRange = false;
        bool anySet = false;
        for (const auto& [range, value] : fields) {
            if (!*value) {
                continue;
            }
            // Set before the range test, so an out-of-range field still counts as set: an entry
            // with only minute 75 is reported as out of range, not also as empty.
            anySet = true;
            if (**value < range.low || **value > range.high) {
                outOfRange = true;
                add(issues, Code::calendarOutOfRange, prefix + "." + range.name,
                    std::to_string(**value) + " is outside " + std::to_string(range.low) + "..." +
                        std::to_string(range.high));
            }
        }
        if (!anySet) {
            add(issues, Code::calendarEntryEmpty, prefix, "matches every minute");
        }
        // The outOfRange guard also protects the table lookup: month 13 would index past its end.
        // Day 31 in month 4 is reported because 31 > 30; day 29 in month 2 passes because leap
        // years have it. An entry with a weekday is not tested.
        if (!outOfRange && entry.day && entry.month && !entry.weekday &&
            *entry.day > kLongestMonth[static_cast<std::size_t>(*entry.month)]) {
            add(issues, Code::calendarDateUnreachable, prefix,
                "month " + std::to_string(*entry.month) + " never has day " + std::to_string(*entry.day));
        }
    }
    if (triggers.atStart && triggers.interval) {
        add(issues, Code::intervalWithAtStart, "triggers", "atStart plus interval is usually redundant");
    }
    // Asks only whether a trigger is present, not whether it is valid: an interval of 0 is
    // reported above but does not lead to this issue as well.
    if (!triggers.atStart && !triggers.interval && triggers.calendar.empty() &&
        !triggers.keepAlive.isActive() && triggers.watchPaths.empty() && !triggers.manual) {
        add(issues, Code::noTrigger, "triggers", "needs a trigger, or manual set to true");
    }
}

void JobDefinition::checkLimitsAndPolicy(std::vector<ValidationIssue>& issues) const {
    // Both ends are allowed, and an absent value is not checked.
    if (limits.nice && (*limits.nice < -20 || *limits.nice > 20)) {
        add(issues, Code::niceOutOfRange, "limits.nice",
            std::to_string(*limits.nice) + " is outside -20...20");
    }
    if (limits.throttleSeconds < 0) {
        add(issues, Code::throttleNegative, "limits.throttleSeconds", "must be >= 0");
    }
    // Negative and zero are separate findings, since zero has a meaning of its own, while a
    // negative timeout has none.
    if (limits.exitTimeoutSeconds < 0) {
        add(issues, Code::exitTimeoutNegative, "limits.exitTimeoutSeconds", "must be >= 0");
    } else if (limits.exitTimeoutSeconds == 0) {
        add(issues, Code::exitTimeoutZero, "limits.exitTimeoutSeconds",
            "0 means infinity (as launchd): the job is never SIGKILLed after SIGTERM and can become "
            "unkillable");
    }
    // This limit and the next share one code; the path tells them apart.
    if (limits.maxLogBytes && *limits.maxLogBytes <= 0) {
        add(issues, Code::logRotationInvalid, "limits.maxLogBytes", "must be > 0");
    }
    if (limits.maxLogFiles && *limits.maxLogFiles <= 0) {
        add(issues, Code::logRotationInvalid, "limits.maxLogFiles", "must be > 0");
    }
    // The window matters only for coalesce, so any other mode accepts whatever number is stored,
    // zero included.
    if (policy.catchUp == CatchUp::coalesce && policy.catchUpMaxMinutes <= 0) {
        add(issues, Code::catchUpWindowInvalid, "policy.catchUpMaxMinutes",
            "must be > 0 when catchUp is coalesce");
    }
    if (policy.quitSentinel && !isAbsolute(*policy.quitSentinel)) {
        add(issues, Code::quitSentinelNotAbsolute, "policy.quitSentinel", "must be an absolute path");
    }
    // Shares its code with the keepAlive path rule, so code that handles these issues must read
    // the path to tell the two apart.
    for (std::size_t i = 0; i < policy.requiresPaths.size(); ++i) {
        if (!isAbsolute(policy.requiresPaths[i])) {
            add(issues, Code::keepAlivePathNotAbsolute, indexed("policy.requiresPaths", i),
                "must be an absolute path");
        }
    }
    for (std::size_t i = 0; i < policy.requiresTCP.size(); ++i) {
        // Only the success of the parse is used; the parsed endpoint is dropped.
        if (!TCPEndpoint::parse(policy.requiresTCP[i])) {
            add(issues, Code::requiresTCPInvalid, indexed("policy.requiresTCP", i),
                "must be host:port with a port from 1 to 65535 (an IPv6 host goes in brackets)");
        }
    }
    // Holds only codes that passed the range and reserved tests, so a bad code that appears twice
    // is reported for its own fault both times. For 3, 3, 0 the second 3 is a duplicate and the 0
    // is out of range.
    std::set<std::int64_t> accepted;
    for (std::size_t i = 0; i < policy.benignExitCodes.size(); ++i) {
        const std::int64_t code = policy.benignExitCodes[i];
        const std::string path = indexed("policy.benignExitCodes", i);
        if (code < 1 || code > 255) {
            add(issues, Code::benignExitCodesInvalid, path, "must be an exit code from 1 to 255");
        } else if (code == kLaunchFailedStatus) {
            add(issues, Code::benignExitCodesInvalid, path,
                "127 is reserved: the runner reports a failed launch with it");
        } else if (!accepted.insert(code).second) {
            // insert() gives false in `second` when the code is already there, so the first
            // occurrence stands and each later one is reported.
            add(issues, Code::benignExitCodesInvalid, path, "duplicate exit code " + std::to_string(code));
        }
    }
    if (policy.keepNative) {
        // A reason that is present but empty still marks the job as keepNative, so an enabled job
        // with an empty reason gets both issues.
        if (policy.keepNative->empty()) {
            add(issues, Code::keepNativeEmpty, "policy.keepNative",
                "needs the reason, e.g. the unsupported launchd key");
        }
        if (enabled) {
            add(issues, Code::keepNativeEnabled, "enabled",
                "a keepNative job stays under launchd and must not be enabled here");
        }
    }
    if (policy.runAs == RunAs::root) {
        // Repeats the program test under a root-specific code: a root job with the relative
        // program "run" is reported here and by checkCommandAndPaths.
        if (argv.empty() || !isAbsolute(argv.front())) {
            add(issues, Code::rootProgramNotAbsolute, "argv[0]",
                "a runAs root job needs an absolute program path");
        }
        // Added for every root job, even one with no other issue.
        add(issues, Code::rootNeedsOwnerApproval, "policy.runAs",
            "root jobs run only after the owner approves them in the app");
    }
    if (policy.sessionType) {
        const std::string& type = *policy.sessionType;
        if (!Policy::isKnownSessionType(type)) {
            // An unknown type stops here, so a job gets at most one session type issue. "Aqua"
            // passes both tests.
            add(issues, Code::sessionTypeUnknown, "policy.sessionType",
                "'" + type + "' is not a launchd session type");
        } else if (type != "Aqua") {
            add(issues, Code::sessionTypeNotAqua, "policy.sessionType",
                "the runner is an Aqua-only agent; '" + type + "' can never load");
        }
    }
}

void JobDefinition::checkEnvironment(std::vector<ValidationIssue>& issues) const {
    for (const auto& [name, value] : env.values) {
        // An empty name gives the path "env.", with nothing after the dot.
        const std::string path = "env." + name;
        // The names are std::strings, which can hold a NUL in the middle; searching for the
        // character finds it where a C string function would stop short.
        if (name.empty() || name.find('=') != std::string::npos || name.find('\0') != std::string::npos) {
            add(issues, Code::envKeyInvalid, path, "name must be non-empty without '=' or NUL");
        }
        // The name and value rules are independent, so one variable can break both. A
        // secret-sounding name is fine with a Keychain reference or an empty literal; only
        // non-empty inline text is reported.
        if (const KeychainReference* reference = value.ifKeychain()) {
            if (reference->account.empty()) {
                add(issues, Code::envKeychainAccountEmpty, path, "keychain account is empty");
            }
        } else if (const std::string* literal = value.ifLiteral();
                   !literal->empty() && isSecretVariableName(name)) {
            // The message leaves the literal out, so the secret is not copied into whatever shows
            // or stores the issue.
            add(issues, Code::envInlineSecret, path,
                "secret-named variable holds an inline value; use {\"keychain\": account}");
        }
    }
}

}  // namespace marnow
