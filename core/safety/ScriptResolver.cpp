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
        case ScriptKind::perl:
            return InterpreterGrammar::perl();
        case ScriptKind::ruby:
            return InterpreterGrammar::ruby();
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

bool isOctalDigit(char c) noexcept {
    return c >= '0' && c <= '7';
}

bool isHexDigit(char c) noexcept {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The names a family's version suffix may follow: python3.12, perl5.36.0,
// ruby3.1.
constexpr std::array<std::pair<std::string_view, ScriptKind>, 3> kVersionedNames{{
    {"python", ScriptKind::python},
    {"perl", ScriptKind::perl},
    {"ruby", ScriptKind::ruby},
}};

void record(InterpreterOptions* options, std::string option, std::string value) {
    if (options != nullptr) {
        options->values.push_back(InterpreterOptions::Value{std::move(option), std::move(value)});
    }
}

ResolvedScript unknownIn(InterpreterOptions* options, std::string_view word, std::string_view name) {
    if (options != nullptr) {
        options->complete = false;
    }
    return ResolvedScript::none(unknownOption(word, name));
}

}  // namespace

std::optional<ScriptInterpreter> ScriptInterpreter::recognise(std::string_view path) {
    const std::string name = lastComponent(path);
    std::optional<ScriptKind> kind;
    if (name == "bash" || name == "sh" || name == "zsh" || name == "osascript" || name == "node") {
        kind = fromRawValue<ScriptKind>(name);
    } else {
        for (const auto& [family, familyKind] : kVersionedNames) {
            if (startsWith(name, family) &&
                isPythonVersionSuffix(std::string_view(name).substr(family.size()))) {
                kind = familyKind;
                break;
            }
        }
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

// perl: -e/-E take inline code, -S searches PATH and -x<folder> changes the
// folder once the script is open (the scan handles those); -I takes a
// folder; -C, -d, -D, -F, -i, -m, -M, -V and -x take the rest of their word;
// -0 and -l take octal digits. --help and --version print and exit.
const InterpreterGrammar& InterpreterGrammar::perl() {
    static const InterpreterGrammar grammar{"acfghnpsStTuUvwWX", "I", {"--help", "--version"}, {}, false,
                                            "CdDFimMVx",         "0l"};
    return grammar;
}

// ruby: -e takes inline code, -S searches PATH, -C, -X and -x<folder>
// change the working directory (the scan handles those); -I, -r and -E
// take a value; -F, -i, -K, -W and -x take the rest of their word; -0 and
// -T take octal digits.
const InterpreterGrammar& InterpreterGrammar::ruby() {
    static const InterpreterGrammar grammar{
        "acdhlnpsSUvwy",
        "CEIrX",
        {"--copyright", "--debug", "--yydebug", "--verbose", "--version", "--help", "--jit", "--yjit",
         "--rjit"},
        {"--enable", "--disable", "--encoding", "--external-encoding", "--internal-encoding", "--dump",
         "--backtrace-limit", "--parser", "--crash-report"},
        true,
        "FiKWx",
        "0T"};
    return grammar;
}

ScriptResolver::ScriptResolver(std::string home, FileExists fileExists, HomeWords homeWords)
    : home_(std::move(home)), fileExists_(std::move(fileExists)), homeWords_(homeWords) {
    if (home_.size() > 1 && home_.back() == '/') {
        home_.pop_back();
    }
}

std::string ScriptResolver::read(std::string_view word) const {
    return homeWords_ == HomeWords::expanded ? expandTilde(word, home_) : std::string(word);
}

ResolvedScript ScriptResolver::resolve(const JobDefinition& job) const {
    return resolve(job.argv, job.workingDirectory);
}

ResolvedScript ScriptResolver::resolve(const std::vector<std::string>& argv,
                                       const std::optional<std::string>& workingDirectory) const {
    return resolveCommand(argv, 0, workingDirectory, false);
}

InterpreterOptions ScriptResolver::interpreterOptions(const std::vector<std::string>& argv,
                                                      std::size_t index) const {
    InterpreterOptions options;
    if (index >= argv.size()) {
        return options;
    }
    if (const auto interpreter = ScriptInterpreter::recognise(read(argv[index]))) {
        (void)scanInterpreterArguments(argv, *interpreter, index + 1, std::nullopt, false, &options);
    }
    return options;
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
        const std::string word = read(argv[i]);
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
            " is not a known interpreter (bash, sh, zsh, python, osascript, node, perl, ruby), so the job "
            "has no script to show");
    }
}

ResolvedScript ScriptResolver::scanInterpreterArguments(const std::vector<std::string>& argv,
                                                        const ScriptInterpreter& interpreter,
                                                        std::size_t from,
                                                        const std::optional<std::string>& workingDirectory,
                                                        bool directoryChanged,
                                                        InterpreterOptions* options) const {
    if (interpreter.kind == ScriptKind::perl || interpreter.kind == ScriptKind::ruby) {
        return scanPerlOrRubyArguments(argv, interpreter, from, workingDirectory, directoryChanged, options);
    }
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
        if (k + 1 < argv.size()) {
            if (!capturedIndex) {
                capturedIndex = k + 1;
            }
            if (options != nullptr) {
                options->inlineCode.push_back(k + 1);
            }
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
                if (hasValue) {
                    record(options, optName, word.substr(equals + 1));
                } else if (k + 1 < argv.size()) {
                    record(options, optName, argv[k + 1]);
                }
                k += hasValue ? 1 : 2;
            } else if (grammar.longFlags.contains(optName) && !hasValue) {
                k += 1;
            } else if (hasValue && grammar.acceptsAnyLongWithValue) {
                record(options, optName, word.substr(equals + 1));
                k += 1;
            } else {
                return unknownIn(options, word, name);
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
                        return unknownIn(options, word, name);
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
                            if (options != nullptr) {
                                options->inlineCode.push_back(k + 1);
                            }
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
                        record(options, std::string("-") + c,
                               more ? letters.substr(at + 1) : (k + 1 < argv.size() ? argv[k + 1] : ""));
                        k += more ? 1 : 2;
                        advanced = true;
                        break;
                    }
                    if (!has(grammar.flagLetters, c)) {
                        return unknownIn(options, word, name);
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
                if (more) {
                    record(options, std::string("-") + c, letters.substr(1));
                } else if (k + 1 < argv.size()) {
                    record(options, std::string("-") + c, argv[k + 1]);
                }
                k += more ? 1 : 2;
            } else {
                return unknownIn(options, word, name);
            }
            continue;
        }
        // An operand.
        if (!endOfOptions && word == "-") {
            return ResolvedScript::none(stdinReason);
        }
        if (inlineFlag) {
            if (options != nullptr) {
                options->inlineCode.push_back(k);
            }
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

// perl and ruby read their options up to the first word that is not one:
// that word is the script, unless inline code was given, in which case it
// and every later word are arguments of that code.
ResolvedScript ScriptResolver::scanPerlOrRubyArguments(const std::vector<std::string>& argv,
                                                       const ScriptInterpreter& interpreter, std::size_t from,
                                                       const std::optional<std::string>& workingDirectory,
                                                       bool directoryChanged,
                                                       InterpreterOptions* options) const {
    const bool ruby = interpreter.kind == ScriptKind::ruby;
    const InterpreterGrammar& grammar = grammarOf(interpreter.kind);
    const std::string_view inlineLetters = ruby ? "e" : "eE";
    const std::string name = lastComponent(interpreter.path);

    std::size_t k = from;
    int inlineCount = 0;
    std::optional<std::size_t> capturedIndex;
    std::optional<char> attachedTo;
    // ruby's own change of folder before it opens the script.
    std::optional<std::string> changedBy;
    bool searchesPath = false;
    bool endOfOptions = false;
    auto changeFolder = [&](std::string option) {
        if (options != nullptr) {
            options->changesDirectory = true;
        }
        if (ruby) {
            changedBy = std::move(option);
        }
    };

    while (k < argv.size()) {
        const std::string& word = argv[k];
        if (!startsWith(word, "-") || word == "-") {
            break;
        }
        if (word == "--") {
            endOfOptions = true;
            k += 1;
            break;
        }
        if (startsWith(word, "--")) {
            const std::size_t equals = word.find('=');
            const std::string optName = word.substr(0, equals);
            const bool hasValue = equals != std::string::npos;
            if (grammar.longValueOptions.contains(optName)) {
                record(options, optName,
                       hasValue ? word.substr(equals + 1) : (k + 1 < argv.size() ? argv[k + 1] : ""));
                k += hasValue ? 1 : 2;
            } else if (!hasValue &&
                       (grammar.longFlags.contains(optName) ||
                        (ruby && (startsWith(optName, "--enable-") || startsWith(optName, "--disable-"))))) {
                k += 1;
            } else if (hasValue && grammar.acceptsAnyLongWithValue) {
                record(options, optName, word.substr(equals + 1));
                k += 1;
            } else {
                return unknownIn(options, word, name);
            }
            continue;
        }
        std::size_t advance = 1;
        std::size_t at = 1;
        while (at < word.size()) {
            const char c = word[at];
            const std::string option = std::string("-") + c;
            const std::string rest = word.substr(at + 1);
            if (has(inlineLetters, c)) {
                ++inlineCount;
                if (!rest.empty()) {
                    attachedTo = attachedTo.value_or(c);
                } else if (k + 1 < argv.size()) {
                    if (!capturedIndex) {
                        capturedIndex = k + 1;
                    }
                    if (options != nullptr) {
                        options->inlineCode.push_back(k + 1);
                    }
                    advance = 2;
                }
                break;
            }
            if (has(grammar.valueLetters, c)) {
                const std::string value = !rest.empty() ? rest : (k + 1 < argv.size() ? argv[k + 1] : "");
                record(options, option, value);
                if (rest.empty()) {
                    advance = 2;
                }
                if (ruby && (c == 'C' || c == 'X')) {
                    changeFolder(option);
                }
                break;
            }
            if (has(grammar.restLetters, c)) {
                record(options, option, rest);
                if (c == 'x' && !rest.empty()) {
                    // perl changes folder only after it has opened the
                    // script; ruby before.
                    changeFolder(option);
                }
                break;
            }
            if (has(grammar.digitLetters, c)) {
                at += 1;
                if (c == '0' && !ruby && at + 1 < word.size() && word[at] == 'x' &&
                    isHexDigit(word[at + 1])) {
                    at += 1;
                    while (at < word.size() && isHexDigit(word[at])) {
                        at += 1;
                    }
                } else {
                    while (at < word.size() && isOctalDigit(word[at])) {
                        at += 1;
                    }
                }
                continue;
            }
            if (!has(grammar.flagLetters, c)) {
                return unknownIn(options, word, name);
            }
            if (c == 'S') {
                searchesPath = true;
                if (options != nullptr) {
                    options->searchesPath = true;
                }
            }
            at += 1;
        }
        k += advance;
    }

    if (inlineCount >= 2) {
        return ResolvedScript::none("several inline code arguments; they are not one field");
    }
    if (inlineCount == 1) {
        if (attachedTo) {
            return ResolvedScript::none(std::string("the inline code is attached to -") + *attachedTo +
                                        "; it is not a field of its own");
        }
        if (capturedIndex) {
            return ResolvedScript::inlineCode(argv[*capturedIndex], interpreter, fieldPath(*capturedIndex));
        }
        return ResolvedScript::none("the inline option has no code");
    }
    if (k >= argv.size()) {
        return ResolvedScript::none(name + " is run with no script argument");
    }
    const std::string& word = argv[k];
    if (word == "-" && !endOfOptions) {
        return ResolvedScript::none(name + " reads the script from standard input");
    }
    const bool relative = !startsWith(read(word), "/");
    if (searchesPath && relative) {
        return ResolvedScript::none(name + " -S looks the script " + word +
                                    " up on PATH, so the job has no script to show");
    }
    if (changedBy && relative) {
        return ResolvedScript::none(name + " " + *changedBy +
                                    " changes the working directory; the script path " + word +
                                    " would name a different file");
    }
    return resolveScriptPath(word, interpreter, workingDirectory, directoryChanged);
}

ResolvedScript ScriptResolver::resolveScriptPath(const std::string& word,
                                                 const ScriptInterpreter& interpreter,
                                                 const std::optional<std::string>& workingDirectory,
                                                 bool directoryChanged) const {
    if (homeWords_ == HomeWords::asLaunched && isHomeForm(word)) {
        return ResolvedScript::none(word +
                                    " is not expanded to the home folder when the job runs, so it names "
                                    "no script");
    }
    std::string path = read(word);
    if (!startsWith(path, "/")) {
        if (directoryChanged) {
            return ResolvedScript::none("env changes the working directory; the script path " + word +
                                        " would name a different file");
        }
        const std::optional<std::string> folder =
            workingDirectory ? std::optional<std::string>(read(*workingDirectory)) : std::nullopt;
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
