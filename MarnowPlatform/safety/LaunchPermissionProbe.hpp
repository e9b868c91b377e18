// The launch-permission probe: the launch safety rules run against the real
// file system before a job starts.
//
//   - check(): the full check of one job: the targets of its command and of
//     its code-loading environment, every one judged with every folder above
//     it (owner, group and other write bits, POSIX ACL entries granting write
//     to anyone but root and the job's user; unreadable ACL data fails
//     closed). A python -m job's module is located by running the job's
//     interpreter once with a fixed search program, only after the
//     interpreter itself passed the rules, under a 10 s limit (SIGTERM, then
//     SIGKILL 2 s later);
//   - checkPaths(): the same rules for a plain list of paths (root jobs, the
//     programs the privileged helper installs);
//   - rootStrictProblem(): a root job's required paths must exist, and no
//     path may lie under a sticky folder;
//   - foreignWriteACL(): the ACL finding of one path.
//
// Stateless; blocking; safe from several threads at once (the module search
// child is created, waited for and reaped inside one call).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/job/JobDefinition.hpp"
#include "core/safety/CommandWrappers.hpp"
#include "core/safety/LaunchPermissionPolicy.hpp"
#include "core/safety/LaunchPermissionTargets.hpp"

namespace marnow {

// How long the module search may run before SIGTERM, and how long after it
// before SIGKILL.
struct ModuleSearchLimits {
    std::chrono::milliseconds run{10000};
    std::chrono::milliseconds grace{2000};
    // Called at each look at the running child (every 10 ms at most): tests
    // count the looks.
    std::function<void()> onLook{};
};

struct LaunchPermissionProbe {
    // `environment` is the one the launch would start the job with, before
    // the spawn PATH rewrite.
    static std::optional<UnsafePermission> check(const JobDefinition& job, const std::string& home,
                                                 const EnvironmentMap& environment, std::uint32_t jobUid);

    static std::optional<UnsafePermission> checkPaths(const std::vector<std::string>& paths,
                                                      std::uint32_t jobUid);

    static std::optional<UnsafePermission> rootStrictProblem(const std::vector<std::string>& required,
                                                             const std::vector<std::string>& optional);

    static std::optional<std::string> foreignWriteACL(const std::string& path, std::uint32_t jobUid);

    // The system operations handed to the pure rules.
    static bool systemExists(const std::string& path);
    static std::optional<std::string> systemRealpath(const std::string& path);
    static std::optional<std::vector<std::string>> systemListDirectory(const std::string& path);

    // The module search: the origin the interpreter would import for the job's
    // module, as an operation (empty when the job runs no python module).
    static LaunchPermissionTargets::ModuleOrigin pythonModuleOrigin(const JobDefinition& job,
                                                                    const std::string& home,
                                                                    const EnvironmentMap& environment,
                                                                    std::uint32_t jobUid);

    // The python program that prints "MNORIGIN:<origin>" and
    // "MNPATHS:<search path>" for the module named as its argument.
    static const std::string& moduleSearchScript();

    // Runs the search with the interpreter in the working directory with the
    // environment stripped of every code-loading variable (DYLD_* and LD_*
    // included). Nothing on any failure: no start, a limit reached, a nonzero
    // status, output that is not UTF-8 or not as expected.
    static std::optional<std::string> moduleSearchRun(const std::string& interpreter,
                                                      const std::string& module,
                                                      const EnvironmentMap& environment,
                                                      const std::string& workingDirectory,
                                                      ModuleSearchLimits limits = ModuleSearchLimits());

    // The answer of a search run's output: the origin when exactly one line of
    // each marker is present and the origin is a regular file under one of
    // the search folders.
    static std::optional<std::string> originFromOutput(const std::string& output);
};

}  // namespace marnow
