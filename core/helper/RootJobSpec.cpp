/*
 * Reduces a job to the fields a root process needs, checks them, and renders them as JSON, as
 * canonical bytes for hashing and as lines for a person to read. A spec is built either by
 * fromJob, which ends in validate, or by fromJSON, which checks only the JSON types and leaves
 * validate to its caller. The rules in validate rest on the small text predicates here and report
 * a failure by throwing through refuse. canonicalData is built on toJSON, so a change to a member
 * there changes the bytes that get hashed.
 */
#include "core/helper/RootJobSpec.hpp"

#include "core/ipc/IPCCodec.hpp"
#include "core/job/JobDefinition.hpp"
#include "core/json/JSON.hpp"
#include "core/text/LeadingCharacters.hpp"
#include "core/text/SafeText.hpp"

namespace marnow {
namespace {

// Limits how much of a rejected environment name is repeated in the error message.
constexpr std::size_t kShownNameCharacters = 40;

// Being noreturn, this lets callers go on after a failed check without an else branch; fromJob
// relies on it before it dereferences a pointer.
[[noreturn]] void refuse(std::string message) {
    throw RootJobSpecError::invalid(std::move(message));
}

// Accepts ASCII letters, digits and underscores, with no digit in front: "_A1" passes and "1A"
// does not. The empty check must come first, since front() needs a character.
bool isPlainIdentifier(std::string_view name) noexcept {
    if (name.empty() || name.size() > RootJobSpec::maxEnvironmentNameBytes) {
        return false;
    }
    const auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
    if (!letter(name.front())) {
        return false;
    }
    for (const char c : name.substr(1)) {
        if (!letter(c) && !(c >= '0' && c <= '9')) {
            return false;
        }
    }
    return true;
}

// The limit counts bytes, not characters, so 4096 bytes hold only 2048 two-byte characters. Empty
// text passes.
bool isSafeText(std::string_view text) noexcept {
    return text.size() <= RootJobSpec::maxTextBytes && !RootJobSpec::hasControlCharacter(text);
}

// The review form of a value: escaped for one line, then quoted for a shell.
std::string quoted(std::string_view text) {
    // Escaping runs before quoting, so the quote marks and backslashes added below are not
    // themselves escaped.
    const std::string escaped = SafeText::escape(text, false);
    std::string out = "'";
    for (const char c : escaped) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    out += '\'';
    return out;
}

}  // namespace

bool RootJobSpec::hasControlCharacter(std::string_view text) noexcept {
    // In UTF-8 the bytes below 0x20 and 0x7f only ever stand for those
    // scalars; every byte of a longer sequence is 0x80 or above.
    for (const char c : text) {
        // Where char is signed, bytes from 0x80 up are negative and would compare below 0x20;
        // without the cast, text such as "é" would count as a control character.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) {
            return true;
        }
    }
    return false;
}

bool RootJobSpec::isSafeAbsolutePath(std::string_view path) noexcept {
    if (path.empty() || path.front() != '/' || !isSafeText(path)) {
        return false;
    }
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t slash = path.find('/', start);
        const std::size_t end = slash == std::string_view::npos ? path.size() : slash;
        // Whole components are compared, so "/a/..b" passes while "/a/../b" and "/a/.." are
        // refused. Empty and "." components are let through, and the path is not rewritten.
        if (path.substr(start, end - start) == "..") {
            return false;
        }
        if (slash == std::string_view::npos) {
            break;
        }
        start = slash + 1;
    }
    return true;
}

bool RootJobSpec::isRefusedEnvironmentName(std::string_view name) {
    // Comparing an upper-cased copy also refuses spellings such as "path" or "Ld_Preload". Entries
    // in refusedEnvironmentNames must therefore be upper case, or they would never match.
    std::string upper(name);
    for (char& c : upper) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    const std::string_view view(upper);
    // The first three match only at the start of the name, so "OLD_X" passes; STARTUP matches
    // anywhere, which covers PYTHONSTARTUP.
    if (view.starts_with("DYLD_") || view.starts_with("LD_") || view.starts_with("BASH_FUNC_") ||
        view.find("STARTUP") != std::string_view::npos) {
        return true;
    }
    for (const std::string_view refused : refusedEnvironmentNames) {
        if (view == refused) {
            return true;
        }
    }
    return false;
}

// Rules run in a fixed order and the first failure throws, so later checks can rely on earlier
// ones.
void RootJobSpec::validate() const {
    if (!IPCCodec::isValidLabel(label)) {
        refuse("the label is not a valid job label");
    }
    if (argv.empty() || !isSafeAbsolutePath(argv.front())) {
        refuse("a root job needs an absolute program path without '..'");
    }
    // The count includes the program path, so the limit of 64 leaves room for 63 arguments after
    // it.
    bool argumentsFit = argv.size() <= maxArguments;
    for (const auto& argument : argv) {
        argumentsFit = argumentsFit && isSafeText(argument);
    }
    if (!argumentsFit) {
        refuse("at most " + std::to_string(maxArguments) + " arguments of " + std::to_string(maxTextBytes) +
               " bytes, no control characters");
    }
    if (workingDirectory && !isSafeAbsolutePath(*workingDirectory)) {
        refuse("the working directory must be an absolute path without '..'");
    }
    if (!isSafeAbsolutePath(stdoutPath) || !isSafeAbsolutePath(stderrPath)) {
        refuse("stdout and stderr must be absolute paths without '..' (or /dev/null)");
    }
    if (environment.size() > maxEnvironment) {
        refuse("at most " + std::to_string(maxEnvironment) + " environment values");
    }
    for (const auto& [name, value] : environment) {
        // This check must stay ahead of the next two: their messages insert the name unescaped,
        // which works because by then it is known to be a short ASCII identifier. Here the name
        // can still hold anything, so it is shortened and escaped.
        if (!isPlainIdentifier(name)) {
            refuse("environment name " +
                   SafeText::escape(leadingCharacters(name, kShownNameCharacters), false) +
                   " is not a plain identifier");
        }
        if (isRefusedEnvironmentName(name)) {
            refuse("environment " + name +
                   " changes how a program loads or starts; not allowed for a root job");
        }
        if (!isSafeText(value)) {
            refuse("environment " + name + " has a control character or is too long");
        }
    }
}

RootJobSpec RootJobSpec::fromJob(const JobDefinition& job) {
    if (job.policy.runAs != RunAs::root) {
        refuse(job.label + " is not a runAs root job");
    }
    RootJobSpec spec;
    // A single non-literal value rejects the whole job; no variable is silently left out.
    for (const auto& [name, value] : job.env.values) {
        const std::string* literal = value.ifLiteral();
        if (literal == nullptr) {
            refuse("environment " + SafeText::escape(name, false) +
                   " is a keychain reference; a root job takes literal values only");
        }
        spec.environment.emplace(name, *literal);
    }
    spec.label = job.label;
    spec.argv = job.argv;
    spec.workingDirectory = job.workingDirectory;
    // A job without a log path gets /dev/null, which also satisfies the absolute path rule in
    // validate.
    spec.stdoutPath = job.stdoutPath.value_or("/dev/null");
    spec.stderrPath = job.stderrPath.value_or("/dev/null");
    spec.validate();
    return spec;
}

// Empty argv and environment are still written, because fromJSON treats both members as required.
JSONValue RootJobSpec::toJSON() const {
    JSONValue::Array arguments(argv.begin(), argv.end());
    JSONValue::Object env;
    for (const auto& [name, value] : environment) {
        env.emplace(name, JSONValue(value));
    }
    JSONValue::Object object{{"argv", JSONValue(std::move(arguments))},
                             {"environment", JSONValue(std::move(env))},
                             {"label", JSONValue(label)},
                             {"stderr", JSONValue(stderrPath)},
                             {"stdout", JSONValue(stdoutPath)}};
    if (workingDirectory) {
        object.emplace("workingDirectory", JSONValue(*workingDirectory));
    }
    return JSONValue(std::move(object));
}

std::optional<RootJobSpec> RootJobSpec::fromJSON(const JSONValue& value) {
    if (!value.isObject()) {
        return std::nullopt;
    }
    // Returns null both for a missing member and for one that is not a string, so the test below
    // covers the two cases together.
    const auto text = [&](std::string_view key) -> const std::string* {
        const JSONValue* member = value.find(key);
        return member != nullptr ? member->ifString() : nullptr;
    };
    const std::string* label = text("label");
    const std::string* out = text("stdout");
    const std::string* err = text("stderr");
    const JSONValue* argvValue = value.find("argv");
    const JSONValue* envValue = value.find("environment");
    if (label == nullptr || out == nullptr || err == nullptr || argvValue == nullptr ||
        !argvValue->isArray() || envValue == nullptr || !envValue->isObject()) {
        return std::nullopt;
    }
    RootJobSpec spec;
    spec.label = *label;
    spec.stdoutPath = *out;
    spec.stderrPath = *err;
    // One element of another type, such as the number 5, fails the whole read instead of being
    // converted or skipped.
    for (const JSONValue& argument : argvValue->asArray()) {
        if (!argument.isString()) {
            return std::nullopt;
        }
        spec.argv.push_back(argument.asString());
    }
    for (const auto& [name, member] : envValue->asObject()) {
        if (!member.isString()) {
            return std::nullopt;
        }
        spec.environment.emplace(name, member.asString());
    }
    // Null and a missing member give the same spec, and toJSON then omits the member, so both
    // inputs lead to the same canonical bytes.
    if (const JSONValue* directory = value.find("workingDirectory");
        directory != nullptr && !directory->isNull()) {
        if (!directory->isString()) {
            return std::nullopt;
        }
        spec.workingDirectory = directory->asString();
    }
    return spec;
}

// The bytes come from the fields and not from any text that was read, so members ignored by
// fromJSON do not affect them.
std::string RootJobSpec::canonicalData() const {
    return json::canonical(toJSON());
}

std::vector<std::string> RootJobSpec::review() const {
    std::vector<std::string> lines;
    lines.push_back("runs as root: " + SafeText::escape(label, false));
    // A spec read by fromJSON may have an empty argv, as validate has not necessarily run yet.
    if (!argv.empty()) {
        lines.push_back("program  " + quoted(argv.front()));
        // Numbering starts at 1 because argv[0] is shown as the program.
        for (std::size_t i = 1; i < argv.size(); ++i) {
            lines.push_back("arg " + std::to_string(i) + "    " + quoted(argv[i]));
        }
    }
    // The missing case is printed without quotes, which keeps it distinct from a directory value,
    // always shown in quotes.
    lines.push_back("cwd      " + (workingDirectory ? quoted(*workingDirectory) : std::string("(none)")));
    lines.push_back("stdout   " + quoted(stdoutPath));
    lines.push_back("stderr   " + quoted(stderrPath));
    for (const auto& [name, value] : environment) {
        // Only the value is quoted; validate limits names to letters, digits and underscores.
        lines.push_back("env      " + name + "=" + quoted(value));
    }
    return lines;
}

}  // namespace marnow
