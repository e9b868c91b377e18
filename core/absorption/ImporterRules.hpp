// ImporterRules: the two questions the property-list importer does not
// answer by key mapping, and the script behind an argument vector.
//
//   foreignReason      whether a property list belongs to the owner at all
//                      (vendor-managed labels, daemon ownership, an absolute
//                      program, application bundles, owner interpreters with
//                      their script roots, owner program roots); the first
//                      rule that gives a reason wins
//   secretReason       whether an environment value is a credential (by the
//                      variable's name, then by secretLiteralKind)
//   secretLiteralKind  whether any text looks like a credential: seven token
//                      forms (each a prefix and runs of character classes,
//                      matched in one pass) and an opaque-token shape
//   scriptInfo         the script or program file behind an argument vector,
//                      and whether it runs an inline command ("-c")
//
// String tests are plain and case-sensitive; paths are neither normalised
// nor resolved nor tested on disk. Pure and thread-safe; nothing is logged.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace marnow {

struct ScriptInfo {
    std::optional<std::string> scriptPath;
    bool inlineCommand = false;
    friend bool operator==(const ScriptInfo&, const ScriptInfo&) = default;
};

// The part of a path after its last slash; trailing slashes are ignored
// ("/usr/bin/" gives "bin", "/" gives "/").
std::string_view lastPathName(std::string_view path) noexcept;

// Whether the path equals one of the roots or lies below one (root + "/").
bool isUnder(std::string_view path, std::span<const std::string> roots) noexcept;

// bash, sh, zsh, timeout, python, or any name beginning with python3 or
// python2 (the last path component of `program`).
bool isOwnerInterpreter(std::string_view program) noexcept;

// inlineCommand: some element is exactly "-c". scriptPath: the first element
// (the program included) that begins with a slash and is not an owner
// interpreter.
ScriptInfo scriptInfo(std::span<const std::string> argv);

// The owner's script roots and program roots for the home folder H (given
// without a trailing slash).
std::vector<std::string> ownerScriptRoots(std::string_view home);
std::vector<std::string> ownerProgramRoots(std::string_view home);

// Why the property list is not the owner's, or nothing when it is.
std::optional<std::string> foreignReason(std::string_view label, std::span<const std::string> argv,
                                         bool systemDaemon, std::string_view home,
                                         std::span<const std::string> daemonPrefixes,
                                         std::span<const std::string> ownerAppPrefixes);

// Why an environment value is a secret, or nothing. An empty value never is;
// a secret-looking name (isSecretVariableName) gives "secret-named variable";
// otherwise the value's secretLiteralKind.
std::optional<std::string> secretReason(std::string_view name, std::string_view value);

// The kind of credential the text looks like ("sk- style API key", "GitHub
// token", "Slack token", "AWS access key id", "JWT", "private key block",
// "bearer credential", "opaque token-shaped value"), or nothing.
std::optional<std::string> secretLiteralKind(std::string_view text);

}  // namespace marnow
