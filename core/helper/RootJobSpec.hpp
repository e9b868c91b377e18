// RootJobSpec: what a root job runs, reduced to the six things a root process
// needs: label, program and arguments, working directory, two log paths and a
// literal environment. The owner approves exactly one spec per label; the
// privileged helper keeps the approved specs in its allowlist and records the
// SHA-256 of each spec's canonical bytes in its root hash ledger.
//
// validate() runs wherever a spec enters (built from a job, read from a
// helper request, read from the allowlist file, approved); reading the JSON
// form does not validate.
//
// JSON form: {"argv":[…],"environment":{…},"label":…,"stderr":…,"stdout":…,
// "workingDirectory":…}; workingDirectory is written only when present and
// read as absent when missing or null; other members are ignored; a member of
// the wrong type fails the read.
//
// canonicalData() is that form written by the project's one canonical JSON
// writer (compact, members in byte order, "/" never escaped): the app, the
// control tool and the helper compare the hashes of these bytes, so every
// program must compute them with this function.
//
// Plain value; pure functions; thread-safe as any value.
#pragma once

#include <array>
#include <cstddef>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/JSONValue.hpp"

namespace marnow {

struct JobDefinition;

// The one failure of a spec: invalid(message), the message shown to the
// user. The allowlist's "full" refusal travels in it too.
class RootJobSpecError : public std::exception {
  public:
    static RootJobSpecError invalid(std::string message) { return RootJobSpecError(std::move(message)); }

    const std::string& message() const noexcept { return message_; }
    const char* what() const noexcept override { return message_.c_str(); }

    friend bool operator==(const RootJobSpecError& a, const RootJobSpecError& b) noexcept {
        return a.message_ == b.message_;
    }

  private:
    explicit RootJobSpecError(std::string message) : message_(std::move(message)) {}
    std::string message_;
};

struct RootJobSpec {
    using Environment = std::map<std::string, std::string, std::less<>>;

    static constexpr std::size_t maxArguments = 64;
    static constexpr std::size_t maxTextBytes = 4096;
    static constexpr std::size_t maxEnvironment = 64;
    static constexpr std::size_t maxEnvironmentNameBytes = 128;

    // Names a root job may not set, compared after upper-casing (besides the
    // prefixes DYLD_, LD_ and BASH_FUNC_ and any name containing STARTUP).
    // GCONV_PATH is here because glibc loads conversion modules from it in
    // every program.
    static constexpr std::array<std::string_view, 16> refusedEnvironmentNames{
        "BASH_ENV",         "ENV",           "ZDOTDIR",  "NODE_OPTIONS", "NODE_PATH", "PYTHONPATH",
        "PYTHONHOME",       "PERL5LIB",      "PERL5OPT", "RUBYOPT",      "RUBYLIB",   "JAVA_TOOL_OPTIONS",
        "JDK_JAVA_OPTIONS", "_JAVA_OPTIONS", "PATH",     "GCONV_PATH"};

    std::string label;
    std::vector<std::string> argv;  // the program path first
    std::optional<std::string> workingDirectory;
    // The JSON members `stdout` and `stderr` (named apart because those names
    // are the C library's stream macros).
    std::string stdoutPath = "/dev/null";
    std::string stderrPath = "/dev/null";
    Environment environment;

    // Throws RootJobSpecError::invalid at the first rule that fails.
    void validate() const;

    // The definition of a job that runs as root, validated. Throws
    // RootJobSpecError::invalid: not a root job, a Keychain-referenced
    // variable, or a rule of validate().
    static RootJobSpec fromJob(const JobDefinition& job);

    // The canonical bytes; their SHA-256 is the definition's identity.
    std::string canonicalData() const;
    // The lines shown to the owner before approving, in order.
    std::vector<std::string> review() const;

    JSONValue toJSON() const;
    // Nothing when a required member is missing or any member has the wrong
    // type. Does not validate.
    static std::optional<RootJobSpec> fromJSON(const JSONValue& value);

    // True for a text that starts with "/", has at most maxTextBytes bytes, no
    // control character and no ".." component.
    static bool isSafeAbsolutePath(std::string_view path) noexcept;
    // True for a scalar below U+0020 or equal to U+007F anywhere in the text.
    static bool hasControlCharacter(std::string_view text) noexcept;
    // True for a name a root job may not set (see refusedEnvironmentNames).
    static bool isRefusedEnvironmentName(std::string_view name);

    friend bool operator==(const RootJobSpec&, const RootJobSpec&) = default;
};

}  // namespace marnow
