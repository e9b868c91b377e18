// Which script a job runs: a script file, inline code in one argv element, a
// python module, or nothing (with the reason, a sentence for the user).
//
// The resolver looks through the command wrappers (env, timeout/gtimeout and
// the Stillpane launcher form, see CommandWrappers.hpp), recognises eight
// interpreter families by the program's file name, reads the interpreter's
// own options with a small grammar per family, and turns the script operand
// into an absolute, lexically normalised path that the caller's file-exists
// predicate confirms. interpreterOptions() hands the same reading of the
// options to the launch check, which judges the modules and library folders
// they name.
//
// No I/O of its own: the caller supplies the home folder and the predicate.
// ScriptResolver is an immutable value; the grammars are built once, safely
// under concurrent first use. Safe from any thread (the predicate is called
// on the caller's thread).
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/job/JobDefinition.hpp"
#include "core/text/RawValue.hpp"

namespace marnow {

enum class ScriptKind { bash, sh, zsh, python, osascript, node, perl, ruby };

template <>
struct RawValues<ScriptKind> {
    static constexpr std::string_view typeName = "ScriptKind";
    static constexpr std::array<std::pair<ScriptKind, std::string_view>, 8> cases = {{
        {ScriptKind::bash, "bash"},
        {ScriptKind::sh, "sh"},
        {ScriptKind::zsh, "zsh"},
        {ScriptKind::python, "python"},
        {ScriptKind::osascript, "osascript"},
        {ScriptKind::node, "node"},
        {ScriptKind::perl, "perl"},
        {ScriptKind::ruby, "ruby"},
    }};
};

class SyntaxCheck;  // TrustedChecker.hpp

struct ScriptInterpreter {
    // The program word as the resolver reads it (after tilde expansion
    // unless it reads words as launched), otherwise exactly as written: not
    // looked up on PATH, not resolved through links.
    std::string path;
    ScriptKind kind = ScriptKind::sh;

    // The interpreter named by a program path (by its last component, case
    // sensitive): bash, sh, zsh, osascript, node, and python, perl or ruby
    // followed only by digits and dots that neither begin nor end the rest
    // (python3.12, perl5.36.0, ruby3.1 yes; python3., pythonw, python3-config
    // no).
    static std::optional<ScriptInterpreter> recognise(std::string_view path);

    // The syntax check of a file of this interpreter's kind with the given
    // checker (TrustedChecker.hpp): `bash`, `sh`, `zsh` run "-n file";
    // python runs "-m py_compile file" with PYTHONPYCACHEPREFIX set; no
    // checker, osascript, node, perl and ruby: no check.
    SyntaxCheck syntaxCheck(const std::string& file, const std::string& pycachePrefix,
                            const std::optional<std::string>& checker) const;

    bool operator==(const ScriptInterpreter&) const = default;
};

class ResolvedScript {
  public:
    struct File {
        std::string path;
        ScriptInterpreter interpreter;
        bool operator==(const File&) const = default;
    };
    struct Inline {
        std::string text;
        ScriptInterpreter interpreter;
        // "argv[<index>]".
        std::string fieldPath;
        bool operator==(const Inline&) const = default;
    };
    struct Module {
        std::string name;
        ScriptInterpreter interpreter;
        std::vector<std::string> arguments;
        bool operator==(const Module&) const = default;
    };
    struct None {
        std::string reason;
        bool operator==(const None&) const = default;
    };
    using Case = std::variant<File, Inline, Module, None>;

    ResolvedScript(Case value) : value_(std::move(value)) {}  // NOLINT(google-explicit-constructor)

    static ResolvedScript file(std::string path, ScriptInterpreter interpreter) {
        return ResolvedScript(File{std::move(path), std::move(interpreter)});
    }
    static ResolvedScript inlineCode(std::string text, ScriptInterpreter interpreter, std::string fieldPath) {
        return ResolvedScript(Inline{std::move(text), std::move(interpreter), std::move(fieldPath)});
    }
    static ResolvedScript module(std::string name, ScriptInterpreter interpreter,
                                 std::vector<std::string> arguments) {
        return ResolvedScript(Module{std::move(name), std::move(interpreter), std::move(arguments)});
    }
    static ResolvedScript none(std::string reason) { return ResolvedScript(None{std::move(reason)}); }

    const Case& value() const noexcept { return value_; }
    template <class T>
    const T* as() const noexcept {
        return std::get_if<T>(&value_);
    }

    bool operator==(const ResolvedScript&) const = default;

  private:
    Case value_;
};

// The option grammar of one interpreter family.
struct InterpreterGrammar {
    std::string flagLetters;
    // Letters whose value is the rest of the word or, when nothing follows
    // them, the next word.
    std::string valueLetters;
    std::set<std::string, std::less<>> longFlags;
    std::set<std::string, std::less<>> longValueOptions;
    bool acceptsAnyLongWithValue = false;
    // perl and ruby: letters whose value is the rest of the word, possibly
    // empty (perl's -i.bak, -MFoo; ruby's -x<folder>)...
    std::string restLetters{};
    // ...and letters followed by octal digits of their own, after which the
    // cluster goes on (perl's -0777ne, -l).
    std::string digitLetters{};

    static const InterpreterGrammar& shells();
    static const InterpreterGrammar& python();
    static const InterpreterGrammar& osascript();
    static const InterpreterGrammar& node();
    static const InterpreterGrammar& perl();
    static const InterpreterGrammar& ruby();
};

// What an interpreter's own options name besides the script, as the
// resolver reads them: the launch check judges the modules and library
// folders among them.
struct InterpreterOptions {
    struct Value {
        // The option as written, without an attached value: "-I", "-r",
        // "--require".
        std::string option;
        std::string value;
        bool operator==(const Value&) const = default;
    };
    // Every option given a value, in argv order (inline code excluded).
    std::vector<Value> values;
    // The argv indices of inline code given as a word of its own (python's
    // -c, node's -e, perl's -e).
    std::vector<std::size_t> inlineCode;
    // One of the options changes the working directory before the program
    // reads relative module paths (ruby's -C, -X and -x<folder>, perl's
    // -x<folder>).
    bool changesDirectory = false;
    // The script operand is looked up on PATH (perl's and ruby's -S).
    bool searchesPath = false;
    // False when the reading stopped at an option it does not know: what
    // follows it was not read.
    bool complete = true;

    bool operator==(const InterpreterOptions&) const = default;
};

class ScriptResolver {
  public:
    using FileExists = std::function<bool(const std::string& path)>;

    // How a word in the home's short form ("~", "~/x") is read. The script
    // editor expands it, as a person means it. The launch check reads it as
    // the launch does: nothing there expands it, so it is a relative word
    // (an interpreter path as written, and no script at all).
    enum class HomeWords { expanded, asLaunched };

    // home loses one trailing slash when it has more than one character.
    ScriptResolver(std::string home, FileExists fileExists, HomeWords homeWords = HomeWords::expanded);

    const std::string& home() const noexcept { return home_; }

    // resolve(argv, workingDirectory) of the job's fields; an absent working
    // directory stays absent.
    ResolvedScript resolve(const JobDefinition& job) const;
    ResolvedScript resolve(const std::vector<std::string>& argv,
                           const std::optional<std::string>& workingDirectory) const;

    // The options of the interpreter at argv[index] (recognised by its word
    // after tilde expansion) up to its script operand or inline code; empty
    // when that word names no interpreter.
    InterpreterOptions interpreterOptions(const std::vector<std::string>& argv, std::size_t index) const;

    // Split at slashes dropping empty and "." components; ".." removes the
    // component kept last. "/a/./b//c/" gives "/a/b/c"; "/" gives "/".
    static std::string lexicallyNormalized(std::string_view path);

  private:
    ResolvedScript resolveCommand(const std::vector<std::string>& argv, std::size_t index,
                                  const std::optional<std::string>& workingDirectory,
                                  bool directoryChanged) const;
    ResolvedScript scanInterpreterArguments(const std::vector<std::string>& argv,
                                            const ScriptInterpreter& interpreter, std::size_t from,
                                            const std::optional<std::string>& workingDirectory,
                                            bool directoryChanged,
                                            InterpreterOptions* options = nullptr) const;
    ResolvedScript scanPerlOrRubyArguments(const std::vector<std::string>& argv,
                                           const ScriptInterpreter& interpreter, std::size_t from,
                                           const std::optional<std::string>& workingDirectory,
                                           bool directoryChanged, InterpreterOptions* options) const;
    ResolvedScript resolveScriptPath(const std::string& word, const ScriptInterpreter& interpreter,
                                     const std::optional<std::string>& workingDirectory,
                                     bool directoryChanged) const;

    // A word as this resolver reads it (HomeWords).
    std::string read(std::string_view word) const;

    std::string home_;
    FileExists fileExists_;
    HomeWords homeWords_ = HomeWords::expanded;
};

}  // namespace marnow
