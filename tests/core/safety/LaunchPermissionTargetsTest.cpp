#include <gtest/gtest.h>

#include <algorithm>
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
}

// exec and the interpreters take "~/x" from the working folder: no word of
// the command is read as the home, and each is unverifiable with a reason
// that names the absolute path meant.
TEST(LaunchPermissionTargets, CommandWordsInTheHomesShortFormAreNotTheHome) {
    FakeFS fs;
    fs.existing = {"/usr/bin",
                   "/usr/bin/env",
                   "/bin/bash",
                   "/usr/bin/python3",
                   "/usr/bin/perl",
                   "/usr/bin/node",
                   "/usr/bin/ruby",
                   "/opt/s/run.py",
                   "/opt/s/app.js",
                   "/opt/s/run.pl",
                   "/w",
                   "/Users/u/x.sh",
                   "/Users/u/bin/tool",
                   "/Users/u/lib",
                   "/Users/u/h.js"};
    const std::string why =
        "is relative (its reader takes it from the working folder, not the home), so it cannot be checked; "
        "write the absolute path ";
    struct Case {
        const char* what;
        Strings argv;
        std::string word;
        std::string meant;
    };
    const Case cases[] = {
        {"the program", {"~/bin/tool"}, "~/bin/tool", "/Users/u/bin/tool"},
        {"a program env runs", {"/usr/bin/env", "~/bin/tool"}, "~/bin/tool", "/Users/u/bin/tool"},
        {"a shell's script", {"/bin/bash", "~/x.sh"}, "~/x.sh", "/Users/u/x.sh"},
        {"the home alone", {"/bin/bash", "~"}, "~", "/Users/u"},
        {"python's bytecode folder",
         {"/usr/bin/python3", "-X", "pycache_prefix=~/pyc", "/opt/s/run.py"},
         "pycache_prefix=~/pyc",
         "/Users/u/pyc"},
        {"perl's library folder", {"/usr/bin/perl", "-I~/lib", "/opt/s/run.pl"}, "~/lib", "/Users/u/lib"},
        {"ruby's library folder", {"/usr/bin/ruby", "-I", "~/lib", "-e", "1"}, "~/lib", "/Users/u/lib"},
        {"node's required module",
         {"/usr/bin/node", "-r", "~/h.js", "/opt/s/app.js"},
         "~/h.js",
         "/Users/u/h.js"},
        {"a path given to a python module",
         {"/usr/bin/python3", "-m", "tool", "~/lib"},
         "~/lib",
         "/Users/u/lib"},
    };
    for (const Case& c : cases) {
        const LaunchTargets t = targetsOf(fs, job(c.argv, "/w"), "/usr/bin");
        EXPECT_TRUE(std::find(t.unresolved.begin(), t.unresolved.end(), c.word) != t.unresolved.end())
            << c.what << ": " << testing::PrintToString(t);
        const auto found = t.unresolvedWhy.find(c.word);
        ASSERT_NE(found, t.unresolvedWhy.end()) << c.what;
        EXPECT_EQ(found->second, why + c.meant) << c.what;
        for (const std::string& path : t.paths) {
            EXPECT_NE(path.rfind("/Users/u", 0), 0U) << c.what << ": the home was judged: " << path;
        }
    }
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
    EXPECT_EQ(local.unresolved, (Strings{"PYTHONPATH (empty entry)", "PYTHONPATH entry rel"}));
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
    const std::string relative =
        "is relative (its reader takes it from the working folder, not the home), so it cannot be checked; "
        "write the absolute path";
    const Case cases[] = {
        {"the library path split at semicolons too",
         {{"LD_LIBRARY_PATH", "/opt/a;/opt/b:/opt/c"}},
         {{"/opt/a", "/opt/b", "/opt/c"}, {}, {"/opt/a", "/opt/b", "/opt/c"}}},
        {"an empty library path entry, the working folder",
         {{"LD_LIBRARY_PATH", "/opt/a;"}},
         {{"/opt/a"},
          {"LD_LIBRARY_PATH (empty entry)"},
          {"/opt/a"},
          {{"LD_LIBRARY_PATH (empty entry)", relative}}}},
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

// No reader of these variables expands "~": the loader, python, perl, ruby
// and node take "~/x" from the working folder (bash and sh expand BASH_ENV
// and ENV themselves, from the job's HOME). Each such entry is unverifiable
// and names the absolute path to write; the home is never judged for it.
TEST(LaunchPermissionTargets, EveryVariableReadsTheHomesShortFormAsItsReaderDoes) {
    FakeFS fs;
    fs.existing = {"/Users/u/hook.so", "/Users/u/lib", "/Users/u/h.js", "/Users/u/h.js.js"};
    const std::string relative =
        "is relative (its reader takes it from the working folder, not the home), so it cannot be checked; "
        "write the absolute path";
    const std::string shell =
        "holds what the shell expands before it reads the file ($, ` or a leading ~), so it cannot be "
        "checked; write the absolute path";
    struct Case {
        std::string name;
        std::string value;
        std::string shown;
        std::string why;
    };
    std::vector<Case> cases;
    for (const char* name : {"LD_PRELOAD", "LD_AUDIT"}) {
        cases.push_back(
            {name, "~/hook.so", std::string(name) + " entry ~/hook.so", relative + " /Users/u/hook.so"});
    }
    for (const char* name :
         {"LD_LIBRARY_PATH", "GCONV_PATH", "PYTHONPATH", "PYTHONHOME", "PERL5LIB", "PERLLIB", "RUBYLIB",
          "NODE_PATH", "DYLD_INSERT_LIBRARIES", "DYLD_LIBRARY_PATH", "DYLD_FRAMEWORK_PATH",
          "DYLD_FALLBACK_LIBRARY_PATH", "DYLD_FALLBACK_FRAMEWORK_PATH", "PYTHONSTARTUP", "ZDOTDIR",
          "PYTHONPYCACHEPREFIX"}) {
        cases.push_back({name, "~/lib", std::string(name) + " entry ~/lib", relative + " /Users/u/lib"});
        cases.push_back({name, "lib", std::string(name) + " entry lib", relative});
    }
    for (const char* name : {"LD_LIBRARY_PATH", "PYTHONPATH", "PERL5LIB", "NODE_PATH"}) {
        cases.push_back({name, "/opt/a:~", std::string(name) + " entry ~", relative + " /Users/u"});
    }
    cases.push_back(
        {"LD_LIBRARY_PATH", "/opt/a;~/lib", "LD_LIBRARY_PATH entry ~/lib", relative + " /Users/u/lib"});
    cases.push_back(
        {"LD_PRELOAD", "/opt/a.so ~/hook.so", "LD_PRELOAD entry ~/hook.so", relative + " /Users/u/hook.so"});
    cases.push_back(
        {"NODE_OPTIONS", "--require ~/h.js", "NODE_OPTIONS entry ~/h.js", relative + " /Users/u/h.js"});
    cases.push_back({"NODE_OPTIONS", "-r ~/h.js", "NODE_OPTIONS entry ~/h.js", relative + " /Users/u/h.js"});
    cases.push_back(
        {"NODE_OPTIONS", "--import=~/h.js", "NODE_OPTIONS entry ~/h.js", relative + " /Users/u/h.js"});
    cases.push_back({"NODE_OPTIONS", "--loader ./h.js", "NODE_OPTIONS entry ./h.js", relative});
    cases.push_back({"RUBYOPT", "-I~/lib", "RUBYOPT entry ~/lib", relative + " /Users/u/lib"});
    cases.push_back({"RUBYOPT", "-r~/h", "RUBYOPT entry ~/h", relative + " /Users/u/h"});
    cases.push_back({"PERL5OPT", "-I ~/lib", "PERL5OPT entry ~/lib", relative + " /Users/u/lib"});
    cases.push_back({"PERL5OPT", "-Ilib", "PERL5OPT entry lib", relative});
    for (const char* name : {"BASH_ENV", "ENV"}) {
        for (const char* value : {"~/env.sh", "$HOME/env.sh", "/opt/`id -un`.sh"}) {
            cases.push_back({name, value, std::string(name) + " entry " + value, shell});
        }
    }
    for (const Case& c : cases) {
        const std::string what = c.name + "=" + c.value;
        const LaunchTargets t = LaunchPermissionTargets::environmentTargets(
            {{c.name, c.value}}, "/Users/u/", fs.exists(), fs.realpath(), fs.list());
        EXPECT_EQ(t.unresolved, (Strings{c.shown})) << what << ": " << testing::PrintToString(t);
        EXPECT_EQ(t.unresolvedWhy, (std::map<std::string, std::string>{{c.shown, c.why}})) << what;
        for (const std::string& path : t.paths) {
            EXPECT_NE(path.rfind("/Users/u", 0), 0U) << what << ": the home was judged: " << path;
        }
    }

    // What the owner is told, and names only the loader or interpreter
    // looks up stay as they were.
    const LaunchTargets preload = LaunchPermissionTargets::environmentTargets(
        {{"LD_PRELOAD", "~/hook.so"}}, "/Users/u", fs.exists(), fs.realpath(), fs.list());
    const auto problem =
        LaunchPermissionPolicy{501}.firstProblem(preload, [](const std::string&) { return std::nullopt; });
    ASSERT_TRUE(problem);
    EXPECT_EQ(
        problem->message(),
        "unsafePermissions: LD_PRELOAD entry ~/hook.so is relative (its reader takes it from the working "
        "folder, not the home), so it cannot be checked; write the absolute path /Users/u/hook.so; the job "
        "was not started");
    const LaunchTargets names =
        LaunchPermissionTargets::environmentTargets({{"LD_PRELOAD", "libx.so"},
                                                     {"NODE_OPTIONS", "--require dotenv/config"},
                                                     {"RUBYOPT", "-rjson"},
                                                     {"PERL5OPT", "-MFoo"}},
                                                    "/Users/u", fs.exists(), fs.realpath(), fs.list());
    EXPECT_EQ(names, (LaunchTargets{{}, {"libx.so", "dotenv/config", "Foo", "json"}, {}}));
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
                                "/opt/zsh", "/opt/zsh/.zshrc"}));
    EXPECT_EQ(t.unresolved, (Strings{"libbare.so", "NODE_OPTIONS entry ./hook.js", "PERL5DB",
                                     "PYTHONPATH (empty entry)", "PYTHONPATH entry ~/b"}));
    EXPECT_EQ(t.entryDirectories, (Strings{"/opt/lib", "/opt/gconv", "/opt/ld", "/opt/a"}));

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
