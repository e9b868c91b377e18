#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/safety/LaunchPermissionTargets.hpp"

namespace marnow {
namespace {

using Strings = std::vector<std::string>;

// A small file system: existing paths, links (path -> real path) and folder
// listings.
struct FakeFS {
    std::set<std::string> existing;
    std::map<std::string, std::string> links;
    std::map<std::string, Strings> listings;

    LaunchPermissionTargets::Exists exists() const {
        return [this](const std::string& p) { return existing.contains(p); };
    }
    LaunchPermissionTargets::Realpath realpath() const {
        return [this](const std::string& p) -> std::optional<std::string> {
            if (auto link = links.find(p); link != links.end()) {
                return link->second;
            }
            return existing.contains(p) ? std::optional<std::string>(p) : std::nullopt;
        };
    }
    LaunchPermissionTargets::ListDirectory list() const {
        return [this](const std::string& p) -> std::optional<Strings> {
            if (auto found = listings.find(p); found != listings.end()) {
                return found->second;
            }
            return Strings{};
        };
    }
};

JobDefinition job(Strings argv, std::optional<std::string> wd = std::nullopt) {
    return JobDefinition("com.example.job", std::move(argv), true, "", std::move(wd), JobEnvironment{},
                         std::nullopt, std::nullopt, Triggers{}, Limits{}, Policy{}, std::nullopt);
}

LaunchTargets targetsOf(const FakeFS& fs, const JobDefinition& j, std::optional<std::string> searchPath,
                        const LaunchPermissionTargets::ModuleOrigin& origin = {},
                        std::optional<std::string> pythonPath = std::nullopt) {
    return LaunchPermissionTargets::targets(j, "/Users/u", searchPath, fs.exists(), fs.realpath(), fs.list(),
                                            origin, pythonPath);
}

TEST(LaunchPermissionTargets, ProgramInterpreterAndScript) {
    FakeFS fs;
    fs.existing = {"/usr/bin", "/usr/bin/python3", "/opt/s/run.py"};
    fs.links = {{"/usr/bin/python3", "/usr/bin/python3.11"}};
    EXPECT_EQ(targetsOf(fs, job({"python3", "/opt/s/run.py"}), "/usr/local/bin:/usr/bin"),
              (LaunchTargets{{"/usr/bin", "/usr/bin/python3", "/usr/bin/python3.11", "/opt/s/run.py"},
                             {},
                             {"/usr/local/bin"}}));

    // Bare names that cannot be judged: an empty PATH entry first, no PATH at
    // all, a relative word with a slash.
    EXPECT_EQ(targetsOf(fs, job({"python3", "/opt/s/run.py"}), ":/usr/bin").unresolved,
              (Strings{"python3", "python3"}));
    EXPECT_EQ(targetsOf(fs, job({"python3", "/opt/s/run.py"}), std::nullopt).unresolved,
              (Strings{"python3", "python3"}));
    EXPECT_EQ(targetsOf(fs, job({"./run.sh"}), "/usr/bin").unresolved, (Strings{"./run.sh"}));
    EXPECT_EQ(targetsOf(fs, job({"~/bin/tool"}), "/usr/bin").paths, (Strings{"/Users/u/bin/tool"}));
}

TEST(LaunchPermissionTargets, WrappersAndTheirEnvironments) {
    FakeFS fs;
    fs.existing = {"/usr/bin/env", "/usr/bin/python3", "/s/a.py", "/usr/bin"};
    // env -i drops PATH: python3 is looked up in /usr/bin and /bin for the
    // stage and again as the script's interpreter.
    const LaunchTargets t =
        targetsOf(fs, job({"/usr/bin/env", "-i", "python3", "/s/a.py"}), "/opt/bin:/usr/bin");
    EXPECT_EQ(t.paths, (Strings{"/usr/bin/env", "/usr/bin", "/usr/bin/python3", "/s/a.py"}));
    EXPECT_TRUE(t.unresolved.empty());
    // A wrapper option the walk cannot follow.
    EXPECT_EQ(targetsOf(fs, job({"/usr/bin/env", "-S", "python3 x.py"}), "/usr/bin").unresolved,
              (Strings{"env options"}));
}

TEST(LaunchPermissionTargets, MissingScriptsAndPycachePrefix) {
    FakeFS fs;
    fs.existing = {"/bin/sh", "/opt/s"};
    fs.listings = {{"/opt/s", {"gone.sh"}}};
    // Named but missing: its folder becomes an entry folder.
    EXPECT_EQ(targetsOf(fs, job({"/bin/sh", "/opt/s/new.sh"}), "/usr/bin"),
              (LaunchTargets{{"/bin/sh", "/opt/s/new.sh"}, {}, {"/opt/s"}}));
    // A dangling link of that name cannot be judged.
    EXPECT_EQ(targetsOf(fs, job({"/bin/sh", "/opt/s/gone.sh"}), "/usr/bin").unresolved,
              (Strings{"/opt/s/gone.sh (link to a missing target)"}));

    fs.existing.insert("/usr/bin/python3");
    const LaunchTargets pyc =
        targetsOf(fs, job({"/usr/bin/python3", "-X", "pycache_prefix=/tmp/pyc", "-c", "x"}), "/usr/bin");
    EXPECT_EQ(pyc.paths, (Strings{"/usr/bin/python3", "/tmp/pyc"}));
    EXPECT_EQ(pyc.entryDirectories, (Strings{"/tmp/pyc"}));
    EXPECT_EQ(
        targetsOf(fs, job({"/usr/bin/python3", "-Xpycache_prefix=cache", "-c", "x"}), "/usr/bin").unresolved,
        (Strings{"pycache_prefix=cache"}));
}

TEST(LaunchPermissionTargets, PythonModuleRun) {
    FakeFS fs;
    fs.existing = {"/usr/bin/python3", "/w", "/w/tool.py", "/opt/lib"};
    fs.listings = {{"/w", {"tool.py", "__pycache__"}}, {"/w/__pycache__", {"tool.cpython-311.pyc"}}};
    fs.existing.insert("/w/__pycache__/tool.cpython-311.pyc");
    fs.existing.insert("/w/__pycache__");
    int asked = 0;
    const LaunchPermissionTargets::ModuleOrigin origin =
        [&asked](const std::string&) -> std::optional<std::string> {
        ++asked;
        return std::nullopt;
    };
    const LaunchTargets local =
        targetsOf(fs, job({"/usr/bin/python3", "-m", "tool"}, "/w"), "/usr/bin", origin, "/opt/lib::rel");
    EXPECT_EQ(asked, 0) << "found in the working directory";
    EXPECT_EQ(local.paths,
              (Strings{"/usr/bin/python3", "/w/tool.py", "/w/__pycache__/tool.cpython-311.pyc"}));
    EXPECT_EQ(local.unresolved, (Strings{"PYTHONPATH (empty entry)", "rel"}));
    EXPECT_EQ(local.entryDirectories, (Strings{"/w", "/opt/lib", "/w/__pycache__", "/w/tool.py"}));

    // Not found locally: the interpreter is asked, and no answer is
    // unverifiable.
    const LaunchTargets elsewhere =
        targetsOf(fs, job({"/usr/bin/python3", "-m", "other"}, "/w"), "/usr/bin", origin);
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(elsewhere.unresolved, (Strings{"other (not located on the interpreter's module path)"}));
    const LaunchPermissionTargets::ModuleOrigin site = [](const std::string&) -> std::optional<std::string> {
        return "/lib/site/pkg/tool.py";
    };
    fs.existing.insert("/lib/site/pkg/tool.py");
    const LaunchTargets found =
        targetsOf(fs, job({"/usr/bin/python3", "-m", "pkg.tool"}, "/w"), "/usr/bin", site);
    EXPECT_TRUE(found.unresolved.empty());
    EXPECT_EQ(found.paths.back(), "/lib/site/pkg/tool.py");
    EXPECT_EQ(Strings(found.entryDirectories.end() - 2, found.entryDirectories.end()),
              (Strings{"/lib/site/pkg", "/lib/site"}));
}

TEST(LaunchPermissionTargets, CodeLoadingEnvironment) {
    FakeFS fs;
    fs.existing = {"/opt/zsh/.zshrc"};
    fs.links = {{"/opt/x/../lib", "/opt/lib"}};
    const LaunchTargets t = LaunchPermissionTargets::environmentTargets(
        {{"PYTHONPATH", "/opt/a::~/b"},
         {"DYLD_LIBRARY_PATH", "/opt/x/../lib"},
         {"PERL5DB", "x"},
         {"ZDOTDIR", "/opt/zsh"},
         {"NODE_OPTIONS", "--require ./hook.js --max-old-space-size=4096 --import=/opt/h.mjs"},
         {"LD_PRELOAD", "/opt/p/libx.so libbare.so"},
         {"LD_LIBRARY_PATH", "/opt/ld"},
         {"GCONV_PATH", "/opt/gconv"},
         {"RUBYOPT", ""},
         {"HOME", "/Users/u"}},
        "/Users/u", fs.exists(), fs.realpath(), fs.list());
    EXPECT_EQ(t.paths, (Strings{"/opt/lib", "/opt/gconv", "/opt/ld", "/opt/p/libx.so", "/opt/h.mjs", "/opt/a",
                                "/Users/u/b", "/opt/zsh", "/opt/zsh/.zshrc"}));
    EXPECT_EQ(t.unresolved, (Strings{"libbare.so", "./hook.js", "PERL5DB", ""}));
    EXPECT_EQ(t.entryDirectories, (Strings{"/opt/lib", "/opt/gconv", "/opt/ld", "/opt/a", "/Users/u/b"}));

    // The environment the program really receives.
    EXPECT_EQ(LaunchPermissionTargets::effectiveEnvironment(
                  job({"/usr/bin/env", "PYTHONPATH=/opt/x", "python3", "-m", "t"}), "/Users/u/",
                  {{"PATH", "/bin"}}),
              (EnvironmentMap{{"PATH", "/bin"}, {"PYTHONPATH", "/opt/x"}}));
    EXPECT_EQ(
        LaunchPermissionTargets::effectiveEnvironment(job({"env", "-S", "python3 x.py"}), "/Users/u", {}),
        std::nullopt);
    EXPECT_TRUE(LaunchPermissionTargets::codeLoadingVariables().contains("LD_AUDIT"));
    EXPECT_EQ(LaunchPermissionTargets::codeLoadingVariables().size(), 24U);
}

}  // namespace
}  // namespace marnow
