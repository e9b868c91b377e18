/*
 * Pins down how a job's argument vector is traced to the script it runs. The resolver looks
 * through wrappers such as env and timeout, recognises the interpreter by the last path component,
 * walks that interpreter's options and ends with a file, inline code, a module, or a reason why
 * nothing can be shown. File existence is answered by a predicate passed in, so the tests touch no
 * disk. A separate query returns the options an interpreter is given, using the same argument
 * vectors.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "core/safety/ScriptResolver.hpp"

namespace marnow {
namespace {

using Argv = std::vector<std::string>;
using Files = std::set<std::string>;

// The last component of this path is also the name that appears in the message for a launcher form
// that does not match.
const std::string kRunner = "/Applications/StillpaneRunner.app/Contents/MacOS/StillpaneRunner";

// The path is the word as it stands in argv, such as "sh" or "/bin/bash"; nothing looks it up on
// PATH.
ScriptInterpreter interp(std::string path, ScriptKind kind) {
    return ScriptInterpreter{std::move(path), kind};
}

// Builds a fresh resolver for a call, with the set as the whole file system: a path outside it
// does not exist. The lambda holds its own copy of the set. The home's trailing slash must not
// show up in results, so "~/x.sh" becomes /Users/a/x.sh.
ResolvedScript resolve(const Argv& argv, std::optional<std::string> wd = std::nullopt, Files files = {}) {
    const ScriptResolver resolver("/Users/a/", [files](const std::string& p) { return files.contains(p); });
    return resolver.resolve(argv, wd);
}

// The name is the last component of the program, without its folder.
std::string unknown(const std::string& word, const std::string& name) {
    return "unknown option " + word + " for " + name + "; the job has no script to show";
}

TEST(ScriptResolver, FindsTheScriptBehindEachInterpreterFamily) {
    struct Case {
        Argv argv;
        // May itself begin with a tilde: "~/proj" and run.py give /Users/a/proj/run.py.
        std::optional<std::string> wd;
        ResolvedScript expected;
    };
    // The paths are in final form, after tilde, working directory and "." have been worked out. A
    // row whose result is a file fails if the resolver asks for another spelling. "/w/-" is a real
    // file name here, reached after "--" ends the options; without the "--" a dash would mean
    // standard input.
    const Files files{"/Users/a/x.sh",
                      "/Users/a/proj/run.py",
                      "/tmp/run.py",
                      "/w/b.py",
                      "/s/a.scpt",
                      "/s/app.js",
                      "/Users/a/Projects/scripts/still_pane.py",
                      "/w/-",
                      "/s/a.pl",
                      "/s/a.rb",
                      "/w/s.pl"};
    // Options that take a value must consume the next word, or that word would be taken for the
    // script: "-o pipefail", "-I /opt/lib", "-s KILL". Letters can be bundled, so in "-lne print"
    // the final e takes argv[2] as code. The place given for inline code is its index in the whole
    // argv; in "-xc -- echo" the "--" is skipped and the code is argv[3]. For timeout, the 5 is
    // the duration and the command starts after it. env -C does no harm to an absolute script
    // path.
    const Case cases[] = {
        {{"/bin/bash", "/Users/a/x.sh"},
         {},
         ResolvedScript::file("/Users/a/x.sh", interp("/bin/bash", ScriptKind::bash))},
        {{"sh", "-e", "~/x.sh"}, {}, ResolvedScript::file("/Users/a/x.sh", interp("sh", ScriptKind::sh))},
        {{"zsh", "-o", "pipefail", "/Users/a/./x.sh"},
         {},
         ResolvedScript::file("/Users/a/x.sh", interp("zsh", ScriptKind::zsh))},
        {{"python3", "./b.py"}, "/w", ResolvedScript::file("/w/b.py", interp("python3", ScriptKind::python))},
        {{"osascript", "/s/a.scpt"},
         {},
         ResolvedScript::file("/s/a.scpt", interp("osascript", ScriptKind::osascript))},
        {{"node", "--inspect=9229", "/s/app.js"},
         {},
         ResolvedScript::file("/s/app.js", interp("node", ScriptKind::node))},
        {{"python3", "--", "-"}, "/w", ResolvedScript::file("/w/-", interp("python3", ScriptKind::python))},
        // perl and ruby: the first word that is neither an option nor an
        // option's value.
        {{"perl", "-w", "-I", "/opt/lib", "-MPOSIX", "-0777", "-i.bak", "/s/a.pl"},
         {},
         ResolvedScript::file("/s/a.pl", interp("perl", ScriptKind::perl))},
        {{"/usr/bin/perl5.36.0", "-CSD", "-Fx", "-T", "--", "/s/a.pl"},
         {},
         ResolvedScript::file("/s/a.pl", interp("/usr/bin/perl5.36.0", ScriptKind::perl))},
        // perl opens the script before -x changes the folder.
        {{"perl", "-x/tmp", "s.pl"}, "/w", ResolvedScript::file("/w/s.pl", interp("perl", ScriptKind::perl))},
        {{"ruby", "-r", "json", "-W0", "-Ilib", "-E", "UTF-8", "/s/a.rb"},
         {},
         ResolvedScript::file("/s/a.rb", interp("ruby", ScriptKind::ruby))},
        {{"ruby3.1", "--disable=gems", "--enable", "frozen-string-literal", "-C", "/srv", "/s/a.rb"},
         {},
         ResolvedScript::file("/s/a.rb", interp("ruby3.1", ScriptKind::ruby))},
        {{"perl", "-lne", "print", "/etc/hosts"},
         {},
         ResolvedScript::inlineCode("print", interp("perl", ScriptKind::perl), "argv[2]")},
        {{"perl", "-0777", "-E", "say 1"},
         {},
         ResolvedScript::inlineCode("say 1", interp("perl", ScriptKind::perl), "argv[3]")},
        {{"ruby", "-rjson", "-e", "p 1", "arg"},
         {},
         ResolvedScript::inlineCode("p 1", interp("ruby", ScriptKind::ruby), "argv[3]")},
        // Through the wrappers, nested in any order.
        {{"/usr/bin/env", "python3", "run.py"},
         "~/proj",
         ResolvedScript::file("/Users/a/proj/run.py", interp("python3", ScriptKind::python))},
        {{"/usr/bin/env", "-C", "/tmp", "python3", "/tmp/run.py"},
         {},
         ResolvedScript::file("/tmp/run.py", interp("python3", ScriptKind::python))},
        {{"env", "A=1", "timeout", "-s", "KILL", "5", "env", "B=2", "python3", "/tmp/run.py"},
         {},
         ResolvedScript::file("/tmp/run.py", interp("python3", ScriptKind::python))},
        {{"gtimeout", "--", "10", "bash", "/Users/a/x.sh"},
         {},
         ResolvedScript::file("/Users/a/x.sh", interp("bash", ScriptKind::bash))},
        // The built-in launcher form.
        {{kRunner, "/usr/bin/python3", "~/Projects/scripts/still_pane.py", "run"},
         {},
         ResolvedScript::file("/Users/a/Projects/scripts/still_pane.py",
                              interp("/usr/bin/python3", ScriptKind::python))},
        // Inline code and modules.
        {{"bash", "-c", "echo hi", "name"},
         {},
         ResolvedScript::inlineCode("echo hi", interp("bash", ScriptKind::bash), "argv[2]")},
        {{"bash", "-xc", "--", "echo"},
         {},
         ResolvedScript::inlineCode("echo", interp("bash", ScriptKind::bash), "argv[3]")},
        {{"node", "-e", "code", "file.js"},
         {},
         ResolvedScript::inlineCode("code", interp("node", ScriptKind::node), "argv[2]")},
        {{"python3", "-c", "print(1)"},
         {},
         ResolvedScript::inlineCode("print(1)", interp("python3", ScriptKind::python), "argv[2]")},
        {{"python3", "-m", "json.tool", "in.json"},
         {},
         ResolvedScript::module("json.tool", interp("python3", ScriptKind::python), {"in.json"})},
        {{"python3", "-u", "-mjson.tool"},
         {},
         ResolvedScript::module("json.tool", interp("python3", ScriptKind::python), {})},
        {{"python3", "-X", "dev", "-m", "tool"},
         {},
         ResolvedScript::module("tool", interp("python3", ScriptKind::python), {})},
    };
    for (const Case& c : cases) {
        // Results are compared as whole values, so the interpreter word and the code's index must
        // match as well as the path.
        EXPECT_EQ(resolve(c.argv, c.wd, files), c.expected) << c.argv[0] << " " << c.argv.back();
    }
}

TEST(ScriptResolver, GivesTheReasonWhenThereIsNoScriptToShow) {
    struct Case {
        Argv argv;
        std::optional<std::string> wd;
        // Compared word for word, so these texts are as much under test as the decision to show
        // nothing.
        std::string reason;
    };
    // Where the script would depend on something argv does not settle, the answer is a reason and
    // not a guess. That covers a relative path after env -C or ruby -C, a module looked up from a
    // changed folder, a PATH lookup by perl -S, and a relative path whose working directory is
    // absent or itself relative. Code attached to its option, as in "-cprint(1)" or the 1 of
    // "-we1", is refused because it is only part of an argv word. A bare bash has no script
    // argument, while bash -s and zsh -i read standard input.
    const Case cases[] = {
        {{}, {}, "the job has no command"},
        {{"/bin/bash", "/Users/a/x.sh"}, {}, "the script /Users/a/x.sh does not exist"},
        // nice and nohup are programs, not wrappers the resolver looks through.
        {{"nice", "-n", "5", "bash", "x.sh"},
         {},
         "nice is not a known interpreter (bash, sh, zsh, python, osascript, node, perl, ruby), so the job "
         "has no script to show"},
        {{"/usr/bin/nohup", "python3", "x.py"},
         {},
         "nohup is not a known interpreter (bash, sh, zsh, python, osascript, node, perl, ruby), so the job "
         "has no script to show"},
        {{"python3."},
         {},
         "python3. is not a known interpreter (bash, sh, zsh, python, osascript, node, perl, ruby), so the "
         "job "
         "has no script to show"},
        {{"pythonw", "x.py"},
         {},
         "pythonw is not a known interpreter (bash, sh, zsh, python, osascript, node, perl, ruby), so the "
         "job "
         "has no script to show"},
        {{"/usr/bin/env"}, {}, "env has no command to run"},
        {{"env", "-S", "python3 x.py"},
         {},
         "env -S splits one argument into words, so the script is not a field of its own"},
        {{"timeout", "-x", "10", "bash"}, {}, unknown("-x", "timeout")},
        {{"/usr/bin/env", "-C", "/tmp", "python3", "run.py"},
         {},
         "env changes the working directory; the script path run.py would name a different file"},
        {{"env", "--chdir=/tmp", "python3", "-m", "tool"},
         {},
         "env changes the working directory, which python -m searches first for tool"},
        {{"bash", "-c"}, {}, "-c has no command text"},
        {{"bash", "-q", "x.sh"}, {}, unknown("-q", "bash")},
        {{"bash", "+c", "x.sh"}, {}, unknown("+c", "bash")},
        {{"bash", "-s"}, {}, "bash reads the script from standard input"},
        {{"zsh", "-i"}, {}, "zsh reads the script from standard input"},
        {{"/usr/bin/python3.12", "-"}, {}, "python3.12 reads the script from standard input"},
        {{"python3", "-cprint(1)"}, {}, "the inline code is attached to -c; it is not a field of its own"},
        {{"python3", "-m"}, {}, "-m has no module name"},
        {{"python3", "-c"}, {}, "-c has no command text"},
        {{"python3", "--inspect=1", "a.py"}, {}, unknown("--inspect=1", "python3")},
        {{"osascript", "-e", "a", "-e", "b"}, {}, "several inline code arguments; they are not one field"},
        {{"osascript", "-e"}, {}, "the inline option has no code"},
        {{"node", "--eval=x"}, {}, "the inline code is attached to --eval; it is not a field of its own"},
        {{"node", "-pcode"}, {}, "the inline code is attached to -p; it is not a field of its own"},
        {{"bash"}, {}, "bash is run with no script argument"},
        {{"perl"}, {}, "perl is run with no script argument"},
        {{"ruby", "-w", "-"}, {}, "ruby reads the script from standard input"},
        {{"perl", "-e", "a", "-e", "b"}, {}, "several inline code arguments; they are not one field"},
        {{"perl", "-we1"}, {}, "the inline code is attached to -e; it is not a field of its own"},
        {{"perl", "-q", "x.pl"}, {}, unknown("-q", "perl")},
        {{"ruby", "--frobnicate", "x.rb"}, {}, unknown("--frobnicate", "ruby")},
        {{"perl", "-S", "tool.pl"},
         "/w",
         "perl -S looks the script tool.pl up on PATH, so the job has no script to show"},
        {{"ruby", "-C", "/srv", "bin/x.rb"},
         "/w",
         "ruby -C changes the working directory; the script path bin/x.rb would name a different file"},
        {{"python3", "x.py"},
         {},
         "x.py is a relative path and the job has no working directory to resolve it against"},
        {{"python3", "x.py"},
         "rel",
         "x.py is a relative path and the job has no working directory to resolve it against"},
        {{"python3.12", "/w/a/../b.py"},
         {},
         "the path /w/a/../b.py contains .., which means something else once a symlink is followed, so no "
         "script is "
         "shown"},
        // The launcher form with a fifth word is no launcher.
        {{kRunner, "/usr/bin/python3", "~/Projects/scripts/still_pane.py", "run", "x"},
         {},
         "StillpaneRunner is not a known interpreter (bash, sh, zsh, python, osascript, node, perl, ruby), "
         "so "
         "the job has no script to show"},
    };
    // Holds the path that /w/a/../b.py would collapse to. If the resolver dropped the ".."
    // textually it would find this file, so that row proves that it declines first.
    const Files files{"/w/b.py"};
    for (const Case& c : cases) {
        // The guard is for the first row: argv[0] on an empty vector is undefined behaviour.
        // GoogleTest evaluates the streamed text only when the comparison fails.
        EXPECT_EQ(resolve(c.argv, c.wd, files), ResolvedScript::none(c.reason))
            << (c.argv.empty() ? std::string("(empty)") : c.argv[0]);
    }
}

// Counts the predicate's calls. A second question, or one about the raw spelling, would lengthen
// or change the recorded list.
TEST(ScriptResolver, AsksThePredicateOnceForTheNormalisedPath) {
    std::vector<std::string> asked;
    // Records by reference, so the vector has to outlive the resolver; it is declared first for
    // that reason.
    const ScriptResolver resolver("/", [&asked](const std::string& p) {
        asked.push_back(p);
        return true;
    });
    // The "." and the doubled slash vanish, leaving the components a, b and c.sh.
    EXPECT_EQ(resolver.resolve({"bash", "/a/./b//c.sh"}, std::nullopt),
              ResolvedScript::file("/a/b/c.sh", interp("bash", ScriptKind::bash)));
    EXPECT_EQ(asked, (std::vector<std::string>{"/a/b/c.sh"}));
    // The root has no components to join and must still come out as a slash, not as an empty
    // string.
    EXPECT_EQ(ScriptResolver::lexicallyNormalized("/"), "/");
}

TEST(ScriptInterpreter, RecognisesByTheLastComponent) {
    EXPECT_EQ(ScriptInterpreter::recognise("/opt/py/python3.12"),
              interp("/opt/py/python3.12", ScriptKind::python));
    EXPECT_EQ(ScriptInterpreter::recognise("python"), interp("python", ScriptKind::python));
    // The bytes D9 A3 are one non-ASCII digit. The version suffix therefore accepts more than 0 to
    // 9, and an ASCII-only test would break this case.
    EXPECT_EQ(ScriptInterpreter::recognise("python\xd9\xa3"),
              interp("python\xd9\xa3", ScriptKind::python));  // Arabic-Indic 3
    EXPECT_EQ(ScriptInterpreter::recognise("/usr/bin/perl5.36.0"),
              interp("/usr/bin/perl5.36.0", ScriptKind::perl));
    EXPECT_EQ(ScriptInterpreter::recognise("ruby3.1"), interp("ruby3.1", ScriptKind::ruby));
    // A version must start and end with a digit, which rules out "python.3" and "python3.". Names
    // are case-sensitive, and bash takes no version suffix at all.
    for (const char* no : {"python.3", "python3-config", "Bash", "bash5", "pythonw", "python3.", "", "perl-5",
                           "perldoc", "rubyx", "ruby."}) {
        EXPECT_EQ(ScriptInterpreter::recognise(no), std::nullopt) << no;
    }
    EXPECT_EQ(fromRawValue<ScriptKind>("osascript"), ScriptKind::osascript);
    EXPECT_EQ(fromRawValue<ScriptKind>("ruby"), ScriptKind::ruby);
    EXPECT_EQ(fromRawValue<ScriptKind>("lua"), std::nullopt);
}

TEST(ScriptResolver, ReadsTheOptionsAnInterpreterIsGiven) {
    using Value = InterpreterOptions::Value;
    struct Case {
        Argv argv;
        // Position of the interpreter word in argv. The query starts there and does not look
        // through wrappers by itself, so the env row passes 1.
        std::size_t index;
        InterpreterOptions expected;
    };
    // In the expected values the option list comes first, then the argv indexes of inline code,
    // then three flags. Here the first flag is set with perl -x/tmp and ruby -C, the second with
    // perl -S, and the third is false once an unknown option stops the reading. Attached values
    // are split off: "-wI/x" gives -I with /x, and "--import=/b.mjs" splits at the equals sign.
    // Words after the first operand belong to the script, so "-Iafter" is left out. In the ruby
    // row the code is argv[7], and the later "-r x" still counts.
    const Case cases[] = {
        {{"node", "-r", "/a.js", "--import=/b.mjs", "--loader", "./c.mjs", "--conditions=dev", "app.js", "-r",
          "x"},
         0,
         {{Value{"-r", "/a.js"}, Value{"--import", "/b.mjs"}, Value{"--loader", "./c.mjs"},
           Value{"--conditions", "dev"}},
          {},
          false,
          false,
          true}},
        {{"env", "perl", "-wI/x", "-Mstrict", "-x/tmp", "s.pl", "-Iafter"},
         1,
         {{Value{"-I", "/x"}, Value{"-M", "strict"}, Value{"-x", "/tmp"}}, {}, true, false, true}},
        // ruby reads options after -e's code too, up to the first operand.
        {{"ruby", "-I", "lib", "-rjson", "-C", "/srv", "-e", "code", "-r", "x", "arg", "-r", "y"},
         0,
         {{Value{"-I", "lib"}, Value{"-r", "json"}, Value{"-C", "/srv"}, Value{"-r", "x"}},
          {7},
          true,
          false,
          true}},
        {{"perl", "-S", "tool"}, 0, {{}, {}, false, true, true}},
        {{"node", "--weird", "-r", "/x.js"}, 0, {{}, {}, false, false, false}},
        {{"python3", "-X", "dev", "-c", "code"}, 0, {{Value{"-X", "dev"}}, {4}, false, false, true}},
        {{"nice", "perl", "x.pl"}, 0, {}},
    };
    const ScriptResolver resolver("/Users/a", [](const std::string&) { return true; });
    for (const Case& c : cases) {
        // The nice row expects a default value: index 0 is no interpreter, and the perl behind it
        // is not searched for.
        EXPECT_EQ(resolver.interpreterOptions(c.argv, c.index), c.expected) << c.argv[c.index];
    }
}

}  // namespace
}  // namespace marnow
