#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "core/safety/LaunchPermissionTargets.hpp"

namespace marnow {

// Readable failures.
void PrintTo(const LaunchTargets& t, std::ostream* out) {
    const auto list = [out](const char* name, const std::vector<std::string>& items) {
        *out << name << " {";
        for (const std::string& item : items) {
            *out << " \"" << item << "\"";
        }
        *out << " } ";
    };
    list("paths", t.paths);
    list("unresolved", t.unresolved);
    list("entryDirectories", t.entryDirectories);
    for (const auto& [entry, why] : t.unresolvedWhy) {
        *out << "why(\"" << entry << "\") = \"" << why << "\" ";
    }
}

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

TEST(LaunchPermissionTargets, WhatPerlRubyAndNodeAreToldToLoad) {
    FakeFS fs;
    fs.existing = {"/usr/bin/perl",   "/usr/bin/ruby",  "/usr/bin/node",  "/usr/bin/python3",
                   "/usr/bin/env",    "/opt/s/run.pl",  "/opt/s/x.rb",    "/opt/s/app.js",
                   "/opt/r/setup.rb", "/opt/n/hook.js", "/opt/n/esm.mjs", "/w",
                   "/w/run.pl",       "/w/tool.pl",     "/w/run.py",      "/opt/n/h.js"};
    struct Case {
        const char* what;
        Strings argv;
        std::optional<std::string> wd;
        LaunchTargets expected;
    };
    const Case cases[] = {
        {"perl's script",
         {"/usr/bin/perl", "-w", "/opt/s/run.pl"},
         {},
         {{"/usr/bin/perl", "/opt/s/run.pl"}, {}, {}}},
        {"ruby's library folder and a required file named by its path",
         {"/usr/bin/ruby", "-I", "/opt/rlib", "-r", "/opt/r/setup", "/opt/s/x.rb"},
         {},
         {{"/usr/bin/ruby", "/opt/s/x.rb", "/opt/rlib", "/opt/r/setup", "/opt/r/setup.rb"},
          {},
          {"/opt/rlib"}}},
        {"ruby's library found on its load path",
         {"/usr/bin/ruby", "-rjson", "/opt/s/x.rb"},
         {},
         {{"/usr/bin/ruby", "/opt/s/x.rb"}, {}, {}}},
        {"perl's relative library folder in the working folder",
         {"/usr/bin/perl", "-Ilib", "run.pl"},
         "/w",
         {{"/usr/bin/perl", "/w/run.pl", "/w/lib"}, {}, {"/w/lib"}}},
        {"node's required and imported modules",
         {"/usr/bin/node", "-r", "/opt/n/hook", "--import=/opt/n/esm.mjs", "/opt/s/app.js"},
         {},
         {{"/usr/bin/node", "/opt/s/app.js", "/opt/n/hook", "/opt/n/hook.js", "/opt/n/esm.mjs"}, {}, {}}},
        {"node's package, searched for in node_modules folders",
         {"/usr/bin/node", "--require", "dotenv/config", "/opt/s/app.js"},
         {},
         {{"/usr/bin/node", "/opt/s/app.js"}, {"dotenv/config"}, {}}},
        {"node options the reading does not know before a module option",
         {"/usr/bin/node", "--frobnicate", "--require=/opt/n/h.js", "/opt/s/app.js"},
         {},
         {{"/usr/bin/node", "/opt/s/app.js", "/opt/n/h.js"}, {}, {}}},
        {"inline code is no file",
         {"/usr/bin/node", "-e", "a()", "-e", "b()"},
         "/w",
         {{"/usr/bin/node"}, {}, {}}},
        {"a script perl looks up on PATH",
         {"/usr/bin/perl", "-S", "tool.pl"},
         "/w",
         {{"/usr/bin/perl"}, {"tool.pl"}, {}}},
        {"a folder changed by env before the interpreter",
         {"/usr/bin/env", "-C", "/srv", "/usr/bin/python3", "run.py"},
         "/w",
         {{"/usr/bin/env", "/usr/bin/python3"}, {"run.py"}, {}}},
        {"a folder changed by ruby before a relative library folder",
         {"/usr/bin/ruby", "-C", "/srv", "-I", "lib", "/opt/s/x.rb"},
         "/w",
         {{"/usr/bin/ruby", "/opt/s/x.rb"}, {"lib"}, {}}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(targetsOf(fs, job(c.argv, c.wd), "/usr/bin"), c.expected) << c.what;
    }
}

TEST(LaunchPermissionTargets, LoaderVariablesReadAsTheLoaderReadsThem) {
    FakeFS fs;
    fs.existing = {"/opt/n/hook.js"};
    struct Case {
        const char* what;
        EnvironmentMap environment;
        LaunchTargets expected;
    };
    const std::string cannotFollow = ", which this check cannot follow";
    const Case cases[] = {
        {"the library path split at semicolons too",
         {{"LD_LIBRARY_PATH", "/opt/a;/opt/b:/opt/c"}},
         {{"/opt/a", "/opt/b", "/opt/c"}, {}, {"/opt/a", "/opt/b", "/opt/c"}}},
        {"an empty library path entry, the working folder",
         {{"LD_LIBRARY_PATH", "/opt/a;"}},
         {{"/opt/a"}, {""}, {"/opt/a"}}},
        {"preloads split at blanks and colons, not at tabs",
         {{"LD_PRELOAD", " /opt/p/a.so::/opt/p/b.so /opt/p/c\td.so"}},
         {{"/opt/p/a.so", "/opt/p/b.so", "/opt/p/c\td.so"}, {}, {}}},
        {"a loader token in a preload",
         {{"LD_PRELOAD", "/opt/p/a.so /opt/$LIB/x.so"}},
         {{"/opt/p/a.so"},
          {"LD_PRELOAD entry /opt/$LIB/x.so"},
          {},
          {{"LD_PRELOAD entry /opt/$LIB/x.so", "holds the loader token $LIB" + cannotFollow}}}},
        {"a braced loader token in the library path",
         {{"LD_LIBRARY_PATH", "${ORIGIN}/../lib"}},
         {{},
          {"LD_LIBRARY_PATH entry ${ORIGIN}/../lib"},
          {},
          {{"LD_LIBRARY_PATH entry ${ORIGIN}/../lib", "holds the loader token ${ORIGIN}" + cannotFollow}}}},
        {"a loader token in an audit library",
         {{"LD_AUDIT", "/opt/$PLATFORM/audit.so"}},
         {{},
          {"LD_AUDIT entry /opt/$PLATFORM/audit.so"},
          {},
          {{"LD_AUDIT entry /opt/$PLATFORM/audit.so", "holds the loader token $PLATFORM" + cannotFollow}}}},
        {"a name that only begins like a token",
         {{"LD_LIBRARY_PATH", "/opt/$LIBRARY"}},
         {{"/opt/$LIBRARY"}, {}, {"/opt/$LIBRARY"}}},
        {"a required module named without its extension",
         {{"NODE_OPTIONS", "--require /opt/n/hook"}},
         {{"/opt/n/hook", "/opt/n/hook.js"}, {}, {}}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(LaunchPermissionTargets::environmentTargets(c.environment, "/Users/u", fs.exists(),
                                                              fs.realpath(), fs.list()),
                  c.expected)
            << c.what;
    }
    // What the user is told.
    const LaunchTargets token = LaunchPermissionTargets::environmentTargets(
        {{"LD_PRELOAD", "/opt/$LIB/x.so"}}, "/Users/u", fs.exists(), fs.realpath(), fs.list());
    const auto problem =
        LaunchPermissionPolicy{501}.firstProblem(token, [](const std::string&) { return std::nullopt; });
    ASSERT_TRUE(problem);
    EXPECT_EQ(
        problem->message(),
        "unsafePermissions: LD_PRELOAD entry /opt/$LIB/x.so holds the loader token $LIB, which this check "
        "cannot follow; the job was not started");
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
