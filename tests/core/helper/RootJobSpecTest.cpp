/*
 * Tests the description of a job that runs as root: its canonical bytes, its validation, how it is
 * built from a job definition, its JSON form and the text shown for review. The canonical bytes
 * are checked against one fixed example and then against Python's JSON writer on random specs.
 * Validation and building report a broken rule by throwing, and small helpers turn that into a
 * message so that tables of cases can compare strings. Most cases begin with one valid spec and
 * change it, so the message can be traced to that change.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "core/crypto/Hex.hpp"
#include "core/helper/RootJobSpec.hpp"
#include "core/job/JobDefinition.hpp"
#include "core/json/JSON.hpp"
#include "core/ledger/LedgerHash.hpp"
#include "tests/support/TestSupport.hpp"

namespace marnow {
namespace {

// Leaves the folder, both log paths and the environment at their defaults, which the canonical
// bytes below show as no folder, /dev/null twice and an empty object. It must stay valid, since
// the validation cases start from it.
RootJobSpec nightly() {
    RootJobSpec spec;
    spec.label = "nightly";
    spec.argv = {"/usr/local/bin/backup", "--all"};
    return spec;
}

// Returns "valid" when nothing is thrown, so accepted and refused specs can share one table with
// an expected string for each.
std::string invalidMessage(const RootJobSpec& spec) {
    try {
        spec.validate();
    } catch (const RootJobSpecError& e) {
        return e.message();
    }
    return "valid";
}

TEST(RootJobSpec, TheNightlyExampleHasItsCanonicalBytesAndHash) {
    const std::string bytes = nightly().canonicalData();
    // Keys are in alphabetical order, there is no white space between tokens, and slashes are
    // written bare. An empty environment is still written as {}, while a missing workingDirectory
    // leaves no key at all.
    EXPECT_EQ(bytes, R"({"argv":["/usr/local/bin/backup","--all"],"environment":{},"label":"nightly",)"
                     R"("stderr":"/dev/null","stdout":"/dev/null"})");
    EXPECT_EQ(bytes.size(), 119U);
    // Pins the digest as well as the text: a change to a single byte of the format would give a
    // different hash for the same job.
    EXPECT_EQ(LedgerHash::sha256Hex(bytes),
              "0caa0d448ef978a52506d64ced19c28ca03feafedded27f703607c692daaf900");

    // workingDirectory comes last, and only when present; the environment is
    // sorted by name whatever order it was built in.
    RootJobSpec more = nightly();
    more.workingDirectory = "/var/db";
    more.environment.emplace("ZED", "1");
    more.environment.emplace("ALPHA", "a/b");
    EXPECT_EQ(more.canonicalData(),
              R"({"argv":["/usr/local/bin/backup","--all"],"environment":{"ALPHA":"a/b","ZED":"1"},)"
              R"("label":"nightly","stderr":"/dev/null","stdout":"/dev/null","workingDirectory":"/var/db"})");
}

// Random specs, valid or not, written here and by Python's json.dumps with
// sorted keys, compact separators and ensure_ascii off: the same bytes. The
// app, the control tool and the helper compare hashes of these bytes.
TEST(RootJobSpec, CanonicalBytesEqualPythonsSortedCompactJSON) {
    // The shell's exit status is nonzero when python3 is not found. The test is then skipped, not
    // failed, and the fixed example above still covers the format.
    if (std::system("command -v python3 >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "python3 is not installed";
    }
    // Characters that JSON writers disagree on: quotes, backslashes,
    // slashes, controls, DEL, C1, line separators, astral scalars.
    const std::vector<std::string> pieces = {"a",
                                             "Z",
                                             "0",
                                             "_",
                                             "/",
                                             "\"",
                                             "\\",
                                             " ",
                                             "\n",
                                             "\t",
                                             "\x01",
                                             "\x1f",
                                             "\x7f",
                                             "'",
                                             "\xc2\x85",
                                             "\xc3\xa9",
                                             "\xe2\x80\xa8",
                                             "\xef\xbb\xbf",
                                             "\xf0\x9f\x98\x80",
                                             "..",
                                             "-"};
    // The fixed seed makes repeated runs of one build produce the same specs, so a mismatch can be
    // reproduced.
    std::mt19937 random(104);
    // The limit counts pieces, not bytes, and zero pieces is possible. text(6) gives anything from
    // an empty string to 24 bytes, when the four-byte scalar is drawn six times.
    const auto text = [&](std::size_t maxPieces) {
        std::string out;
        const std::size_t count = random() % (maxPieces + 1);
        for (std::size_t i = 0; i < count; ++i) {
            out += pieces[random() % pieces.size()];
        }
        return out;
    };
    std::vector<RootJobSpec> specs;
    // One spec per line, every text as "x" and its hex digits (so an empty
    // text is still a word).
    const auto word = [](std::string_view t) { return "x" + hex::encode(t); };
    std::string input;
    // The specs are not validated: the byte format has to hold for empty labels, relative paths
    // and control characters too.
    for (int n = 0; n < 300; ++n) {
        RootJobSpec spec;
        spec.label = text(6);
        // The random count is drawn once, in the loop's first clause, and gives 0 to 4 arguments.
        // An empty argv is therefore among the inputs.
        for (std::size_t i = random() % 5; i > 0; --i) {
            spec.argv.push_back(text(8));
        }
        // A folder that is present may still be empty. It is written as "x" on the line, while an
        // absent one is written as "-", so Python can tell the two apart.
        if (random() % 2 == 0) {
            spec.workingDirectory = text(5);
        }
        spec.stdoutPath = text(4);
        spec.stderrPath = text(4);
        for (std::size_t i = random() % 5; i > 0; --i) {
            // A name drawn twice replaces the earlier value, so the names stay unique, as they
            // must be as keys of a JSON object.
            spec.environment.insert_or_assign(text(3), text(6));
        }
        // The line holds label, stdout, stderr and folder, then "A" and the arguments, then "E"
        // and the name:value pairs. The two markers let both lists have any length, including
        // zero.
        std::string line = word(spec.label) + " " + word(spec.stdoutPath) + " " + word(spec.stderrPath) +
                           " " + (spec.workingDirectory ? word(*spec.workingDirectory) : std::string("-")) +
                           " A";
        for (const auto& argument : spec.argv) {
            line += " " + word(argument);
        }
        line += " E";
        for (const auto& [name, value] : spec.environment) {
            line += " " + word(name) + ":" + word(value);
        }
        input += line + "\n";
        // The move comes after the line has been built from the spec. Specs are stored in the
        // order of their lines, which the comparison loop at the end relies on.
        specs.push_back(std::move(spec));
    }
    test::TempDir dir;
    test::writeFile(dir.file("specs.txt"), input);
    // Each text loses its leading x before decoding. The result is printed as hex, so each spec
    // gives one ASCII line, whatever characters it holds and whatever encoding Python uses for its
    // output.
    test::writeFile(dir.file("canonical.py"), R"PY(
import json, sys
h = lambda t: bytes.fromhex(t[1:]).decode("utf-8")
for line in open(sys.argv[1]):
    words = line.split()
    a, e = words.index("A"), words.index("E")
    spec = {"label": h(words[0]), "stdout": h(words[1]), "stderr": h(words[2]),
            "argv": [h(w) for w in words[a + 1:e]],
            "environment": {h(n): h(v) for n, v in (w.split(":") for w in words[e + 1:])}}
    if words[3] != "-":
        spec["workingDirectory"] = h(words[3])
    text = json.dumps(spec, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
    sys.stdout.write(text.encode("utf-8").hex() + "\n")
)PY");
    const std::string command =
        "python3 " + dir.file("canonical.py") + " " + dir.file("specs.txt") + " > " + dir.file("out.txt");
    // An exception in the script gives a nonzero exit status, so the test stops here and does not
    // compare partial output.
    ASSERT_EQ(std::system(command.c_str()), 0);
    const std::string output = test::readFile(dir.file("out.txt"));
    std::size_t start = 0;
    for (const auto& spec : specs) {
        const std::size_t end = output.find('\n', start);
        // Too few output lines must stop the test: npos + 1 wraps to 0, and the next search would
        // start again at the first line.
        ASSERT_NE(end, std::string::npos);
        // Output that is not lowercase hex turns into "?", which cannot equal canonical bytes,
        // since those begin with a brace. A bad line is then an ordinary mismatch.
        EXPECT_EQ(spec.canonicalData(), hex::decodeLower(output.substr(start, end - start)).value_or("?"))
            << spec.label;
        start = end + 1;
    }
}

TEST(RootJobSpec, ValidationNamesTheFirstRuleBroken) {
    struct Case {
        const char* name;
        // Edits a fresh copy of the nightly spec, so a case lists nothing but what differs from a
        // valid one.
        std::function<void(RootJobSpec&)> change;
        std::string message;
    };
    const std::string program = "a root job needs an absolute program path without '..'";
    const std::string arguments = "at most 64 arguments of 4096 bytes, no control characters";
    const std::string logs = "stdout and stderr must be absolute paths without '..' (or /dev/null)";
    // The name is quoted back in the caller's own spelling, although matching ignores case: "Path"
    // and "gconv_path" are refused as well as "GCONV_PATH".
    const auto refused = [](const std::string& name) {
        return "environment " + name + " changes how a program loads or starts; not allowed for a root job";
    };
    // Takes the shown form, which can differ from the real name. A name of 129 bytes is cut to 40,
    // and an escape character is spelled out as \x1b so that it does not reach a terminal raw.
    const auto notPlain = [](const std::string& shown) {
        return "environment name " + shown + " is not a plain identifier";
    };
    const std::string badValue = " has a control character or is too long";
    // Limits are tested on both sides: 4096 bytes pass and 4097 do not. The resize calls count
    // argv[0], so 65 entries are the program plus 64 arguments and are refused; the limit of 64
    // includes the program. DEL counts as a control character but U+0085 does not. A ".." is
    // refused as a whole path component, so "/opt/a..b/tool" passes.
    const Case cases[] = {
        {"a valid spec", [](RootJobSpec&) {}, "valid"},
        {"a label starting with '-'", [](RootJobSpec& s) { s.label = "-x"; },
         "the label is not a valid job label"},
        {"no argv", [](RootJobSpec& s) { s.argv.clear(); }, program},
        {"a relative program", [](RootJobSpec& s) { s.argv[0] = "bin/tool"; }, program},
        {"a '..' component", [](RootJobSpec& s) { s.argv[0] = "/usr/../bin/sh"; }, program},
        {"a tab in the program", [](RootJobSpec& s) { s.argv[0] = "/bin/s\th"; }, program},
        {"'.' components pass", [](RootJobSpec& s) { s.argv[0] = "/usr/./bin/sh"; }, "valid"},
        {"'..' inside a name passes", [](RootJobSpec& s) { s.argv[0] = "/opt/a..b/tool"; }, "valid"},
        {"65 short arguments", [](RootJobSpec& s) { s.argv.resize(65, "x"); }, arguments},
        {"64 arguments", [](RootJobSpec& s) { s.argv.resize(64, "x"); }, "valid"},
        {"an argument of 4097 bytes", [](RootJobSpec& s) { s.argv.push_back(std::string(4097, 'a')); },
         arguments},
        {"an argument of 4096 bytes", [](RootJobSpec& s) { s.argv.push_back(std::string(4096, 'a')); },
         "valid"},
        {"a line feed in an argument", [](RootJobSpec& s) { s.argv.push_back("a\nb"); }, arguments},
        {"DEL in an argument", [](RootJobSpec& s) { s.argv.push_back("a\x7f"); }, arguments},
        {"U+0085 in an argument", [](RootJobSpec& s) { s.argv.push_back("a\xc2\x85"); }, "valid"},
        {"a relative working directory", [](RootJobSpec& s) { s.workingDirectory = "tmp"; },
         "the working directory must be an absolute path without '..'"},
        {"an empty stdout", [](RootJobSpec& s) { s.stdoutPath = ""; }, logs},
        {"stderr with '..'", [](RootJobSpec& s) { s.stderrPath = "/var/log/../x"; }, logs},
        {"a bad stdout before a bad environment",
         [](RootJobSpec& s) {
             // Two rules are broken at once. The expected message is the one about logs, which
             // fixes that paths are judged before the environment.
             s.stdoutPath = "log";
             s.environment.emplace("LD_PRELOAD", "/x.so");
         },
         logs},
        {"65 environment values before any name is looked at",
         [](RootJobSpec& s) {
             // The number in each name keeps the 65 names distinct; emplace would ignore a
             // repeated one. Each name also starts with a digit, so a name check made first would
             // give a different message.
             for (int i = 0; i < 65; ++i) {
                 s.environment.emplace("1BAD" + std::to_string(i), "v");
             }
         },
         "at most 64 environment values"},
        {"a name starting with a digit", [](RootJobSpec& s) { s.environment.emplace("1X", "v"); },
         notPlain("1X")},
        {"a name with a hyphen", [](RootJobSpec& s) { s.environment.emplace("A-B", "v"); }, notPlain("A-B")},
        {"a name with a percent sign", [](RootJobSpec& s) { s.environment.emplace("LD_%", "v"); },
         notPlain("LD_%")},
        {"a name of 129 bytes", [](RootJobSpec& s) { s.environment.emplace(std::string(129, 'N'), "v"); },
         notPlain(std::string(40, 'N'))},
        {"a name with an escape character", [](RootJobSpec& s) { s.environment.emplace("A\x1b[2J", "v"); },
         notPlain("A\\x1b[2J")},
        {"dyld_insert_libraries", [](RootJobSpec& s) { s.environment.emplace("dyld_insert_libraries", "v"); },
         refused("dyld_insert_libraries")},
        {"Ld_preload", [](RootJobSpec& s) { s.environment.emplace("Ld_preload", "v"); },
         refused("Ld_preload")},
        {"MY_STARTUP_FILE", [](RootJobSpec& s) { s.environment.emplace("MY_STARTUP_FILE", "v"); },
         refused("MY_STARTUP_FILE")},
        {"BASH_FUNC_ls", [](RootJobSpec& s) { s.environment.emplace("BASH_FUNC_ls", "v"); },
         refused("BASH_FUNC_ls")},
        {"Path", [](RootJobSpec& s) { s.environment.emplace("Path", "v"); }, refused("Path")},
        {"GCONV_PATH", [](RootJobSpec& s) { s.environment.emplace("GCONV_PATH", "/tmp"); },
         refused("GCONV_PATH")},
        {"gconv_path", [](RootJobSpec& s) { s.environment.emplace("gconv_path", "/tmp"); },
         refused("gconv_path")},
        {"PYTHONSTARTUP", [](RootJobSpec& s) { s.environment.emplace("PYTHONSTARTUP", "v"); },
         refused("PYTHONSTARTUP")},
        {"_JAVA_OPTIONS", [](RootJobSpec& s) { s.environment.emplace("_JAVA_OPTIONS", "v"); },
         refused("_JAVA_OPTIONS")},
        {"an ordinary name", [](RootJobSpec& s) { s.environment.emplace("BACKUP_TARGET", "/srv"); }, "valid"},
        {"a value of 4096 bytes", [](RootJobSpec& s) { s.environment.emplace("V", std::string(4096, 'v')); },
         "valid"},
        {"a value of 4097 bytes", [](RootJobSpec& s) { s.environment.emplace("V", std::string(4097, 'v')); },
         "environment V" + badValue},
        {"a carriage return in a value", [](RootJobSpec& s) { s.environment.emplace("V", "a\rb"); },
         "environment V" + badValue},
    };
    for (const auto& c : cases) {
        // Built anew for each case, so that one case's change cannot leak into the next.
        RootJobSpec spec = nightly();
        c.change(spec);
        EXPECT_EQ(invalidMessage(spec), c.message) << c.name;
    }
}

TEST(RootJobSpec, IsBuiltFromARootJobWithLiteralValuesOnly) {
    // The job names no working directory and no log files, so the checks below also show what the
    // spec gets for missing fields. The env value is literal, as a root job requires.
    JobDefinition job = JobDefinition::fromJSON(json::parse(R"({"label":"com.example.backup",
        "argv":["/usr/local/bin/backup","--all"],"enabled":true,"env":{"TARGET":"/srv"},
        "policy":{"runAs":"root"}})")
                                                    .value());
    const RootJobSpec spec = RootJobSpec::fromJob(job);
    EXPECT_EQ(spec.label, "com.example.backup");
    EXPECT_EQ(spec.argv, (std::vector<std::string>{"/usr/local/bin/backup", "--all"}));
    EXPECT_EQ(spec.workingDirectory, std::nullopt);
    EXPECT_EQ(spec.stdoutPath, "/dev/null");
    EXPECT_EQ(spec.stderrPath, "/dev/null");
    EXPECT_EQ(spec.environment, (RootJobSpec::Environment{{"TARGET", "/srv"}}));

    // The spec itself is thrown away; just the message matters. "built" stands for no exception,
    // so a job accepted by mistake shows up as a plain string mismatch.
    const auto refusal = [](const JobDefinition& j) {
        try {
            RootJobSpec::fromJob(j);
        } catch (const RootJobSpecError& e) {
            return e.message();
        }
        return std::string("built");
    };
    // Each refused job is a copy of the accepted one, so the changed fields are the sole cause of
    // its refusal.
    JobDefinition userJob = job;
    userJob.policy.runAs = RunAs::user;
    EXPECT_EQ(refusal(userJob), "com.example.backup is not a runAs root job");
    // A Keychain reference is refused before the paths are looked at.
    JobDefinition secret = job;
    secret.env.values.insert_or_assign("TOKEN", EnvValue::keychain("backup"));
    secret.stdoutPath = "relative.log";
    EXPECT_EQ(refusal(secret),
              "environment TOKEN is a keychain reference; a root job takes literal values only");
    // The same log path without the Keychain reference now gets the path message. So fromJob
    // applies the path rules itself, and its caller does not have to validate first to learn of a
    // bad path.
    JobDefinition badLog = job;
    badLog.stdoutPath = "relative.log";
    EXPECT_EQ(refusal(badLog), "stdout and stderr must be absolute paths without '..' (or /dev/null)");
}

TEST(RootJobSpec, JSONFormReadsWhatItWritesAndRefusesWrongTypes) {
    RootJobSpec spec = nightly();
    spec.workingDirectory = "/srv";
    spec.environment.emplace("A", "b");
    // fromJSON returns an optional, which equals a plain spec just when it holds an equal one. A
    // failed read would therefore fail this check too.
    EXPECT_EQ(RootJobSpec::fromJSON(spec.toJSON()), spec);

    // The texts passed in are well-formed JSON, so an empty result comes from the check of the
    // object's shape and not from the parser.
    const auto read = [](const char* text) { return RootJobSpec::fromJSON(json::parse(text).value()); };
    // Has no braces and no environment, so that each case can close the object with its own
    // variation.
    const char* base = R"("label":"x","argv":["/bin/true"],"stdout":"/dev/null","stderr":"/dev/null")";
    // A null folder reads like an absent one, and an unknown key is ignored. That differs from IPC
    // requests, where an unknown key is refused.
    EXPECT_TRUE(
        read((std::string("{") + base + R"(,"environment":{},"workingDirectory":null,"other":1})").c_str()));
    EXPECT_EQ(read((std::string("{") + base + R"(,"environment":{}})").c_str())->workingDirectory,
              std::nullopt);
    // The environment must be present even when empty, while the folder may be left out. A value
    // of the wrong type is not converted: the number 1 does not become "1".
    const std::string broken[] = {
        std::string("{") + base + "}",                                           // no environment
        std::string("{") + base + R"(,"environment":{"A":1}})",                  // a number value
        std::string("{") + base + R"(,"environment":{},"workingDirectory":5})",  // a number folder
        R"({"label":"x","argv":"/bin/true","stdout":"/dev/null","stderr":"/dev/null","environment":{}})",
        R"({"label":"x","argv":["/bin/true"],"stderr":"/dev/null","environment":{}})",  // no stdout
        R"(["/bin/true"])",
    };
    for (const auto& text : broken) {
        EXPECT_EQ(read(text.c_str()), std::nullopt) << text;
    }
}

TEST(RootJobSpec, ReviewQuotesEveryValueForAShell) {
    RootJobSpec spec;
    spec.label = "com.example.echo";
    spec.argv = {"/bin/echo", "it's", "a\tb"};
    spec.environment = {{"Z", "x y"}, {"A", "'"}};
    spec.stdoutPath = "/var/log/echo.log";
    // The tab is shown as a backslash and a t, so the value stays on one line. A single quote
    // closes the word, adds an escaped quote and reopens it, which turns a lone quote into ''\'''.
    // A missing folder is the bare (none), distinct from a quoted path. The variables come out
    // sorted by name, A before Z, although Z was given first.
    EXPECT_EQ(spec.review(), (std::vector<std::string>{
                                 "runs as root: com.example.echo",
                                 "program  '/bin/echo'",
                                 "arg 1    'it'\\''s'",
                                 "arg 2    'a\\tb'",
                                 "cwd      (none)",
                                 "stdout   '/var/log/echo.log'",
                                 "stderr   '/dev/null'",
                                 "env      A=''\\'''",
                                 "env      Z='x y'",
                             }));
    spec.workingDirectory = "/srv";
    spec.environment.clear();
    // Eleven entries are the program and ten arguments. The heading and program lines take indexes
    // 0 and 1, so argument 10 is at index 11, followed by cwd, stdout and stderr: 15 lines in all.
    spec.argv.resize(11, "x");
    const auto lines = spec.review();
    EXPECT_EQ(lines[11], "arg 10    'x'");  // two digits: one character wider
    EXPECT_EQ(lines[12], "cwd      '/srv'");
    EXPECT_EQ(lines.size(), 15U);  // no environment line
}

}  // namespace
}  // namespace marnow
