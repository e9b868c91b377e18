#include "MarnowPlatform/safety/LaunchPermissionProbe.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <unicode/utf8.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <thread>

#include "MarnowPlatform/fs/FolderNames.hpp"
#include "MarnowPlatform/fs/VolumeCalls.hpp"
#include "MarnowPlatform/process/BoundedRun.hpp"
#include "MarnowPlatform/safety/FileFactsReader.hpp"
#include "core/safety/ScriptResolver.hpp"
#include "core/settings/SpawnPath.hpp"
#include "core/text/PathComponents.hpp"
#include "core/text/UTF8.hpp"

namespace marnow {

namespace {

using namespace std::chrono_literals;

// More output than any module search prints; beyond it the answer is nothing.
constexpr std::size_t kMaxSearchOutput = 4 * 1024 * 1024;
constexpr std::chrono::milliseconds kSearchPollInterval{10};

bool startsWith(std::string_view text, std::string_view prefix) noexcept {
    return text.substr(0, prefix.size()) == prefix;
}

// Lines split at every line break python could print, empty lines dropped.
std::vector<std::string> outputLines(const std::string& text) {
    std::vector<std::string> lines;
    const auto length = static_cast<std::int32_t>(text.size());
    std::int32_t start = 0;
    std::int32_t at = 0;
    auto push = [&](std::int32_t end) {
        if (end > start) {
            lines.push_back(
                text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
        }
    };
    while (at < length) {
        const std::int32_t here = at;
        UChar32 c = 0;
        U8_NEXT(text.data(), at, length, c);
        if ((c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029) {
            push(here);
            start = at;
        }
    }
    push(length);
    return lines;
}

LaunchTargets merged(LaunchTargets a, const LaunchTargets& b) {
    a.paths.insert(a.paths.end(), b.paths.begin(), b.paths.end());
    a.unresolved.insert(a.unresolved.end(), b.unresolved.begin(), b.unresolved.end());
    a.entryDirectories.insert(a.entryDirectories.end(), b.entryDirectories.begin(), b.entryDirectories.end());
    a.unresolvedWhy.insert(b.unresolvedWhy.begin(), b.unresolvedWhy.end());
    return a;
}

bool isCodeLoading(const std::string& name) {
    return startsWith(name, "DYLD_") || startsWith(name, "LD_") ||
           LaunchPermissionTargets::codeLoadingVariables().contains(name);
}

class FileActions {
  public:
    FileActions() { ready_ = ::posix_spawn_file_actions_init(&actions_) == 0; }
    ~FileActions() {
        if (ready_) {
            ::posix_spawn_file_actions_destroy(&actions_);
        }
    }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
    bool ready() const noexcept { return ready_; }
    posix_spawn_file_actions_t* get() noexcept { return &actions_; }

  private:
    posix_spawn_file_actions_t actions_{};
    bool ready_ = false;
};

class SpawnAttributes {
  public:
    SpawnAttributes() { ready_ = ::posix_spawnattr_init(&attributes_) == 0; }
    ~SpawnAttributes() {
        if (ready_) {
            ::posix_spawnattr_destroy(&attributes_);
        }
    }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    bool ready() const noexcept { return ready_; }
    posix_spawnattr_t* get() noexcept { return &attributes_; }

  private:
    posix_spawnattr_t attributes_{};
    bool ready_ = false;
};

// A child as seen without reaping it: while it is not reaped its pid, and
// so its process group id, cannot go to another process.
enum class ChildState { running, exited, gone };

ChildState childState(pid_t pid) {
    for (;;) {
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
            return info.si_pid == pid ? ChildState::exited : ChildState::running;
        }
        if (errno != EINTR) {
            // Reaped by someone else: its ids may already be another's.
            return ChildState::gone;
        }
    }
}

// Reads what the pipe holds now. Sets eof at end of file.
void drainOutput(int readEnd, std::string& output, bool& overflow, bool& eof) {
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(readEnd, buffer, sizeof buffer);
        if (n > 0) {
            if (output.size() + static_cast<std::size_t>(n) > kMaxSearchOutput) {
                overflow = true;
            } else {
                output.append(buffer, static_cast<std::size_t>(n));
            }
            continue;
        }
        if (n == 0) {
            eof = true;
        } else if (errno == EINTR) {
            continue;
        }
        return;
    }
}

// Reads the child's output until it exits (left unreaped), is gone, or the
// limit passes (running). Between two looks it waits for output for at most
// the poll interval; once the output reached its end, poll would return at
// once, so it sleeps the interval instead.
ChildState waitReading(pid_t pid, int readEnd, std::string& output, bool& overflow, bool& eof,
                       std::chrono::milliseconds limit, const std::function<void()>& onLook) {
    const auto deadline = monotonicNow() + limit;
    for (;;) {
        if (onLook) {
            onLook();
        }
        if (eof) {
            std::this_thread::sleep_for(kSearchPollInterval);
        } else {
            pollfd waitFor{readEnd, POLLIN, 0};
            ::poll(&waitFor, 1, static_cast<int>(kSearchPollInterval.count()));
            drainOutput(readEnd, output, overflow, eof);
        }
        const ChildState state = childState(pid);
        if (state != ChildState::running) {
            // What it wrote just before it ended.
            drainOutput(readEnd, output, overflow, eof);
            return state;
        }
        if (monotonicNow() >= deadline) {
            return ChildState::running;
        }
    }
}

}  // namespace

// Each system operation below is a call on a path the job names: on the
// daemon's launch check it goes through the thread's volume calls, and a
// path that does not answer reads as missing (the check's caller then says
// that it does not answer).

bool LaunchPermissionProbe::systemExists(const std::string& path) {
    const PathCall call(path);
    return call && ::access(path.c_str(), F_OK) == 0;
}

std::optional<std::string> LaunchPermissionProbe::systemRealpath(const std::string& path) {
    const PathCall call(path);
    if (!call) {
        return std::nullopt;
    }
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) {
        return std::nullopt;
    }
    std::string out(resolved);
    std::free(resolved);  // NOLINT(cppcoreguidelines-no-malloc)
    return out;
}

std::optional<std::vector<std::string>> LaunchPermissionProbe::systemListDirectory(const std::string& path) {
    const PathCall call(path);
    if (!call) {
        return std::nullopt;
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) {
            return std::vector<std::string>{};
        }
        return std::nullopt;
    }
    if (!S_ISDIR(st.st_mode)) {
        return std::vector<std::string>{};
    }
    return folderNames(path);
}

std::optional<std::string> LaunchPermissionProbe::foreignWriteACL(const std::string& path,
                                                                  std::uint32_t jobUid) {
    return FileFactsReader::foreignWriteACL(path, jobUid);
}

const std::string& LaunchPermissionProbe::moduleSearchScript() {
    static const std::string script =
        "import sys, sysconfig\n"
        "from importlib.machinery import PathFinder\n"
        "paths = list(sys.path)\n"
        "for key in ('purelib', 'platlib'):\n"
        "    d = sysconfig.get_paths().get(key)\n"
        "    if d and d not in paths:\n"
        "        paths.append(d)\n"
        "parts = sys.argv[1].split('.')\n"
        "search = paths\n"
        "spec = None\n"
        "for i in range(1, len(parts) + 1):\n"
        "    spec = PathFinder.find_spec('.'.join(parts[:i]), search)\n"
        "    if spec is None:\n"
        "        break\n"
        "    search = list(spec.submodule_search_locations or [])\n"
        "    if not search:\n"
        "        break\n"
        "origin = (spec.origin or '') if spec is not None else ''\n"
        "sys.stdout.write('MNORIGIN:' + origin + '\\n' + 'MNPATHS:' + ':'.join(paths) + '\\n')\n";
    return script;
}

std::optional<std::string> LaunchPermissionProbe::originFromOutput(const std::string& output) {
    if (!isWellFormedUTF8(output)) {
        return std::nullopt;
    }
    std::optional<std::string> origin;
    std::optional<std::string> paths;
    int origins = 0;
    int pathLines = 0;
    for (const std::string& line : outputLines(output)) {
        if (startsWith(line, "MNORIGIN:")) {
            ++origins;
            origin = line.substr(9);
        } else if (startsWith(line, "MNPATHS:")) {
            ++pathLines;
            paths = line.substr(8);
        }
    }
    if (origins != 1 || pathLines != 1 || origin->empty() || !startsWith(*origin, "/")) {
        return std::nullopt;
    }
    struct stat st {};
    if (const PathCall call(*origin); !call || ::stat(origin->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return std::nullopt;
    }
    std::size_t start = 0;
    while (start <= paths->size()) {
        const std::size_t colon = paths->find(':', start);
        const std::size_t end = colon == std::string::npos ? paths->size() : colon;
        std::string entry = paths->substr(start, end - start);
        if (!entry.empty()) {
            if (entry.back() != '/') {
                entry += '/';
            }
            if (startsWith(*origin, entry)) {
                return origin;
            }
        }
        if (colon == std::string::npos) {
            break;
        }
        start = colon + 1;
    }
    return std::nullopt;
}

std::optional<std::string> LaunchPermissionProbe::moduleSearchRun(const std::string& interpreter,
                                                                  const std::string& module,
                                                                  const EnvironmentMap& environment,
                                                                  const std::string& workingDirectory,
                                                                  ModuleSearchLimits limits) {
    int ends[2] = {-1, -1};
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        return std::nullopt;
    }
    FileActions actions;
    SpawnAttributes attributes;
    int rc = (actions.ready() && attributes.ready()) ? 0 : ENOMEM;
    sigset_t empty;
    sigset_t all;
    ::sigemptyset(&empty);
    ::sigfillset(&all);
    if (rc == 0) {
        rc = ::posix_spawn_file_actions_adddup2(actions.get(), ends[1], 1);
    }
    if (rc == 0) {
        rc = ::posix_spawn_file_actions_addopen(actions.get(), 2, "/dev/null", O_WRONLY, 0);
    }
    if (rc == 0) {
        rc = ::posix_spawn_file_actions_addchdir_np(actions.get(), workingDirectory.c_str());
    }
    if (rc == 0) {
        rc = ::posix_spawn_file_actions_addclosefrom_np(actions.get(), 3);
    }
    if (rc == 0) {
        rc = ::posix_spawnattr_setsigmask(attributes.get(), &empty);
    }
    if (rc == 0) {
        rc = ::posix_spawnattr_setsigdefault(attributes.get(), &all);
    }
    if (rc == 0) {
        rc = ::posix_spawnattr_setpgroup(attributes.get(), 0);
    }
    if (rc == 0) {
        rc = ::posix_spawnattr_setflags(
            attributes.get(),
            static_cast<short>(POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK));
    }
    std::vector<std::string> words{interpreter, "-I", "-S", "-c", moduleSearchScript(), module};
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    std::vector<std::string> variables;
    for (const auto& [name, value] : environment) {
        if (!isCodeLoading(name)) {
            variables.push_back(name + "=" + value);
        }
    }
    std::vector<char*> envp;
    for (std::string& variable : variables) {
        envp.push_back(variable.data());
    }
    envp.push_back(nullptr);

    pid_t pid = -1;
    if (rc == 0) {
        rc = ::posix_spawn(&pid, interpreter.c_str(), actions.get(), attributes.get(), argv.data(),
                           envp.data());
    }
    ::close(ends[1]);
    if (rc != 0) {
        ::close(ends[0]);
        return std::nullopt;
    }
    const int flags = ::fcntl(ends[0], F_GETFL);
    ::fcntl(ends[0], F_SETFL, flags | O_NONBLOCK);

    std::string output;
    bool overflow = false;
    bool eof = false;
    ChildState state = waitReading(pid, ends[0], output, overflow, eof, limits.run, limits.onLook);
    const bool timedOut = state == ChildState::running;
    if (timedOut) {
        ::kill(pid, SIGTERM);
        state = waitReading(pid, ends[0], output, overflow, eof, limits.grace, limits.onLook);
    }
    ::close(ends[0]);
    if (state == ChildState::gone) {
        // Someone else reaped it: no signal may follow.
        return std::nullopt;
    }
    // Not reaped yet, so its group is still its own: whatever it started
    // there goes with it, and a search still running ends.
    ::killpg(pid, SIGKILL);
    int waitStatus = 0;
    pid_t reaped = -1;
    while ((reaped = ::waitpid(pid, &waitStatus, 0)) < 0 && errno == EINTR) {
    }
    if (reaped != pid || timedOut || overflow || !WIFEXITED(waitStatus) || WEXITSTATUS(waitStatus) != 0) {
        return std::nullopt;
    }
    return originFromOutput(output);
}

LaunchPermissionTargets::ModuleOrigin LaunchPermissionProbe::pythonModuleOrigin(
    const JobDefinition& job, const std::string& home, const EnvironmentMap& environment,
    std::uint32_t jobUid) {
    const ScriptResolver resolver(home, systemExists, ScriptResolver::HomeWords::asLaunched);
    const ResolvedScript resolved = resolver.resolve(job);
    const auto* module = resolved.as<ResolvedScript::Module>();
    if (module == nullptr || module->interpreter.kind != ScriptKind::python) {
        return {};
    }
    const LaunchPermissionTargets::ModuleOrigin nothing =
        [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
    const std::string workingDirectory =
        job.workingDirectory.value_or(std::string(JobDefinition::defaultWorkingDirectory));
    if (!startsWith(workingDirectory, "/")) {
        return nothing;
    }
    std::string interpreter;
    if (startsWith(module->interpreter.path, "/")) {
        interpreter = module->interpreter.path;
    } else if (module->interpreter.path.find('/') != std::string::npos) {
        // Relative to the working folder, not looked up on PATH: the check
        // refuses it without asking.
        return nothing;
    } else {
        const auto path = environment.find("PATH");
        if (path == environment.end()) {
            return nothing;
        }
        std::size_t start = 0;
        const std::string& value = path->second;
        while (start <= value.size()) {
            const std::size_t colon = value.find(':', start);
            const std::size_t end = colon == std::string::npos ? value.size() : colon;
            const std::string entry = value.substr(start, end - start);
            if (startsWith(entry, "/")) {
                const std::string candidate =
                    entry + (entry.back() == '/' ? "" : "/") + module->interpreter.path;
                if (systemExists(candidate)) {
                    interpreter = candidate;
                    break;
                }
            }
            if (colon == std::string::npos) {
                break;
            }
            start = colon + 1;
        }
        if (interpreter.empty()) {
            return nothing;
        }
    }
    // Never run an interpreter that someone else could have changed.
    std::vector<std::string> paths{interpreter};
    if (auto resolvedPath = systemRealpath(interpreter); resolvedPath && *resolvedPath != interpreter) {
        paths.push_back(*resolvedPath);
    }
    if (LaunchPermissionPolicy{jobUid}.firstProblem(LaunchTargets{paths, {}, {}},
                                                    FileFactsReader::forJob(jobUid))) {
        return {};
    }
    const std::string name = module->name;
    return [name, interpreter, environment,
            workingDirectory](const std::string& asked) -> std::optional<std::string> {
        if (asked != name) {
            return std::nullopt;
        }
        return moduleSearchRun(interpreter, name, environment, workingDirectory);
    };
}

std::optional<UnsafePermission> LaunchPermissionProbe::check(const JobDefinition& job,
                                                             const std::string& home,
                                                             const EnvironmentMap& environment,
                                                             std::uint32_t jobUid) {
    const EnvironmentMap e0 = SpawnPath::applying(environment);
    const EnvironmentMap e = LaunchPermissionTargets::effectiveEnvironment(job, home, e0).value_or(e0);
    const LaunchPermissionTargets::ModuleOrigin origin = pythonModuleOrigin(job, home, e, jobUid);
    const auto path = e0.find("PATH");
    const auto pythonPath = e.find("PYTHONPATH");
    const LaunchTargets commandTargets = LaunchPermissionTargets::targets(
        job, home, path == e0.end() ? std::nullopt : std::optional<std::string>(path->second), systemExists,
        systemRealpath, systemListDirectory, origin,
        pythonPath == e.end() ? std::nullopt : std::optional<std::string>(pythonPath->second));
    const LaunchTargets environmentTargets = LaunchPermissionTargets::environmentTargets(
        e, home, systemExists, systemRealpath, systemListDirectory);
    return LaunchPermissionPolicy{jobUid}.firstProblem(merged(commandTargets, environmentTargets),
                                                       FileFactsReader::forJob(jobUid));
}

std::optional<UnsafePermission> LaunchPermissionProbe::checkPaths(const std::vector<std::string>& paths,
                                                                  std::uint32_t jobUid) {
    std::vector<std::string> judged;
    for (const std::string& path : paths) {
        if (!startsWith(path, "/") || path == "/dev/null") {
            continue;
        }
        judged.push_back(path);
        const auto resolved = systemRealpath(path);
        if (resolved && *resolved != path) {
            judged.push_back(*resolved);
        } else if (auto parent = systemRealpath(parentOf(path))) {
            judged.push_back(*parent);
        }
    }
    return LaunchPermissionPolicy{jobUid}.firstProblem(LaunchTargets{judged, {}, {}},
                                                       FileFactsReader::forJob(jobUid));
}

std::optional<UnsafePermission> LaunchPermissionProbe::rootStrictProblem(
    const std::vector<std::string>& required, const std::vector<std::string>& optional) {
    for (const std::string& path : required) {
        struct stat st {};
        if (startsWith(path, "/") && ::stat(path.c_str(), &st) != 0) {
            return UnsafePermission{
                path, 0, 0, "does not exist (a root job's program and working directory must exist)", false};
        }
    }
    std::vector<std::string> all = required;
    all.insert(all.end(), optional.begin(), optional.end());
    for (const std::string& path : all) {
        if (!startsWith(path, "/") || path == "/dev/null") {
            continue;
        }
        std::vector<std::string> forms{path};
        if (auto resolved = systemRealpath(path)) {
            forms.push_back(*resolved);
        } else if (auto parent = systemRealpath(parentOf(path))) {
            forms.push_back(*parent);
        }
        for (const std::string& form : forms) {
            std::string prefix;
            std::size_t start = 1;
            while (start <= form.size()) {
                const std::size_t slash = form.find('/', start);
                const std::size_t end = slash == std::string::npos ? form.size() : slash;
                if (end > start) {
                    prefix += "/" + form.substr(start, end - start);
                    struct stat st {};
                    if (::lstat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
                        (st.st_mode & S_ISVTX) != 0) {
                        return UnsafePermission{
                            prefix, static_cast<std::uint32_t>(st.st_mode & 07777),
                            static_cast<std::uint32_t>(st.st_uid),
                            "is a sticky directory (every account can create entries in it)", false};
                    }
                }
                if (slash == std::string::npos) {
                    break;
                }
                start = slash + 1;
            }
        }
    }
    return std::nullopt;
}

}  // namespace marnow
