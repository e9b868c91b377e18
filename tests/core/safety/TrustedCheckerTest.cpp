/*
 * Fixes which programs may run a syntax check, what command line is built for them, and how their
 * output shrinks to one line for the user. A resolved checker path is accepted per script kind,
 * then handed to the interpreter to form the command, and the error text has the checked copy's
 * path replaced by the user's own. Nothing is executed here; paths and outputs are plain strings.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/safety/TrustedChecker.hpp"

namespace marnow {
namespace {

TEST(TrustedChecker, AcceptsOnlyTheTableRealPathsIncludingDebians) {
    struct Case {
        ScriptKind kind;
        const char* realPath;
        bool accepted;
    };
    // Both the kind and the exact path count: /usr/bin/bash is accepted for bash but not for sh. A
    // path that still contains ".." is refused, so links and dots must be resolved before asking.
    const Case cases[] = {
        {ScriptKind::bash, "/bin/bash", true},
        {ScriptKind::bash, "/usr/bin/bash", true},  // /bin is a link to /usr/bin on Debian
        {ScriptKind::bash, "/usr/local/bin/bash", false},
        {ScriptKind::bash, "/bin/bash5", false},
        {ScriptKind::sh, "/usr/bin/dash", true},  // what Debian's /bin/sh resolves to
        {ScriptKind::sh, "/usr/bin/bash", false},
        {ScriptKind::zsh, "/usr/bin/zsh", true},
        {ScriptKind::python, "/opt/homebrew/Cellar/python3/3.15.0/bin/python3.15", true},
        {ScriptKind::python, "/opt/homebrew/bin/../Cellar/x/python3.15", false},
        {ScriptKind::python, "/usr/bin/python3.14", false},
        {ScriptKind::python, "/usr/local/bin/python3.15", false},
        {ScriptKind::python, "/usr/bin/python3.11", true},
        {ScriptKind::python, "/opt/homebrew/bin/python3.11", false},
        {ScriptKind::node, "/usr/bin/node", false},
        {ScriptKind::osascript, "/usr/bin/osascript", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(TrustedChecker::accepts(c.kind, c.realPath), c.accepted) << c.realPath;
    }
    // at() throws for a kind without an entry, so callers need a lookup such as contains() for
    // kinds like node.
    EXPECT_EQ(TrustedChecker::candidates().at(ScriptKind::python).back(), "/usr/bin/python3.11");
    EXPECT_FALSE(TrustedChecker::candidates().contains(ScriptKind::node));
}

TEST(TrustedChecker, CommandLinePerKind) {
    const ScriptInterpreter python{"python3", ScriptKind::python};
    // py_compile writes bytecode, and the environment variable sends it to the given cache folder
    // instead of a __pycache__ beside the script. The shells' -n only parses, so the zsh command
    // below needs no environment.
    EXPECT_EQ(python.syntaxCheck("/t/script.py", "/tmp/x/cache", "/usr/bin/python3.11"),
              SyntaxCheck::command("/usr/bin/python3.11", {"-m", "py_compile", "/t/script.py"},
                                   {{"PYTHONPYCACHEPREFIX", "/tmp/x/cache"}}));
    const ScriptInterpreter zsh{"zsh", ScriptKind::zsh};
    EXPECT_EQ(zsh.syntaxCheck("/t/script", "/c", "/bin/zsh"),
              SyntaxCheck::command("/bin/zsh", {"-n", "/t/script"}, {}));
    const ScriptInterpreter node{"node", ScriptKind::node};
    EXPECT_EQ(node.syntaxCheck("/t/script", "/c", "/usr/bin/node"), SyntaxCheck::noCheck());
    // Without a checker path there is no command to build, even for a kind that has one.
    EXPECT_EQ(zsh.syntaxCheck("/t/script", "/c", std::nullopt), SyntaxCheck::noCheck());
}

TEST(SyntaxCheckFirstErrorLine, OneLineForTheUser) {
    EXPECT_EQ(SyntaxCheck::firstErrorLine(ScriptKind::bash, " \t\n\n\t \r\n", "/t/script", "/u/x.sh"),
              "the syntax check failed without a message");
    // Only the first line with text is kept, and /t/script in it becomes /u/x.sh.
    EXPECT_EQ(SyntaxCheck::firstErrorLine(ScriptKind::bash,
                                          "/t/script: line 3: syntax error near unexpected token `fi'\n"
                                          "/t/script: line 3: `fi'\n",
                                          "/t/script", "/u/x.sh"),
              "/u/x.sh: line 3: syntax error near unexpected token `fi'");
    const std::string traceback =
        "  File \"/t/script.py\", line 4\r\n    def f(:\r\n          ^\r\nSyntaxError: invalid syntax\r\n";
    // For Python the line number comes from the File line and the message from the later error
    // line. When no error line follows, as in the next case, the trimmed File line is used with
    // its path replaced.
    EXPECT_EQ(SyntaxCheck::firstErrorLine(ScriptKind::python, traceback, "/t/script.py", "/u/x.py"),
              "/u/x.py: line 4: SyntaxError: invalid syntax");
    EXPECT_EQ(
        SyntaxCheck::firstErrorLine(ScriptKind::python, "  File \"/t/script.py\", line 4\nsomething else\n",
                                    "/t/script.py", "/u/x.py"),
        "File \"/u/x.py\", line 4");
    // A File line without a number is passed over.
    EXPECT_EQ(
        SyntaxCheck::firstErrorLine(
            ScriptKind::python, "File \"a\", line x\nFile \"b\", line 7\nIndentationError: bad\n", "", "/u"),
        "/u: line 7: IndentationError: bad");
    // One character over the limit: 300 are kept and the dots are added on top, making 303.
    const std::string longLine(301, 'e');
    EXPECT_EQ(SyntaxCheck::firstErrorLine(ScriptKind::sh, longLine, "/t", "/u"),
              std::string(300, 'e') + "...");
    // A CR LF pair counts as one break, and the empty piece between \x0b and \x0c is dropped. The
    // literal is split because d and e are hex digits and would be read into the escapes before
    // them.
    EXPECT_EQ(splitLines("a\u2028b\r\nc\x0b\x0c"
                         "d\xc2\x85"
                         "e"),
              (std::vector<std::string>{"a", "b", "c", "d", "e"}));
}

}  // namespace
}  // namespace marnow
