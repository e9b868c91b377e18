// What a launch executes, imports and searches: the targets that the launch
// permission rules (LaunchPermissionPolicy.hpp) judge before a job starts.
//
//   - targets(): from the job's command: the program (looked up on PATH when
//     it is a bare name), the programs wrappers hand over to, the interpreter
//     and its script, the code a python -m run imports, what can still be
//     judged when the script cannot be resolved, what the interpreter's own
//     options load (node's -r/--require/--import/--loader modules, perl's
//     and ruby's -I folders, ruby's -r files named by a path), and python's
//     -X pycache_prefix folder;
//   - effectiveEnvironment(): the environment the real program receives once
//     the env wrappers in argv are applied;
//   - environmentTargets(): what the code-loading variables add (library and
//     module search paths, inserted libraries, start-up files, module
//     options). The Linux loaders' LD_PRELOAD, LD_AUDIT (files),
//     LD_LIBRARY_PATH and GCONV_PATH (folders) are judged beside the macOS
//     table: the shim does not load what the job's environment preloads.
//     The loader's own variables are split as ld.so splits them (the library
//     path at ":" and ";", preloads at blanks and ":"), and an entry holding
//     a token the loader expands ($LIB, $PLATFORM, $ORIGIN, braced or not)
//     is unresolved with a reason of its own.
//
// Every word and value is read as the program that reads it takes it.
// Nothing in a launch expands "~": exec, the loader and the interpreters take
// "~/x" from the working folder, so such an entry, like any other that is
// relative for its reader, is unresolved with a reason that says so (and
// names the absolute path "~" stands for); bash and sh expand BASH_ENV and
// ENV themselves, so a value they would change is unresolved too.
//
// Whatever cannot be located or judged becomes an `unresolved` entry, which
// refuses the launch as unverifiable. Pure: every file-system question goes
// through the functions passed in. Safe from any thread; the variable tables
// are built once on first use.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/job/JobDefinition.hpp"
#include "core/safety/CommandWrappers.hpp"
#include "core/safety/LaunchPermissionPolicy.hpp"

namespace marnow {

struct LaunchPermissionTargets {
    using Exists = std::function<bool(const std::string&)>;
    using Realpath = std::function<std::optional<std::string>(const std::string&)>;
    // The names in a folder: empty when the path does not exist or is not a
    // folder; nothing when it cannot be listed.
    using ListDirectory = std::function<std::optional<std::vector<std::string>>(const std::string&)>;
    // For a module name, the file the job's python would import, or nothing.
    // An empty function means no answer can be had (not asked at all).
    using ModuleOrigin = std::function<std::optional<std::string>(const std::string&)>;

    // The targets of the job's command. `home` names the path a "~" word
    // stands for in a refusal, and goes, trimmed of one trailing slash, to
    // the wrapper walk; `searchPath` is the PATH of the launch (absent: a bare
    // program name cannot be judged); `pythonPath` the PYTHONPATH the
    // interpreter will see.
    static LaunchTargets targets(const JobDefinition& job, const std::string& home,
                                 const std::optional<std::string>& searchPath, const Exists& exists,
                                 const Realpath& realpath, const ListDirectory& listDirectory,
                                 const ModuleOrigin& moduleOrigin,
                                 const std::optional<std::string>& pythonPath);

    // The names of the variables that load code: the macOS table's 20 and the
    // Linux loaders' LD_PRELOAD, LD_AUDIT, LD_LIBRARY_PATH and GCONV_PATH.
    static const std::set<std::string, std::less<>>& codeLoadingVariables();

    // The environment of the final program after argv's env wrappers, or
    // nothing when the wrapper chain cannot be followed.
    static std::optional<EnvironmentMap> effectiveEnvironment(const JobDefinition& job,
                                                              const std::string& home,
                                                              const EnvironmentMap& environment);

    // The targets contributed by the code-loading variables of an effective
    // environment.
    static LaunchTargets environmentTargets(const EnvironmentMap& environment, const std::string& home,
                                            const Exists& exists, const Realpath& realpath,
                                            const ListDirectory& listDirectory);

    // Each path once, first occurrence first, followed by its resolved form
    // when that differs and is not yet listed.
    static std::vector<std::string> withRealPaths(const std::vector<std::string>& paths,
                                                  const Realpath& realpath);

    // "<folder> (link to a missing target)" for each entry folder that does
    // not resolve but whose name its parent lists (or whose parent cannot be
    // listed).
    static std::vector<std::string> missingEntryTargets(const std::vector<std::string>& entryDirectories,
                                                        const Realpath& realpath,
                                                        const ListDirectory& listDirectory);
};

}  // namespace marnow
