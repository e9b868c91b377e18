// LaunchRequest: what one spawn of a job process needs, with the pure parts
// of a launch: the environment the job gets and the exec shim's command line.
// LaunchedProcess is what a spawn gives back, LaunchError why it failed.
// The effects (logs, posix_spawn, signals) are MarnowPlatform/launch/
// SpawnLauncher.
//
// Environment, later steps winning:
//   1. baseline: PATH from SpawnPath::baselinePath (with the runner's HOME),
//      then HOME, USER,
//      LOGNAME, TMPDIR and SHELL copied from the runner when set and not
//      empty; nothing else of the runner's environment;
//   2. the job's literal values (a job PATH replaces the baseline's);
//      Keychain references are skipped;
//   3. the resolved secrets;
//   4. SpawnPath::apply: a PATH that lacks /usr/sbin or /sbin gets them.
//
// Plain values and pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/job/JobDefinition.hpp"
#include "core/safety/LaunchPermissionPolicy.hpp"
#include "core/scheduling/ExecKnobs.hpp"
#include "core/state/ProcessStartTime.hpp"

namespace marnow {

using Environment = std::map<std::string, std::string>;

struct LaunchRequest {
    // Must pass the state label rule (StateLabel.hpp).
    std::string label;
    // The program's absolute path followed by its arguments.
    std::vector<std::string> argv;
    // The job's complete environment.
    Environment environment;
    // Absolute folder to run in; absent: the shim does not change folder.
    std::optional<std::string> workingDirectory;
    std::string stdoutPath;
    // May equal stdoutPath; the file is then opened once for both.
    std::string stderrPath;
    ExecKnobs knobs;
    // The spawn record lives under stateRoot + "/state/spawn".
    std::string stateRoot;
    // Present for root jobs: the logs are opened by SecureLog, which allows
    // this uid and root as owners. Absent for the user's own jobs.
    std::optional<std::uint32_t> rootLogOwnerUid;

    // The shim's arguments (after its program name), in this order: --label,
    // --sidecar, --nice, --iopol, --qos, --cwd (only with a working
    // directory), "--", argv. Throws InvalidLabelError for a refused label and
    // LaunchError::invalidRequest("usage: ...") when the shim's own parser
    // would refuse the list.
    std::vector<std::string> shimArguments() const;

    // The request of a user job: its argv, the effective environment, its
    // working directory (defaultWorkingDirectory when it names none) and its
    // logs (/dev/null for a log it does not name).
    static LaunchRequest forJob(const JobDefinition& job, const Environment& runner,
                                const Environment& secrets, bool injectDefaultPath, ExecKnobs knobs,
                                std::string stateRoot);

    static Environment baselineEnvironment(const Environment& runner, bool injectDefaultPath);
    // `secrets` are the resolved Keychain values of the job's environment.
    static Environment effectiveEnvironment(const Environment& runner, const JobDefinition& job,
                                            const Environment& secrets, bool injectDefaultPath);

    friend bool operator==(const LaunchRequest&, const LaunchRequest&) = default;
};

struct LaunchedProcess {
    // The shim's pid, which becomes the job's.
    std::int32_t pid = 0;
    // Read right after the spawn; absent when it could not be read.
    std::optional<ProcessStartTime> startTime;
    // The spawn record path handed to the shim.
    std::string sidecarPath;

    friend bool operator==(const LaunchedProcess&, const LaunchedProcess&) = default;
};

// Why a launch or a signal failed. what() names the case and its values.
class LaunchError : public std::exception {
  public:
    enum class Kind {
        invalidRequest,
        unsafePermissions,
        spawnFailed,
        invalidProcessGroup,
        signalFailed,
        refused
    };

    // The request cannot be expressed as a shim command line, a log path is
    // relative, or the caller refused the launch itself.
    static LaunchError invalidRequest(std::string text);
    // The launch-permission check refused (callers only; never the launcher).
    static LaunchError unsafePermissions(UnsafePermission permission);
    // posix_spawn failed.
    static LaunchError spawnFailed(std::int32_t error, std::string detail);
    // A check before the spawn refused: the program, the shim, a log or its
    // folder cannot be used, or a path the launch needs does not answer.
    // `reason` is the owner's text; `error` the errno behind it, when any.
    static LaunchError refused(std::string reason, std::int32_t error = 0);
    // A process group id that must never be signalled.
    static LaunchError invalidProcessGroup(std::int32_t pgid);
    // kill failed for another reason than a missing group.
    static LaunchError signalFailed(std::int32_t error);

    Kind kind() const noexcept { return kind_; }
    // The text of invalidRequest, the detail of spawnFailed, the reason of
    // refused; else empty.
    const std::string& text() const noexcept { return text_; }
    // The errno of spawnFailed, signalFailed and refused, the group of
    // invalidProcessGroup; else 0.
    std::int32_t code() const noexcept { return code_; }
    const std::optional<UnsafePermission>& permission() const noexcept { return permission_; }
    const char* what() const noexcept override { return description_.c_str(); }

    friend bool operator==(const LaunchError& a, const LaunchError& b) noexcept {
        return a.kind_ == b.kind_ && a.text_ == b.text_ && a.code_ == b.code_ &&
               a.permission_ == b.permission_;
    }

  private:
    LaunchError(Kind kind, std::string text, std::int32_t code, std::optional<UnsafePermission> permission);

    Kind kind_;
    std::string text_;
    std::int32_t code_ = 0;
    std::optional<UnsafePermission> permission_;
    std::string description_;
};

}  // namespace marnow
