#include "core/safety/LaunchPermissionTargets.hpp"
#include "core/text/PathComponents.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <span>
#include <string_view>

#include "core/safety/ScriptResolver.hpp"

namespace marnow {

namespace {

bool startsWith(std::string_view text, std::string_view prefix) noexcept {
    return text.substr(0, prefix.size()) == prefix;
}

bool endsWith(std::string_view text, std::string_view suffix) noexcept {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::vector<std::string> componentsOf(std::string_view path) {
    const auto parts = pathComponents(path);
    return {parts.begin(), parts.end()};
}

bool hasDotDot(std::string_view path) {
    const std::vector<std::string> parts = componentsOf(path);
    return std::find(parts.begin(), parts.end(), "..") != parts.end();
}

// Split at every separator, keeping empty pieces.
std::vector<std::string> splitKeepingEmpty(std::string_view text, std::string_view separators) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    for (;;) {
        const std::size_t at = text.find_first_of(separators, start);
        if (at == std::string_view::npos) {
            pieces.emplace_back(text.substr(start));
            return pieces;
        }
        pieces.emplace_back(text.substr(start, at - start));
        start = at + 1;
    }
}

std::string lastOf(const std::string& path) {
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') {
        trimmed.pop_back();
    }
    return std::string(lastPathComponent(trimmed));
}

std::string joinPath(const std::string& folder, const std::string& name) {
    if (!folder.empty() && folder.back() == '/') {
        return folder + name;
    }
    return folder + "/" + name;
}

bool contains(const std::vector<std::string>& list, const std::string& name) {
    return std::find(list.begin(), list.end(), name) != list.end();
}

// The files an interpreter tries for a module named by a path, after the
// path itself: node's require() and ruby's require add an extension, and
// node looks for an index file in a folder.
constexpr std::array<std::string_view, 6> kNodeRequireTries{".js",       ".json",       ".node",
                                                            "/index.js", "/index.json", "/index.node"};
constexpr std::array<std::string_view, 2> kRubyRequireTries{".rb", ".so"};

std::span<const std::string_view> moduleFilesOf(std::string_view variable) {
    if (variable == "NODE_OPTIONS") {
        return kNodeRequireTries;
    }
    if (variable == "RUBYOPT") {
        return kRubyRequireTries;
    }
    return {};
}

// Those of the tried files that exist, unless the path already ends with
// one of the extensions.
std::vector<std::string> moduleFilesTried(const std::string& path, std::span<const std::string_view> tried,
                                          const LaunchPermissionTargets::Exists& exists) {
    std::vector<std::string> files;
    for (const std::string_view suffix : tried) {
        if (suffix.front() == '.' && endsWith(path, suffix)) {
            return {};
        }
    }
    for (const std::string_view suffix : tried) {
        std::string candidate = path + std::string(suffix);
        if (exists(candidate)) {
            files.push_back(std::move(candidate));
        }
    }
    return files;
}

std::string trimmedHome(const std::string& home) {
    std::string trimmed = home;
    if (trimmed.size() > 1 && trimmed.back() == '/') {
        trimmed.pop_back();
    }
    return trimmed;
}

// Every value is judged as the program that reads it takes it. Nothing in a
// launch expands "~": exec, the loader and the interpreters take "~/x" from
// the working folder, where anyone who may write there can put a "~" folder
// of their own. Such a word cannot be checked for what its writer meant.
constexpr std::string_view kRelativeWhy =
    "is relative (its reader takes it from the working folder, not the home), so it cannot be checked; "
    "write the absolute path";

// The reason for a relative word; a word in the home's short form is told
// the absolute path it stands for.
std::string relativeWhy(std::string_view word, const std::string& home) {
    std::string why(kRelativeWhy);
    if (isHomeForm(word)) {
        why += ' ';
        why += expandTilde(word, trimmedHome(home));
    }
    return why;
}

// The working state of one targets() call.
class Builder {
  public:
    Builder(const std::string& home, const LaunchPermissionTargets::Exists& exists,
            const LaunchPermissionTargets::Realpath& realpath,
            const LaunchPermissionTargets::ListDirectory& list)
        : home_(home), exists_(exists), realpath_(realpath), list_(list) {}

    std::vector<std::string> paths;
    std::vector<std::string> unresolved;
    std::vector<std::string> entryDirectories;
    std::map<std::string, std::string> unresolvedWhy;
    std::optional<std::vector<std::string>> searchFolders;

    // A relative word where the launch reads a path that must be absolute
    // to be judged ("~/x" included): unverifiable, shown as `shown`.
    void refuseRelative(const std::string& shown, std::string_view word) {
        unresolved.push_back(shown);
        unresolvedWhy[shown] = relativeWhy(word, home_);
    }

    void appendTarget(const std::string& path, std::vector<std::string>& list) {
        if (hasDotDot(path)) {
            if (auto resolved = realpath_(path)) {
                list.push_back(*resolved);
            } else {
                unresolved.push_back(path);
            }
            return;
        }
        list.push_back(path);
    }

    void addProgram(const std::string& word) {
        if (isHomeForm(word)) {
            refuseRelative(word, word);
            return;
        }
        const std::string& expanded = word;
        if (startsWith(expanded, "/")) {
            appendTarget(expanded, paths);
            return;
        }
        if (expanded.find('/') != std::string::npos || !searchFolders) {
            unresolved.push_back(word);
            return;
        }
        std::vector<std::string> tried;
        for (const std::string& folder : *searchFolders) {
            if (!startsWith(folder, "/")) {
                unresolved.push_back(word);
                return;
            }
            const std::string candidate = folder + "/" + expanded;
            if (exists_(candidate)) {
                entryDirectories.insert(entryDirectories.end(), tried.begin(), tried.end());
                paths.push_back(folder);
                paths.push_back(candidate);
                return;
            }
            tried.push_back(folder);
        }
        unresolved.push_back(word);
    }

    // The folder in which a missing script would appear, as an entry
    // folder; the root folder when no folder on the way exists.
    void addMissingScriptFolder(const std::string& script) {
        std::string p = script;
        for (;;) {
            if (!realpath_(p)) {
                const auto listing = list_(parentOf(p));
                if (!listing || contains(*listing, lastOf(p))) {
                    unresolved.push_back(p + " (link to a missing target)");
                    return;
                }
            }
            const std::string q = parentOf(p);
            if (q.empty() || p == "/") {
                break;
            }
            if (exists_(q)) {
                appendTarget(q, entryDirectories);
                return;
            }
            if (q == "/") {
                break;
            }
            p = q;
        }
        appendTarget("/", entryDirectories);
    }

    const std::string& home() const noexcept { return home_; }
    const LaunchPermissionTargets::Exists& exists() const noexcept { return exists_; }
    const LaunchPermissionTargets::Realpath& realpath() const noexcept { return realpath_; }
    const LaunchPermissionTargets::ListDirectory& list() const noexcept { return list_; }

  private:
    const std::string& home_;
    const LaunchPermissionTargets::Exists& exists_;
    const LaunchPermissionTargets::Realpath& realpath_;
    const LaunchPermissionTargets::ListDirectory& list_;
};

// The python -m step: the working directory, PYTHONPATH, the module's own
// files, sitecustomize and usercustomize, module names and paths among the
// arguments, their bytecode caches, and the interpreter's own answer.
class ModuleStep {
  public:
    ModuleStep(Builder& builder, const LaunchPermissionTargets::ModuleOrigin& moduleOrigin)
        : b_(builder), moduleOrigin_(moduleOrigin) {}

    void run(const std::string& name, const std::vector<std::string>& arguments,
             const std::optional<std::string>& workingDirectory,
             const std::optional<std::string>& pythonPath) {
        w_ = workingDirectory.value_or("/");
        if (!startsWith(w_, "/")) {
            b_.unresolved.push_back(w_);
            return;
        }
        b_.appendTarget(w_, b_.entryDirectories);
        std::vector<std::string> dirs{w_};
        if (pythonPath && !pythonPath->empty()) {
            for (const std::string& entry : splitKeepingEmpty(*pythonPath, ":")) {
                std::string e = entry;
                if (startsWith(e, "/")) {
                    if (hasDotDot(e)) {
                        auto resolved = b_.realpath()(e);
                        if (!resolved) {
                            b_.unresolved.push_back(entry);
                            continue;
                        }
                        e = *resolved;
                    }
                    b_.appendTarget(e, b_.entryDirectories);
                    dirs.push_back(e);
                } else {
                    // Relative to the folder python runs in, "~" included.
                    b_.refuseRelative(
                        entry.empty() ? std::string("PYTHONPATH (empty entry)") : "PYTHONPATH entry " + entry,
                        entry);
                }
            }
        }
        moduleDirs_ = std::move(dirs);
        const std::size_t localCount = moduleDirs_.size();
        modules_ = {name, "sitecustomize", "usercustomize"};

        for (const std::string& word : arguments) {
            const std::size_t equals = word.find('=');
            const std::optional<std::string> v = equals == std::string::npos
                                                     ? std::nullopt
                                                     : std::optional<std::string>(word.substr(equals + 1));
            if (startsWith(word, "--")) {
                if (v && !v->empty()) {
                    addModuleArgument(*v);
                }
            } else if (startsWith(word, "-")) {
                if (word.size() < 3) {
                    continue;
                }
                std::string s = word.substr(2);
                if (startsWith(s, "=")) {
                    s.erase(0, 1);
                }
                addModuleArgument(s);
                if (v && *v != s) {
                    addModuleArgument(*v);
                }
            } else {
                addModuleArgument(word);
            }
        }

        bool foundLocally = false;
        // moduleDirs_ may grow while arguments are added above, never below.
        const std::vector<std::string> dirsNow = moduleDirs_;
        const std::vector<std::string> modulesNow = modules_;
        for (std::size_t i = 0; i < dirsNow.size(); ++i) {
            for (std::size_t m = 1; m < modulesNow.size(); ++m) {
                locateModule(modulesNow[m], dirsNow[i]);
            }
            if (locateModule(name, dirsNow[i]) && i < localCount) {
                foundLocally = true;
            }
        }

        if (!moduleOrigin_ || foundLocally) {
            return;
        }
        const std::optional<std::string> origin = moduleOrigin_(name);
        if (!origin || !startsWith(*origin, "/")) {
            b_.unresolved.push_back(name + " (not located on the interpreter's module path)");
            return;
        }
        b_.appendTarget(*origin, b_.paths);
        std::string p = parentOf(*origin);
        if (endsWith(*origin, "/__init__.py")) {
            const std::string main = p + "/__main__.py";
            if (b_.exists()(main)) {
                b_.appendTarget(main, b_.paths);
            }
        }
        std::size_t parts = 0;
        for (const std::string& part : splitKeepingEmpty(name, ".")) {
            if (!part.empty()) {
                ++parts;
            }
        }
        for (std::size_t i = 0; i < parts; ++i) {
            b_.appendTarget(p, b_.entryDirectories);
            p = parentOf(p);
        }
    }

  private:
    void addModuleArgument(const std::string& text) {
        if (text.empty()) {
            return;
        }
        if (text.find('/') == std::string::npos) {
            for (const std::string& piece : splitKeepingEmpty(text, ",")) {
                if (piece.empty()) {
                    continue;
                }
                modules_.push_back(piece);
                const std::size_t colon = piece.find(':');
                if (colon != std::string::npos) {
                    modules_.push_back(piece.substr(0, colon));
                }
            }
        }
        if (isHomeForm(text)) {
            b_.refuseRelative(text, text);
            return;
        }
        const std::string& t = text;
        auto addFound = [this](const std::string& path) {
            b_.appendTarget(path, b_.paths);
            b_.appendTarget(path, b_.entryDirectories);
            moduleDirs_.push_back(path);
        };
        if (startsWith(t, "/")) {
            if (b_.exists()(t)) {
                addFound(t);
            } else {
                b_.unresolved.push_back(text);
            }
            return;
        }
        const std::string c = joinPath(w_, t);
        if (b_.exists()(c)) {
            addFound(c);
            return;
        }
        std::string p = c;
        for (;;) {
            if (p == "/" || p == w_ || p.empty()) {
                return;
            }
            const std::string q = parentOf(p);
            if (!b_.realpath()(p)) {
                const auto listing = b_.list()(q);
                if (!listing || contains(*listing, lastOf(p))) {
                    b_.unresolved.push_back(p + " (link to a missing target)");
                    return;
                }
            }
            p = q;
            if (b_.exists()(p)) {
                b_.appendTarget(p, b_.entryDirectories);
                return;
            }
        }
    }

    // Entries of `listing` matching `prefix` (exact, or followed by a dot)
    // in `folder`: folders and files in the module folder itself.
    void addMatches(const std::string& folder, const std::vector<std::string>& listing,
                    const std::string& part, bool& found) {
        for (const std::string& entry : listing) {
            if (entry == part || startsWith(entry, part + ".")) {
                const std::string c = joinPath(folder, entry);
                if (!b_.realpath()(c)) {
                    b_.unresolved.push_back(c + " (link to a missing target)");
                } else {
                    b_.appendTarget(c, b_.paths);
                    b_.appendTarget(c, b_.entryDirectories);
                    found = true;
                }
            }
        }
    }

    // The __pycache__ folder of `folder` with the compiled files of `part`.
    // False when the cache cannot be listed (the lookup stops).
    bool addCache(const std::string& folder, const std::string& part, bool& found) {
        const std::string cache = joinPath(folder, "__pycache__");
        b_.appendTarget(cache, b_.entryDirectories);
        const auto listing = b_.list()(cache);
        if (!listing) {
            b_.unresolved.push_back(cache + " (cannot be listed)");
            return false;
        }
        for (const std::string& entry : *listing) {
            if (startsWith(entry, part + ".")) {
                const std::string c = joinPath(cache, entry);
                if (!b_.realpath()(c)) {
                    b_.unresolved.push_back(c + " (link to a missing target)");
                } else {
                    b_.appendTarget(c, b_.paths);
                    found = true;
                }
            }
        }
        return true;
    }

    bool locateModule(const std::string& name, const std::string& dir) {
        bool found = false;
        std::string current = dir;
        for (const std::string& part : splitKeepingEmpty(name, ".")) {
            if (part.empty()) {
                continue;
            }
            const auto listing = b_.list()(current);
            if (!listing) {
                b_.unresolved.push_back(current + " (cannot be listed)");
                return found;
            }
            addMatches(current, *listing, part, found);
            if (contains(*listing, "__pycache__") && !addCache(current, part, found)) {
                return found;
            }
            const std::string next = joinPath(current, part);
            if (!b_.exists()(next)) {
                return found;
            }
            current = next;
            for (const char* special : {"__init__", "__main__"}) {
                const auto inner = b_.list()(next);
                if (!inner) {
                    b_.unresolved.push_back(next + " (cannot be listed)");
                    return found;
                }
                addMatches(next, *inner, special, found);
                if (contains(*inner, "__pycache__") && !addCache(next, special, found)) {
                    return found;
                }
            }
        }
        return found;
    }

    Builder& b_;
    const LaunchPermissionTargets::ModuleOrigin& moduleOrigin_;
    std::string w_;
    std::vector<std::string> moduleDirs_;
    std::vector<std::string> modules_;
};

std::optional<std::vector<std::string>> searchDirectories(const EnvironmentMap& environment,
                                                          const std::optional<std::string>& searchPath) {
    const auto path = environment.find("PATH");
    if (path != environment.end()) {
        return splitKeepingEmpty(path->second, ":");
    }
    if (searchPath) {
        return std::vector<std::string>{"/usr/bin", "/bin"};
    }
    return std::nullopt;
}

// Walks python's options after the interpreter at position i, up to the
// first operand. Each -X or -W value (attached or in the next word) goes to
// `onValue` with its letter. Returns 'm' or 'c' when that option ends the
// options (a module or a command follows), else 0.
template <typename OnValue>
char walkPythonOptions(const std::vector<std::string>& argv, std::size_t i, OnValue onValue) {
    std::size_t k = i + 1;
    while (k < argv.size()) {
        const std::string& word = argv[k];
        if (!startsWith(word, "-") || word == "-" || word == "--") {
            return 0;
        }
        if (word == "--check-hash-based-pycs") {
            k += 2;
            continue;
        }
        if (startsWith(word, "--")) {
            k += 1;
            continue;
        }
        std::size_t advance = 1;
        for (std::size_t at = 1; at < word.size(); ++at) {
            const char c = word[at];
            if (c == 'm' || c == 'c') {
                return c;
            }
            if (c == 'X' || c == 'W') {
                std::string value;
                if (at + 1 < word.size()) {
                    value = word.substr(at + 1);
                } else {
                    advance = 2;
                    value = k + 1 < argv.size() ? argv[k + 1] : std::string();
                }
                onValue(c, value);
                break;
            }
        }
        k += advance;
    }
    return 0;
}

// Whether argv runs a module after position i (python's -m before any
// script operand).
bool runsModule(const std::vector<std::string>& argv, std::size_t i) {
    return walkPythonOptions(argv, i, [](char, const std::string&) {}) == 'm';
}

void addPycachePrefix(Builder& b, const std::string& value) {
    static constexpr std::string_view prefix = "pycache_prefix=";
    if (!startsWith(value, prefix)) {
        return;
    }
    const std::string rest = value.substr(prefix.size());
    if (startsWith(rest, "/")) {
        b.appendTarget(rest, b.paths);
        b.appendTarget(rest, b.entryDirectories);
    } else {
        // python takes a relative folder from the one it runs in.
        b.refuseRelative(value, rest);
    }
}

// The position of the first argv word that names an interpreter.
std::optional<std::size_t> firstInterpreter(const std::vector<std::string>& argv) {
    for (std::size_t i = 0; i < argv.size(); ++i) {
        if (ScriptInterpreter::recognise(argv[i])) {
            return i;
        }
    }
    return std::nullopt;
}

// Whether an env wrapper before position i changes the working folder, or
// has options the walk cannot read.
bool envChangesFolderBefore(const std::vector<std::string>& argv, std::size_t i) {
    for (std::size_t j = 0; j < i && j < argv.size(); ++j) {
        if (lastPathComponent(argv[j]) != "env") {
            continue;
        }
        const WrapperStep step = skipEnvOptions(argv, j + 1);
        const WrapperStep::Next* next = step.ifNext();
        if (next == nullptr || next->changesDirectory) {
            return true;
        }
    }
    return false;
}

bool isExplicitlyRelative(std::string_view text) {
    return text == "." || text == ".." || startsWith(text, "./") || startsWith(text, "../");
}

// The options that load code, by family: node's module options, perl's and
// ruby's library folders and ruby's required files.
enum class OptionLoad { none, nodeModule, libraryFolder, rubyFile };

OptionLoad optionLoad(ScriptKind kind, std::string_view option) {
    switch (kind) {
        case ScriptKind::node:
            return option == "-r" || option == "--require" || option == "--import" || option == "--loader" ||
                           option == "--experimental-loader"
                       ? OptionLoad::nodeModule
                       : OptionLoad::none;
        case ScriptKind::perl:
            return option == "-I" ? OptionLoad::libraryFolder : OptionLoad::none;
        case ScriptKind::ruby:
            if (option == "-I") {
                return OptionLoad::libraryFolder;
            }
            return option == "-r" ? OptionLoad::rubyFile : OptionLoad::none;
        default:
            return OptionLoad::none;
    }
}

// Every word after position i that gives one of those options a value,
// whether or not it lies among the interpreter's options: used when the
// options could not be read to their end.
std::vector<InterpreterOptions::Value> looseOptionValues(const std::vector<std::string>& argv, std::size_t i,
                                                         ScriptKind kind) {
    static constexpr std::array<std::string_view, 6> options{"-r",       "-I",       "--require",
                                                             "--import", "--loader", "--experimental-loader"};
    std::vector<InterpreterOptions::Value> values;
    for (std::size_t k = i + 1; k < argv.size(); ++k) {
        const std::string& word = argv[k];
        for (const std::string_view option : options) {
            if (optionLoad(kind, option) == OptionLoad::none || !startsWith(word, option)) {
                continue;
            }
            const std::string_view rest = std::string_view(word).substr(option.size());
            if (rest.empty()) {
                if (k + 1 < argv.size()) {
                    values.push_back({std::string(option), argv[k + 1]});
                }
            } else if (option.size() == 2) {
                values.push_back({std::string(option), std::string(rest)});
            } else if (rest.front() == '=') {
                values.push_back({std::string(option), std::string(rest.substr(1))});
            }
        }
    }
    return values;
}

// 5b. What the interpreter's own options load. A relative path is read
// against `folder`, the working folder the interpreter runs in (absent when
// it cannot be known).
void addOptionTargets(Builder& b, const std::vector<std::string>& argv, std::size_t i, ScriptKind kind,
                      const InterpreterOptions& options, const std::optional<std::string>& folder) {
    const auto pathOf = [&](const std::string& text) -> std::optional<std::string> {
        if (isHomeForm(text)) {
            b.refuseRelative(text, text);
            return std::nullopt;
        }
        const std::string& e = text;
        if (startsWith(e, "/")) {
            return e;
        }
        if (folder) {
            return joinPath(*folder, e);
        }
        b.unresolved.push_back(text);
        return std::nullopt;
    };
    const auto addModule = [&](const std::string& text, std::span<const std::string_view> tried) {
        if (const auto path = pathOf(text)) {
            b.appendTarget(*path, b.paths);
            for (const std::string& file : moduleFilesTried(*path, tried, b.exists())) {
                b.appendTarget(file, b.paths);
            }
        }
    };
    const std::vector<InterpreterOptions::Value> values =
        options.complete ? options.values : looseOptionValues(argv, i, kind);
    for (const InterpreterOptions::Value& value : values) {
        const bool named =
            startsWith(value.value, "/") || isExplicitlyRelative(value.value) || isHomeForm(value.value);
        switch (optionLoad(kind, value.option)) {
            case OptionLoad::none:
                break;
            case OptionLoad::nodeModule:
                if (named) {
                    addModule(value.value, kNodeRequireTries);
                } else {
                    // A package name, looked for in node_modules folders.
                    b.unresolved.push_back(value.value);
                }
                break;
            case OptionLoad::libraryFolder:
                if (!value.value.empty()) {
                    if (const auto path = pathOf(value.value)) {
                        b.appendTarget(*path, b.paths);
                        b.appendTarget(*path, b.entryDirectories);
                    }
                }
                break;
            case OptionLoad::rubyFile:
                // A library name is looked for on ruby's own load path,
                // whose folders the library options and RUBYLIB set.
                if (named) {
                    addModule(value.value, kRubyRequireTries);
                }
                break;
        }
    }
}

void scanPythonOptions(Builder& b, const std::vector<std::string>& argv) {
    std::size_t i = 0;
    for (; i < argv.size(); ++i) {
        auto interpreter = ScriptInterpreter::recognise(argv[i]);
        if (interpreter && interpreter->kind == ScriptKind::python) {
            break;
        }
    }
    if (i >= argv.size()) {
        return;
    }
    walkPythonOptions(argv, i, [&b](char option, const std::string& value) {
        if (option == 'X') {
            addPycachePrefix(b, value);
        }
    });
}

enum class VariableGroup { pathList, singlePath, inlineCode, options, loader };

struct VariableInfo {
    VariableGroup group;
    bool directory;
};

// How glibc's loader reads its variables: the characters that separate the
// entries, and whether an empty entry means something (the working folder,
// for the library path) or is skipped.
struct LoaderList {
    std::string_view separators;
    bool keepsEmpty;
};

const LoaderList& loaderListOf(std::string_view name) {
    static const LoaderList libraryPath{":;", true};
    static const LoaderList preload{" :", false};
    static const LoaderList audit{":", true};
    if (name == "LD_LIBRARY_PATH") {
        return libraryPath;
    }
    return name == "LD_PRELOAD" ? preload : audit;
}

// The first dynamic string token of an entry as written ("$LIB",
// "${ORIGIN}"), which the loader replaces before it opens anything: the
// check cannot know what it becomes. A name followed by a letter, digit or
// underscore ("$LIBRARY") is no token, as for the loader.
std::optional<std::string> loaderToken(std::string_view entry) {
    static constexpr std::array<std::string_view, 3> names{"ORIGIN", "PLATFORM", "LIB"};
    for (std::size_t at = entry.find('$'); at != std::string_view::npos; at = entry.find('$', at + 1)) {
        const std::string_view rest = entry.substr(at + 1);
        const bool braced = !rest.empty() && rest.front() == '{';
        const std::string_view inner = braced ? rest.substr(1) : rest;
        for (const std::string_view name : names) {
            if (!startsWith(inner, name)) {
                continue;
            }
            const std::string_view after = inner.substr(name.size());
            if (braced) {
                if (!after.empty() && after.front() == '}') {
                    return std::string(entry.substr(at, name.size() + 3));
                }
                continue;
            }
            const bool continues =
                !after.empty() &&
                (std::isalnum(static_cast<unsigned char>(after.front())) != 0 || after.front() == '_');
            if (!continues) {
                return std::string(entry.substr(at, name.size() + 1));
            }
        }
    }
    return std::nullopt;
}

const std::map<std::string, VariableInfo, std::less<>>& variableTable() {
    static const std::map<std::string, VariableInfo, std::less<>> table{
        {"DYLD_INSERT_LIBRARIES", {VariableGroup::pathList, false}},
        {"DYLD_LIBRARY_PATH", {VariableGroup::pathList, true}},
        {"DYLD_FRAMEWORK_PATH", {VariableGroup::pathList, true}},
        {"DYLD_FALLBACK_LIBRARY_PATH", {VariableGroup::pathList, true}},
        {"DYLD_FALLBACK_FRAMEWORK_PATH", {VariableGroup::pathList, true}},
        {"PYTHONPATH", {VariableGroup::pathList, true}},
        {"PYTHONHOME", {VariableGroup::pathList, true}},
        {"PERL5LIB", {VariableGroup::pathList, true}},
        {"PERLLIB", {VariableGroup::pathList, true}},
        {"RUBYLIB", {VariableGroup::pathList, true}},
        {"NODE_PATH", {VariableGroup::pathList, true}},
        {"PYTHONSTARTUP", {VariableGroup::singlePath, false}},
        {"BASH_ENV", {VariableGroup::singlePath, false}},
        {"ENV", {VariableGroup::singlePath, false}},
        {"ZDOTDIR", {VariableGroup::singlePath, false}},
        {"PYTHONPYCACHEPREFIX", {VariableGroup::singlePath, true}},
        {"PERL5DB", {VariableGroup::inlineCode, false}},
        {"NODE_OPTIONS", {VariableGroup::options, false}},
        {"RUBYOPT", {VariableGroup::options, false}},
        {"PERL5OPT", {VariableGroup::options, false}},
        // The Linux dynamic loader's own: preloaded and audit libraries
        // (files), and library and gconv module search folders.
        {"LD_PRELOAD", {VariableGroup::loader, false}},
        {"LD_AUDIT", {VariableGroup::loader, false}},
        {"LD_LIBRARY_PATH", {VariableGroup::loader, true}},
        {"GCONV_PATH", {VariableGroup::pathList, true}},
    };
    return table;
}

class EnvironmentBuilder {
  public:
    EnvironmentBuilder(const std::string& home, const LaunchPermissionTargets::Exists& exists,
                       const LaunchPermissionTargets::Realpath& realpath)
        : home_(home), exists_(exists), realpath_(realpath) {}

    LaunchTargets targets;

    // The path placed, or nothing when the text went to `unresolved`. The
    // text is taken as the variable's reader takes it: a relative entry
    // ("~/x" included) is read from the working folder, and cannot be
    // judged.
    std::optional<std::string> place(const std::string& name, const std::string& text, bool directory) {
        std::string e = text;
        if (!startsWith(e, "/")) {
            if (text.empty()) {
                // The working folder for a search path; nothing a
                // program would open for a file variable.
                refuse(name + " (empty entry)", directory ? relativeWhy(text, home_) : std::string());
            } else {
                refuse(name + " entry " + text, relativeWhy(text, home_));
            }
            return std::nullopt;
        }
        if (hasDotDot(e)) {
            auto resolved = realpath_(e);
            if (!resolved) {
                targets.unresolved.push_back(text);
                return std::nullopt;
            }
            e = *resolved;
        }
        targets.paths.push_back(e);
        if (directory) {
            targets.entryDirectories.push_back(e);
        }
        return e;
    }

    // A module the interpreter loads by a path: the path, and the files the
    // interpreter tries for it when it names no file of its own.
    void placeModule(const std::string& name, const std::string& text,
                     std::span<const std::string_view> tried) {
        if (const auto placed = place(name, text, false)) {
            for (const std::string& file : moduleFilesTried(*placed, tried, exists_)) {
                targets.paths.push_back(file);
            }
        }
    }

    // An unresolved entry with its own reason (none: the general one).
    void refuse(const std::string& text, std::string why) {
        targets.unresolved.push_back(text);
        if (!why.empty()) {
            targets.unresolvedWhy[text] = std::move(why);
        }
    }

  private:
    const std::string& home_;
    const LaunchPermissionTargets::Exists& exists_;
    const LaunchPermissionTargets::Realpath& realpath_;
};

// One entry of a loader variable: refused when it holds a token the loader
// expands, else placed as written. A library named without a slash is
// looked for on the loader's search path, which this check does not follow.
void placeLoaderEntry(EnvironmentBuilder& b, const std::string& name, const std::string& entry,
                      bool directory) {
    if (const auto token = loaderToken(entry)) {
        b.refuse(name + " entry " + entry,
                 "holds the loader token " + *token + ", which this check cannot follow");
        return;
    }
    if (!directory && !entry.empty() && entry.find('/') == std::string::npos && !isHomeForm(entry)) {
        b.targets.unresolved.push_back(entry);
        return;
    }
    b.place(name, entry, directory);
}

// Whether an option's value names a module by a path (absolute, "./x",
// "~/x") rather than by a name the interpreter looks up on its own paths.
bool namesModulePath(std::string_view value) {
    return startsWith(value, "/") || isExplicitlyRelative(value) || isHomeForm(value);
}

// bash and sh expand BASH_ENV and ENV ($, `...` and a leading ~) before they
// read the file: the value as written is not what they open.
bool shellExpands(std::string_view name, std::string_view value) {
    return (name == "BASH_ENV" || name == "ENV") &&
           (value.find_first_of("$`") != std::string_view::npos || startsWith(value, "~"));
}

void placeOptionWords(EnvironmentBuilder& b, const std::string& name, const std::string& value,
                      std::span<const std::string_view> requireTried) {
    // A module option's value: a path is placed, a name the interpreter
    // looks up cannot be judged here. A library folder (-I) is a path.
    const auto placeValue = [&](const std::string& option, const std::string& v) {
        if (option != "-I" && !namesModulePath(v)) {
            b.targets.unresolved.push_back(v);
        } else if (option == "-r" || option == "--require") {
            b.placeModule(name, v, requireTried);
        } else {
            b.place(name, v, false);
        }
    };
    static const std::vector<std::string> flags{"--require", "--import", "--loader", "--experimental-loader",
                                                "-r",        "-I",       "-M",       "-m"};
    static const std::vector<std::string> prefixes{
        "--require=", "--import=", "--loader=", "--experimental-loader="};
    static const std::vector<std::string> attached{"-r", "-I", "-M", "-m"};
    std::vector<std::string> words;
    for (const std::string& piece : splitKeepingEmpty(value, " \t\n")) {
        if (!piece.empty()) {
            words.push_back(piece);
        }
    }
    std::size_t i = 0;
    while (i < words.size()) {
        const std::string& word = words[i];
        if (contains(flags, word)) {
            if (i + 1 < words.size()) {
                placeValue(word, words[i + 1]);
            } else {
                b.targets.unresolved.push_back(word);
            }
            i += 2;
            continue;
        }
        if (startsWith(word, "-d:") || startsWith(word, "-dt:")) {
            b.targets.unresolved.push_back(word.substr(word.find(':') + 1));
            i += 1;
            continue;
        }
        bool placed = false;
        for (const std::string& prefix : prefixes) {
            if (startsWith(word, prefix)) {
                placeValue(prefix.substr(0, prefix.size() - 1), word.substr(prefix.size()));
                placed = true;
                break;
            }
        }
        if (!placed && !startsWith(word, "--") && word.size() >= 3 && contains(attached, word.substr(0, 2))) {
            placeValue(word.substr(0, 2), word.substr(2));
        }
        i += 1;
    }
}

}  // namespace

const std::set<std::string, std::less<>>& LaunchPermissionTargets::codeLoadingVariables() {
    static const std::set<std::string, std::less<>> names = [] {
        std::set<std::string, std::less<>> all;
        for (const auto& [name, info] : variableTable()) {
            all.insert(name);
        }
        return all;
    }();
    return names;
}

std::optional<EnvironmentMap> LaunchPermissionTargets::effectiveEnvironment(
    const JobDefinition& job, const std::string& home, const EnvironmentMap& environment) {
    auto walked = wrapperEnvironments(job.argv, environment, trimmedHome(home));
    if (!walked) {
        return std::nullopt;
    }
    return std::move(walked->environment);
}

LaunchTargets LaunchPermissionTargets::environmentTargets(const EnvironmentMap& environment,
                                                          const std::string& home, const Exists& exists,
                                                          const Realpath& realpath,
                                                          const ListDirectory& listDirectory) {
    EnvironmentBuilder b(home, exists, realpath);
    const auto& table = variableTable();
    for (const auto& [name, value] : environment) {
        if (value.empty()) {
            continue;
        }
        const auto found = table.find(name);
        if (found == table.end()) {
            continue;
        }
        const VariableInfo& info = found->second;
        switch (info.group) {
            case VariableGroup::inlineCode:
                b.targets.unresolved.push_back(name);
                break;
            case VariableGroup::pathList:
                for (const std::string& piece : splitKeepingEmpty(value, ":")) {
                    b.place(name, piece, info.directory);
                }
                break;
            case VariableGroup::loader: {
                // Split as ld.so splits (a bare library name is searched for
                // and cannot be judged here).
                const LoaderList& list = loaderListOf(name);
                for (const std::string& piece : splitKeepingEmpty(value, list.separators)) {
                    if (!piece.empty() || list.keepsEmpty) {
                        placeLoaderEntry(b, name, piece, info.directory);
                    }
                }
                break;
            }
            case VariableGroup::singlePath:
                if (shellExpands(name, value)) {
                    b.refuse(
                        name + " entry " + value,
                        "holds what the shell expands before it reads the file ($, ` or a leading ~), so "
                        "it cannot be checked; write the absolute path");
                    break;
                }
                b.place(name, value, info.directory);
                if (name == "ZDOTDIR" && startsWith(value, "/")) {
                    for (const char* file : {".zshenv", ".zprofile", ".zshrc", ".zlogin"}) {
                        const std::string candidate = value + "/" + file;
                        if (exists(candidate)) {
                            b.place(name, candidate, false);
                        }
                    }
                }
                break;
            case VariableGroup::options:
                placeOptionWords(b, name, value, moduleFilesOf(name));
                break;
        }
    }
    LaunchTargets result = std::move(b.targets);
    for (std::string& missing : missingEntryTargets(result.entryDirectories, realpath, listDirectory)) {
        result.unresolved.push_back(std::move(missing));
    }
    result.paths = withRealPaths(result.paths, realpath);
    result.entryDirectories = withRealPaths(result.entryDirectories, realpath);
    return result;
}

std::vector<std::string> LaunchPermissionTargets::withRealPaths(const std::vector<std::string>& paths,
                                                                const Realpath& realpath) {
    std::vector<std::string> out;
    for (const std::string& path : paths) {
        if (contains(out, path)) {
            continue;
        }
        out.push_back(path);
        if (auto resolved = realpath(path); resolved && *resolved != path && !contains(out, *resolved)) {
            out.push_back(*resolved);
        }
    }
    return out;
}

std::vector<std::string> LaunchPermissionTargets::missingEntryTargets(
    const std::vector<std::string>& entryDirectories, const Realpath& realpath,
    const ListDirectory& listDirectory) {
    std::vector<std::string> out;
    for (const std::string& folder : entryDirectories) {
        if (realpath(folder)) {
            continue;
        }
        const auto listing = listDirectory(parentOf(folder));
        if (!listing || contains(*listing, lastOf(folder))) {
            out.push_back(folder + " (link to a missing target)");
        }
    }
    return out;
}

LaunchTargets LaunchPermissionTargets::targets(const JobDefinition& job, const std::string& home,
                                               const std::optional<std::string>& searchPath,
                                               const Exists& exists, const Realpath& realpath,
                                               const ListDirectory& listDirectory,
                                               const ModuleOrigin& moduleOrigin,
                                               const std::optional<std::string>& pythonPath) {
    Builder b(home, exists, realpath, listDirectory);
    const std::vector<std::string>& argv = job.argv;
    const std::string trimmed = trimmedHome(home);

    // 1-2. The program.
    if (searchPath) {
        b.searchFolders = splitKeepingEmpty(*searchPath, ":");
    }
    if (!argv.empty()) {
        b.addProgram(argv[0]);
    }

    // 3. The programs wrappers hand over to.
    EnvironmentMap start;
    if (searchPath) {
        start["PATH"] = *searchPath;
    }
    const auto walked = wrapperEnvironments(argv, start, trimmed);
    if (!walked) {
        if (!argv.empty()) {
            b.unresolved.push_back(std::string(lastPathComponent(argv[0])) + " options");
        }
    } else {
        for (const WrapperStage& stage : walked->stages) {
            b.searchFolders = searchDirectories(stage.environment, searchPath);
            b.addProgram(argv[stage.index]);
        }
        b.searchFolders = searchDirectories(walked->environment, searchPath);
    }

    // 4. The script.
    // Words are read as the launch reads them: "~" is not the home.
    const ScriptResolver resolver(trimmed, exists, ScriptResolver::HomeWords::asLaunched);
    const ResolvedScript resolved = resolver.resolve(argv, job.workingDirectory);
    if (const auto* file = resolved.as<ResolvedScript::File>()) {
        b.addProgram(file->interpreter.path);
        b.appendTarget(file->path, b.paths);
    } else if (const auto* code = resolved.as<ResolvedScript::Inline>()) {
        b.addProgram(code->interpreter.path);
    } else if (const auto* module = resolved.as<ResolvedScript::Module>()) {
        b.addProgram(module->interpreter.path);
        ModuleStep(b, moduleOrigin).run(module->name, module->arguments, job.workingDirectory, pythonPath);
    } else {
        // 5. What can still be judged of a script that cannot be resolved.
        const ScriptResolver anyFile(
            trimmed, [](const std::string&) { return true; }, ScriptResolver::HomeWords::asLaunched);
        const ResolvedScript named = anyFile.resolve(argv, job.workingDirectory);
        if (const auto* missing = named.as<ResolvedScript::File>()) {
            b.addProgram(missing->interpreter.path);
            b.appendTarget(missing->path, b.paths);
            b.addMissingScriptFolder(missing->path);
        } else {
            for (std::size_t i = 0; i < argv.size(); ++i) {
                const auto interpreter = ScriptInterpreter::recognise(argv[i]);
                if (!interpreter) {
                    continue;
                }
                b.addProgram(argv[i]);
                if (interpreter->kind == ScriptKind::python && runsModule(argv, i)) {
                    b.unresolved.emplace_back("python -m (its working directory or module cannot be judged)");
                }
                // Inline code is no file; a relative word names a file of the
                // working folder only when nothing moves the interpreter
                // elsewhere or searches PATH for it.
                const InterpreterOptions options = resolver.interpreterOptions(argv, i);
                const bool elsewhere = envChangesFolderBefore(argv, i) || options.searchesPath ||
                                       (interpreter->kind == ScriptKind::ruby && options.changesDirectory);
                const std::optional<std::string> folder =
                    job.workingDirectory && !elsewhere ? job.workingDirectory : std::nullopt;
                for (std::size_t j = i + 1; j < argv.size(); ++j) {
                    const std::string& word = argv[j];
                    if (startsWith(word, "-") ||
                        std::find(options.inlineCode.begin(), options.inlineCode.end(), j) !=
                            options.inlineCode.end()) {
                        continue;
                    }
                    if (isHomeForm(word)) {
                        b.refuseRelative(word, word);
                        continue;
                    }
                    const std::string& e = word;
                    if (startsWith(e, "/")) {
                        if (exists(e)) {
                            b.appendTarget(e, b.paths);
                        }
                    } else if (folder && startsWith(*folder, "/") && exists(*folder + "/" + e)) {
                        b.appendTarget(*folder + "/" + e, b.paths);
                    } else {
                        b.unresolved.push_back(word);
                    }
                }
                break;
            }
        }
    }

    // 5b. What the interpreter's own options load.
    if (const auto at = firstInterpreter(argv)) {
        const auto interpreter = ScriptInterpreter::recognise(argv[*at]);
        const InterpreterOptions options = resolver.interpreterOptions(argv, *at);
        std::optional<std::string> folder;
        if (job.workingDirectory && !options.changesDirectory && !envChangesFolderBefore(argv, *at)) {
            if (startsWith(*job.workingDirectory, "/")) {
                folder = *job.workingDirectory;
            }
        }
        addOptionTargets(b, argv, *at, interpreter->kind, options, folder);
    }

    // 6-7. Python's bytecode folder.
    scanPythonOptions(b, argv);

    // 8. Completion.
    for (std::string& missing : missingEntryTargets(b.entryDirectories, realpath, listDirectory)) {
        b.unresolved.push_back(std::move(missing));
    }
    return LaunchTargets{withRealPaths(b.paths, realpath), std::move(b.unresolved),
                         withRealPaths(b.entryDirectories, realpath), std::move(b.unresolvedWhy)};
}

}  // namespace marnow
