#include "core/safety/ScriptResolver.hpp"
#include "core/text/PathComponents.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "core/safety/CommandWrappers.hpp"

namespace marnow {

namespace {

bool startsWith(std::string_view text, std::string_view prefix) noexcept {
    return text.substr(0, prefix.size()) == prefix;
}

// The part after the last slash, a trailing slash ignored first.
std::string lastComponent(std::string_view path) {
    if (path.size() > 1 && path.back() == '/') {
        path.remove_suffix(1);
    }
    return std::string(lastPathComponent(path));
}

std::vector<std::string> components(std::string_view path) {
    const auto parts = pathComponents(path);
    return {parts.begin(), parts.end()};
}

// Digits and dots only (numeric in the Unicode sense), neither first nor last
// a dot, and not empty.
bool isPythonVersionSuffix(std::string_view rest) {
    if (rest.empty()) {
        return true;
    }
    if (rest.front() == '.' || rest.back() == '.') {
        return false;
    }
    std::int32_t i = 0;
    const auto length = static_cast<std::int32_t>(rest.size());
    while (i < length) {
        UChar32 c = 0;
        U8_NEXT(rest.data(), i, length, c);
        if (c == '.') {
            continue;
        }
        if (c < 0) {
            return false;
        }
        const auto type = static_cast<UCharCategory>(u_charType(c));
        if (type != U_DECIMAL_DIGIT_NUMBER && type != U_LETTER_NUMBER && type != U_OTHER_NUMBER) {
            return false;
        }
    }
    return true;
}

bool isShell(ScriptKind kind) noexcept {
    return kind == ScriptKind::bash || kind == ScriptKind::sh || kind == ScriptKind::zsh;
}

const InterpreterGrammar& grammarOf(ScriptKind kind) {
    switch (kind) {
        case ScriptKind::python:
            return InterpreterGrammar::python();
        case ScriptKind::osascript:
            return InterpreterGrammar::osascript();
        case ScriptKind::node:
            return InterpreterGrammar::node();
        default:
            return InterpreterGrammar::shells();
    }
}

std::string unknownOption(std::string_view word, std::string_view name) {
    return "unknown option " + std::string(word) + " for " + std::string(name) +
           "; the job has no script to show";
}

std::string fieldPath(std::size_t index) {
    return "argv[" + std::to_string(index) + "]";
}

bool has(std::string_view letters, char c) noexcept {
    return letters.find(c) != std::string_view::npos;
}

}  // namespace

std::optional<ScriptInterpreter> ScriptInterpreter::recognise(std::string_view path) {
    const std::string name = lastComponent(path);
    std::optional<ScriptKind> kind;
    if (name == "bash" || name == "sh" || name == "zsh" || name == "osascript" || name == "node") {
        kind = fromRawValue<ScriptKind>(name);
    } else if (startsWith(name, "python") && isPythonVersionSuffix(std::string_view(name).substr(6))) {
        kind = ScriptKind::python;
    }
    if (!kind) {
        return std::nullopt;
    }
    return ScriptInterpreter{std::string(path), *kind};
}

const InterpreterGrammar& InterpreterGrammar::shells() {
    static const InterpreterGrammar grammar{
        "abefhkmnptuvxBCEHPTlrd",
        "oO",
        {"--norc", "--noprofile", "--posix", "--login", "--noediting", "--restricted", "--verbose",
         "--debugger", "--dump-strings", "--dump-po-strings"},
        {"--rcfile", "--init-file"},
        false};
    return grammar;
}

const InterpreterGrammar& InterpreterGrammar::python() {
    static const InterpreterGrammar grammar{"bBdEiIOPqRsSuvx", "WX", {}, {"--check-hash-based-pycs"}, false};
    return grammar;
}

const InterpreterGrammar& InterpreterGrammar::osascript() {
    static const InterpreterGrammar grammar{"", "ls", {}, {}, false};
    return grammar;
}

const InterpreterGrammar& InterpreterGrammar::node() {
    static const InterpreterGrammar grammar{
        "",
        "rC",
        {"--no-warnings", "--no-deprecation", "--trace-warnings", "--trace-deprecation",
         "--enable-source-maps", "--expose-gc", "--use-strict", "--check", "--preserve-symlinks",
         "--experimental-vm-modules", "--harmony", "--pending-deprecation", "--throw-deprecation",
         "--no-addons", "--abort-on-uncaught-exception", "--experimental-strip-types"},
        {"--require", "--import", "--loader", "--experimental-loader", "--conditions"},
        true};
    return grammar;
}

ScriptResolver::ScriptResolver(std::string home, FileExists fileExists)
    : home_(std::move(home)), fileExists_(std::move(fileExists)) {
    if (home_.size() > 1 && home_.back() == '/') {
        home_.pop_back();
    }
}

ResolvedScript ScriptResolver::resolve(const JobDefinition& job) const {
    return resolve(job.argv, job.workingDirectory);
}

ResolvedScript ScriptResolver::resolve(const std::vector<std::string>& argv,
                                       const std::optional<std::string>& workingDirectory) const {
    return resolveCommand(argv, 0, workingDirectory, false);
}

std::string ScriptResolver::lexicallyNormalized(std::string_view path) {
    std::vector<std::string> kept;
    for (std::string& part : components(path)) {
        if (part == ".") {
            continue;
        }
        if (part == "..") {
            if (!kept.empty()) {
                kept.pop_back();
            }
            continue;
        }
        kept.push_back(std::move(part));
    }
    std::string out;
    for (const std::string& part : kept) {
        out += "/" + part;
    }
    return out.empty() ? "/" : out;
}

ResolvedScript ScriptResolver::resolveCommand(const std::vector<std::string>& argv, std::size_t index,
                                              const std::optional<std::string>& workingDirectory,
                                              bool directoryChanged) const {
    std::size_t i = index;
    for (;;) {
        if (i >= argv.size()) {
            return ResolvedScript::none("the job has no command");
        }
        if (isStillpaneLauncher(argv, i, home_)) {
            i += 1;
            continue;
        }
        const std::string word = expandTilde(argv[i], home_);
        const std::string name = lastComponent(word);
        std::optional<WrapperStep> step;
        if (wrapperNames().contains(name)) {
            step = skipTimeoutOptions(argv, i + 1, name);
        } else if (name == "env") {
            step = skipEnvOptions(argv, i + 1);
        }
        if (step) {
            if (const auto* stop = step->ifStop()) {
                return ResolvedScript::none(stop->reason);
            }
            const auto* next = step->ifNext();
            directoryChanged = directoryChanged || next->changesDirectory;
            i = next->index;
            continue;
        }
        if (auto interpreter = ScriptInterpreter::recognise(word)) {
            return scanInterpreterArguments(argv, *interpreter, i + 1, workingDirectory, directoryChanged);
        }
        return ResolvedScript::none(
            name +
            " is not a known interpreter (bash, sh, zsh, python, osascript, node), so the job has no "
            "script to show");
    }
}

ResolvedScript ScriptResolver::scanInterpreterArguments(const std::vector<std::string>& argv,
                                                        const ScriptInterpreter& interpreter,
                                                        std::size_t from,
                                                        const std::optional<std::string>& workingDirectory,
                                                        bool directoryChanged) const {
    const InterpreterGrammar& grammar = grammarOf(interpreter.kind);
    const bool shell = isShell(interpreter.kind);
    const bool inlineFamily =
        interpreter.kind == ScriptKind::osascript || interpreter.kind == ScriptKind::node;
    const std::string name = lastComponent(interpreter.path);
    const std::string stdinReason = name + " reads the script from standard input";

    std::size_t k = from;
    bool endOfOptions = false;
    bool inlineFlag = false;
    int inlineCount = 0;
    std::optional<std::size_t> capturedIndex;
    auto recordInline = [&] {
        ++inlineCount;
        if (!capturedIndex && k + 1 < argv.size()) {
            capturedIndex = k + 1;
        }
    };

    while (k < argv.size()) {
        const std::string& word = argv[k];
        const bool optionLike = !endOfOptions && ((startsWith(word, "-") && word != "-") ||
                                                  (shell && startsWith(word, "+") && word.size() > 1));
        if (optionLike && word == "--") {
            endOfOptions = true;
            k += 1;
            continue;
        }
        if (optionLike && startsWith(word, "--")) {
            const std::size_t equals = word.find('=');
            const std::string optName = word.substr(0, equals);
            const bool hasValue = equals != std::string::npos;
            if (interpreter.kind == ScriptKind::node && (optName == "--eval" || optName == "--print")) {
                if (hasValue) {
                    return ResolvedScript::none("the inline code is attached to " + optName +
                                                "; it is not a field of its own");
                }
                recordInline();
                k += 2;
            } else if (grammar.longValueOptions.contains(optName)) {
                k += hasValue ? 1 : 2;
            } else if (grammar.longFlags.contains(optName) && !hasValue) {
                k += 1;
            } else if (hasValue && grammar.acceptsAnyLongWithValue) {
                k += 1;
            } else {
                return ResolvedScript::none(unknownOption(word, name));
            }
            continue;
        }
        if (optionLike) {
            const std::string letters = word.substr(1);
            if (shell) {
                std::size_t consumed = 1;
                for (char c : letters) {
                    if (c == 's' || c == 'i') {
                        return ResolvedScript::none(stdinReason);
                    }
                    if (c == 'c' && word.front() == '-') {
                        inlineFlag = true;
                    } else if (has(grammar.valueLetters, c)) {
                        consumed += 1;
                    } else if (!has(grammar.flagLetters, c)) {
                        return ResolvedScript::none(unknownOption(word, name));
                    }
                }
                k += consumed;
                continue;
            }
            if (interpreter.kind == ScriptKind::python) {
                bool advanced = false;
                for (std::size_t at = 0; at < letters.size(); ++at) {
                    const char c = letters[at];
                    const bool more = at + 1 < letters.size();
                    if (c == 'c') {
                        if (more) {
                            return ResolvedScript::none(
                                "the inline code is attached to -c; it is not a field of its own");
                        }
                        if (k + 1 < argv.size()) {
                            return ResolvedScript::inlineCode(argv[k + 1], interpreter, fieldPath(k + 1));
                        }
                        return ResolvedScript::none("-c has no command text");
                    }
                    if (c == 'm') {
                        std::string module;
                        std::size_t argumentsFrom = 0;
                        if (more) {
                            module = letters.substr(at + 1);
                            argumentsFrom = k + 1;
                        } else {
                            module = k + 1 < argv.size() ? argv[k + 1] : std::string();
                            argumentsFrom = k + 2;
                        }
                        if (module.empty()) {
                            return ResolvedScript::none("-m has no module name");
                        }
                        if (directoryChanged) {
                            return ResolvedScript::none(
                                "env changes the working directory, which python -m searches first for " +
                                module);
                        }
                        std::vector<std::string> arguments;
                        for (std::size_t a = argumentsFrom; a < argv.size(); ++a) {
                            arguments.push_back(argv[a]);
                        }
                        return ResolvedScript::module(module, interpreter, std::move(arguments));
                    }
                    if (has(grammar.valueLetters, c)) {
                        k += more ? 1 : 2;
                        advanced = true;
                        break;
                    }
                    if (!has(grammar.flagLetters, c)) {
                        return ResolvedScript::none(unknownOption(word, name));
                    }
                }
                if (!advanced) {
                    k += 1;
                }
                continue;
            }
            // osascript and node: only the first letter counts.
            const char c = letters.empty() ? '\0' : letters.front();
            const bool more = letters.size() > 1;
            if (c == 'e' || (c == 'p' && interpreter.kind == ScriptKind::node)) {
                if (more) {
                    return ResolvedScript::none(std::string("the inline code is attached to -") + c +
                                                "; it is not a field of its own");
                }
                recordInline();
                k += 2;
            } else if (c == 'c' && interpreter.kind == ScriptKind::node && !more) {
                k += 1;
            } else if (c != '\0' && has(grammar.valueLetters, c)) {
                k += more ? 1 : 2;
            } else {
                return ResolvedScript::none(unknownOption(word, name));
            }
            continue;
        }
        // An operand.
        if (!endOfOptions && word == "-") {
            return ResolvedScript::none(stdinReason);
        }
        if (inlineFlag) {
            return ResolvedScript::inlineCode(word, interpreter, fieldPath(k));
        }
        if (inlineFamily && capturedIndex) {
            k += 1;
            continue;
        }
        return resolveScriptPath(word, interpreter, workingDirectory, directoryChanged);
    }

    if (inlineFamily) {
        if (inlineCount >= 2) {
            return ResolvedScript::none("several inline code arguments; they are not one field");
        }
        if (inlineCount == 1) {
            if (capturedIndex) {
                return ResolvedScript::inlineCode(argv[*capturedIndex], interpreter,
                                                  fieldPath(*capturedIndex));
            }
            return ResolvedScript::none("the inline option has no code");
        }
    }
    if (shell && inlineFlag) {
        return ResolvedScript::none("-c has no command text");
    }
    return ResolvedScript::none(name + " is run with no script argument");
}

ResolvedScript ScriptResolver::resolveScriptPath(const std::string& word,
                                                 const ScriptInterpreter& interpreter,
                                                 const std::optional<std::string>& workingDirectory,
                                                 bool directoryChanged) const {
    std::string path = expandTilde(word, home_);
    if (!startsWith(path, "/")) {
        if (directoryChanged) {
            return ResolvedScript::none("env changes the working directory; the script path " + word +
                                        " would name a different file");
        }
        const std::optional<std::string> folder =
            workingDirectory ? std::optional<std::string>(expandTilde(*workingDirectory, home_))
                             : std::nullopt;
        if (!folder || !startsWith(*folder, "/")) {
            return ResolvedScript::none(
                word +
                " is a relative path and the job has no working directory to resolve it "
                "against");
        }
        path = *folder + "/" + path;
    }
    for (const std::string& part : components(path)) {
        if (part == "..") {
            return ResolvedScript::none(
                "the path " + path +
                " contains .., which means something else once a symlink is followed, so "
                "no script is shown");
        }
    }
    std::string normalised = lexicallyNormalized(path);
    if (fileExists_ && fileExists_(normalised)) {
        return ResolvedScript::file(std::move(normalised), interpreter);
    }
    return ResolvedScript::none("the script " + normalised + " does not exist");
}

}  // namespace marnow
