// The repository line of the script editor: a handful of hardened git runs.

#include <sys/stat.h>

#include <cmath>
#include <set>

#include "MarnowPlatform/safety/FileFactsReader.hpp"
#include "MarnowPlatform/safety/ScriptFile.hpp"
#include "core/safety/LaunchPermissionPolicy.hpp"

namespace marnow {

namespace {

// A global git option, so it has to stand before the subcommand; the status runs in repoInfo put
// it there through withPrefix.
constexpr const char* kEmptyTree = "--attr-source=4b825dc642cb6eb9a060e54bf8d69288fbee4904";
// Each driver costs four configuration pairs on top of the four fixed ones, so 64 drivers make 260
// pairs, or 521 environment variables with the count.
constexpr std::size_t kMaxFilterDrivers = 64;

std::string trimmed(const std::string& text) {
    const std::size_t start = text.find_first_not_of(" \t\r\n\v\f");
    if (start == std::string::npos) {
        return "";
    }
    const std::size_t end = text.find_last_not_of(" \t\r\n\v\f");
    return text.substr(start, end - start + 1);
}

// The prefix is taken by value, so the caller's list stays intact and can serve the next run.
std::vector<std::string> withPrefix(std::vector<std::string> prefix, const std::vector<std::string>& rest) {
    prefix.insert(prefix.end(), rest.begin(), rest.end());
    return prefix;
}

// Returns the first line that is not empty. Each CR or LF ends a line by itself, so "\r\nfatal:
// x\n" yields two empty lines, which are skipped, and then "fatal: x". Text made only of line
// breaks gives "".
std::string firstLine(const std::string& text) {
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find_first_of("\r\n", start);
        const std::size_t stop = end == std::string::npos ? text.size() : end;
        if (stop > start) {
            return text.substr(start, stop - start);
        }
        start = stop + 1;
    }
    return "";
}

// Shuts out the system and per-user git configuration; the repository's own configuration is still
// read, which is why hardenedGitEnvironment has to override parts of it. LC_ALL=C keeps git's
// messages in English, and repoInfo depends on that when it searches them for fixed phrases.
std::map<std::string, std::string> baseEnvironment() {
    return {{"PATH", "/usr/bin:/bin"},    {"HOME", "/var/empty"},       {"LC_ALL", "C"},
            {"GIT_TERMINAL_PROMPT", "0"}, {"GIT_CONFIG_NOSYSTEM", "1"}, {"GIT_CONFIG_GLOBAL", "/dev/null"},
            {"GIT_ATTR_NOSYSTEM", "1"}};
}

// Resolves links first, so that the file type, the execute bit and the ownership are judged on the
// real file and its real folders, not on the link.
bool usableGit(const std::string& candidate) {
    char* resolved = ::realpath(candidate.c_str(), nullptr);
    if (resolved == nullptr) {
        return false;
    }
    const std::string real(resolved);
    std::free(resolved);  // NOLINT(cppcoreguidelines-no-malloc)
    struct stat st {};
    if (::stat(real.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(real.c_str(), X_OK) != 0) {
        return false;
    }
    // Root owns it and nobody else may change it or a folder above it.
    return !LaunchPermissionPolicy{0}.firstProblem(LaunchTargets{{real}, {}, {}}, FileFactsReader::forJob(0));
}

}  // namespace

std::map<std::string, std::string> ScriptFile::hardenedGitEnvironment(
    const std::vector<std::string>& filterNames) {
    // Pairs given through the environment take precedence over the repository's configuration
    // files. core.fsmonitor and core.hooksPath matter most, because either could make git start a
    // program that the repository chose.
    std::vector<std::pair<std::string, std::string>> pairs{{"core.fsmonitor", "false"},
                                                           {"core.hooksPath", "/dev/null"},
                                                           {"core.untrackedCache", "false"},
                                                           {"core.attributesFile", "/dev/null"}};
    for (const std::string& name : filterNames) {
        for (const char* command : {"clean", "smudge", "process"}) {
            pairs.emplace_back("filter." + name + "." + command, "");
        }
        // A driver marked as required makes git fail when its command is missing, so emptying the
        // commands alone would break the status runs.
        pairs.emplace_back("filter." + name + ".required", "false");
    }
    // git reads keys 0 to count minus 1 and rejects a gap, so the count and the numbering come
    // from the same list. No driver gives a count of 4, one driver gives 8.
    std::map<std::string, std::string> environment{{"GIT_CONFIG_COUNT", std::to_string(pairs.size())}};
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        environment["GIT_CONFIG_KEY_" + std::to_string(i)] = pairs[i].first;
        environment["GIT_CONFIG_VALUE_" + std::to_string(i)] = pairs[i].second;
    }
    return environment;
}

// Splits the output at NUL bytes; each record is a key, a line feed and the value. For the key
// "filter.lfs.clean" the last dot is at index 10, so the name is the 3 characters from index 7,
// "lfs". One unusable key rejects the whole list, since a partial list would leave a driver
// switched on.
std::optional<std::vector<std::string>> ScriptFile::filterDriverNames(const std::string& output) {
    std::vector<std::string> names;
    std::set<std::string> seen;
    std::size_t start = 0;
    while (start < output.size()) {
        const std::size_t nul = output.find('\0', start);
        const std::size_t stop = nul == std::string::npos ? output.size() : nul;
        const std::string piece = output.substr(start, stop - start);
        start = stop + 1;
        if (piece.empty()) {
            continue;
        }
        const std::string key = piece.substr(0, piece.find('\n'));
        // Searching from the end keeps dots inside a driver name: "filter.a.b.clean" gives "a.b".
        const std::size_t lastDot = key.rfind('.');
        // Index 6 is the dot of "filter." itself, so a key such as "filter.clean" names no driver
        // and is rejected.
        if (key.rfind("filter.", 0) != 0 || lastDot == std::string::npos || lastDot <= 6) {
            return std::nullopt;
        }
        if (lastDot < 7) {
            return std::nullopt;
        }
        const std::string name = key.substr(7, lastDot - 7);
        if (name.empty() || name.find('\n') != std::string::npos || name.find('\0') != std::string::npos) {
            return std::nullopt;
        }
        // A driver shows up once for each of its keys; the set keeps one entry while the vector
        // keeps the order of first appearance.
        if (seen.insert(name).second) {
            names.push_back(name);
        }
    }
    if (names.size() > kMaxFilterDrivers) {
        return std::nullopt;
    }
    return names;
}

// A nonzero exit status is not a failure here, because its meaning differs from command to command
// and repoInfo judges it. The timeout is rounded up, so 2.5 seconds reads "3 s".
std::optional<std::string> ScriptFile::gitFailureText(const BoundedRun& run) const {
    if (run.launchError) {
        return "git could not run (" + *run.launchError + ")";
    }
    if (run.timedOut) {
        return "git timed out after " + std::to_string(static_cast<long long>(std::ceil(checkTimeout_))) +
               " s";
    }
    if (run.outputTooLarge) {
        return "git printed too much output";
    }
    return std::nullopt;
}

ScriptFile::RepoInfo ScriptFile::repoInfo(const std::string& path) const {
    std::string git;
    for (const std::string& candidate : gitCandidates_) {
        if (usableGit(candidate)) {
            git = candidate;
            break;
        }
    }
    if (git.empty()) {
        std::string looked;
        for (const std::string& candidate : gitCandidates_) {
            looked += (looked.empty() ? "" : ", ") + candidate;
        }
        return RepoInfo(RepoInfo::Unavailable{"git was not found (looked in " + looked + ")"});
    }
    // "/a/b//" becomes "/a/b", which splits into folder "/a" and name "b"; "/x" has the folder
    // "/". A path without a slash leaves the folder empty and is reported as unavailable below.
    std::string trimmedPath = path;
    while (trimmedPath.size() > 1 && trimmedPath.back() == '/') {
        trimmedPath.pop_back();
    }
    const std::size_t slash = trimmedPath.rfind('/');
    const std::string folder = slash == std::string::npos
                                   ? std::string()
                                   : (slash == 0 ? std::string("/") : trimmedPath.substr(0, slash));
    const std::string name = slash == std::string::npos ? trimmedPath : trimmedPath.substr(slash + 1);
    struct stat st {};
    if (folder.empty() || ::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return RepoInfo(RepoInfo::Unavailable{"the folder " + folder + " does not exist"});
    }

    // This environment serves the queries that come before the driver names are known. The status
    // runs, which may pass file contents through filters, wait for the second environment.
    std::map<std::string, std::string> env1 = baseEnvironment();
    for (auto& [key, value] : hardenedGitEnvironment({})) {
        env1[key] = value;
    }
    struct Failed {
        std::string text;
    };
    // Throws Failed when git did not finish normally, which ends the whole report in the catch
    // below; a nonzero status is returned to the caller. --no-optional-locks keeps status from
    // writing a refreshed index into the user's repository.
    auto run = [&](std::vector<std::string> arguments,
                   const std::map<std::string, std::string>& environment) {
        std::vector<std::string> all{"--no-optional-locks", "-C", folder};
        all.insert(all.end(), arguments.begin(), arguments.end());
        BoundedRun result = runBounded(git, all, environment, "/", checkTimeout_);
        if (auto text = gitFailureText(result)) {
            throw Failed{*text};
        }
        return result;
    };

    try {
        const BoundedRun top = run({"rev-parse", "--show-toplevel"}, env1);
        if (top.status != 0) {
            if (top.output.find("not a git repository") != std::string::npos) {
                return RepoInfo(RepoInfo::NotInRepo{});
            }
            const std::string line = firstLine(top.output);
            return RepoInfo(RepoInfo::Unavailable{
                "git refused: " + (line.empty() ? "exit " + std::to_string(top.status) : line)});
        }
        const std::string root = trimmed(top.output);

        const BoundedRun attributes = run({"rev-parse", "--git-path", "info/attributes"}, env1);
        if (attributes.status == 0) {
            std::string p = trimmed(attributes.output);
            // git may answer relative to the folder given with -C, such as ".git/info/attributes",
            // while this process has its own working directory, so the folder is put in front
            // before stat.
            if (!p.empty() && p.front() != '/') {
                p = folder + "/" + p;
            }
            struct stat info {};
            if (::stat(p.c_str(), &info) == 0 && info.st_size >= 1) {
                return RepoInfo(
                    RepoInfo::Unavailable{"the repository has a non-empty info/attributes, which could name "
                                          "filters; git was not run on it"});
            }
        }

        std::string branch;
        // With -q this exits nonzero without a message when HEAD is detached, and the short commit
        // id is used instead. It also names the branch of a repository that has no commits yet.
        const BoundedRun symbolic = run({"symbolic-ref", "--short", "-q", "HEAD"}, env1);
        if (symbolic.status == 0 && !trimmed(symbolic.output).empty()) {
            branch = trimmed(symbolic.output);
        } else {
            const BoundedRun commit = run({"rev-parse", "--short", "HEAD"}, env1);
            branch = "detached at " +
                     (commit.status == 0 ? trimmed(commit.output) : std::string("an unknown commit"));
        }

        const BoundedRun filters = run({"config", "-z", "--get-regexp", "^filter\\."}, env1);
        std::vector<std::string> names;
        // git config exits with 1 when no key matches, which just means there are no drivers, so
        // the name list stays empty.
        if (filters.status != 0 && filters.status != 1) {
            return RepoInfo(RepoInfo::Unavailable{
                "git config exited with " + std::to_string(filters.status) +
                ", so the list of filter drivers cannot be trusted; git status was not run "
                "on it"});
        }
        if (filters.status == 0) {
            auto found = filterDriverNames(filters.output);
            if (!found) {
                return RepoInfo(
                    RepoInfo::Unavailable{"the repository defines a filter driver that cannot be switched "
                                          "off safely; git status was not "
                                          "run on it"});
            }
            names = std::move(*found);
        }
        std::map<std::string, std::string> env2 = baseEnvironment();
        for (auto& [key, value] : hardenedGitEnvironment(names)) {
            env2[key] = value;
        }
        // The status runs read attributes from the empty tree, so that no
        // attributes file of the work tree can select a filter. git before
        // 2.40 (Debian 12 has 2.39) has no --attr-source and refuses it as
        // an unknown option: then the runs go without it, which stays safe
        // because every filter driver that the configuration defines has
        // been switched off above (an attribute can only select a driver,
        // and a driver without commands runs nothing).
        std::vector<std::string> attributeSource{kEmptyTree};
        // Untracked files are left out here, so a stray new file does not mark the repository as
        // dirty.
        BoundedRun repoStatus =
            run(withPrefix(attributeSource,
                           {"status", "--porcelain=v1", "--untracked-files=no", "--ignore-submodules=all"}),
                env2);
        // 129 is git's exit status for a usage error; the text is tested too, so that another
        // usage error is not retried. Clearing the list also drops the option from the file's run
        // below.
        if (repoStatus.status == 129 && repoStatus.output.find("--attr-source") != std::string::npos) {
            attributeSource.clear();
            repoStatus = run(withPrefix(attributeSource, {"status", "--porcelain=v1", "--untracked-files=no",
                                                          "--ignore-submodules=all"}),
                             env2);
        }
        // Without --untracked-files=no, an untracked script is by default listed and counts as
        // dirty, even when the repository as a whole does not. The "--" keeps a name that begins
        // with a dash from being read as an option.
        const BoundedRun fileStatus = run(
            withPrefix(attributeSource, {"status", "--porcelain=v1", "--ignore-submodules=all", "--", name}),
            env2);
        if (repoStatus.status != 0 || fileStatus.status != 0) {
            return RepoInfo(RepoInfo::Unavailable{"git status failed"});
        }
        return RepoInfo(RepoInfo::Repo{root, branch, !trimmed(repoStatus.output).empty(),
                                       !trimmed(fileStatus.output).empty()});
    } catch (const Failed& failed) {
        return RepoInfo(RepoInfo::Unavailable{failed.text});
    }
}

}  // namespace marnow
