#include "core/safety/ScriptPolicy.hpp"
#include "core/text/PathComponents.hpp"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <algorithm>

namespace marnow {

namespace {

template <class... Fs>
struct Overloaded : Fs... {
    using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

bool startsWith(std::string_view text, std::string_view prefix) noexcept {
    return text.substr(0, prefix.size()) == prefix;
}

bool endsWith(std::string_view text, std::string_view suffix) noexcept {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool contains(const std::vector<std::string>& list, std::string_view item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

// The pieces between slashes, empty ones dropped.
std::vector<std::string_view> components(std::string_view path) {
    return pathComponents(path);
}

std::string dropOneTrailingSlash(std::string home) {
    if (home.size() >= 2 && home.back() == '/') {
        home.pop_back();
    }
    return home;
}

}  // namespace

std::string ScriptWarning::message() const {
    return std::visit(
        Overloaded{
            [](const GovernedTree& w) {
                return w.root +
                       " is governed tessel code: you may edit it, agents change it through a pull "
                       "request";
            },
            [](const SymlinkOutsideOwnerDirs& w) {
                return "this file is a symlink to " + w.target + ", outside your own folders";
            },
            [](const OnPath& w) { return w.folder + " is on PATH: runs whenever its name is typed"; },
            [](const Worktree&) {
                return std::string(
                    "this path is inside a .worktrees checkout, not the repository's main tree");
            },
        },
        value_);
}

std::string SaveRefusal::message() const {
    return std::visit(Overloaded{
                          [](const NotNormalized& r) {
                              return r.path + " is not a plain absolute path; the editor does not save it";
                          },
                          [](const OutsideOwnerDirs& r) {
                              return r.path +
                                     " is outside your own folders or is a shell start-up file; the editor "
                                     "does not save it";
                          },
                          [](const ProtectedPath& r) {
                              return r.path + " is inside " + r.root +
                                     ", which the runner keeps; change jobs through the app or "
                                     "marnowctl";
                          },
                          [](const Symlink& r) {
                              return "this file is a symlink to " +
                                     r.target.value_or("a target that cannot be resolved") +
                                     "; open the target to edit it";
                          },
                          [](const UnsafeFolder& r) {
                              return "the folder " + r.path + " is not safe to save in: " + r.why;
                          },
                          [](const ProtectedAlias& r) {
                              return "this file is another name of the protected file " + r.path;
                          },
                          [](const HardLinked& r) {
                              return "this file has " + std::to_string(r.count) +
                                     " hard links, so it could be another name of a protected file";
                          },
                      },
                      value_);
}

const SaveRefusal* SaveVerdict::refusal() const noexcept {
    const auto* refused = std::get_if<Refused>(&value_);
    return refused == nullptr ? nullptr : &refused->refusal;
}

const std::vector<std::string>& ScriptPolicy::protectedFileNames() {
    static const std::vector<std::string> names{".zshenv",
                                                ".zprofile",
                                                ".zshrc",
                                                ".zlogin",
                                                ".zlogout",
                                                ".bashrc",
                                                ".bash_profile",
                                                ".bash_login",
                                                ".bash_logout",
                                                ".profile",
                                                ".gitconfig",
                                                ".npmrc",
                                                ".docker/config.json",
                                                ".claude/settings.json",
                                                ".claude/settings.local.json"};
    return names;
}

const std::vector<std::string>& ScriptPolicy::protectedFolderNames() {
    static const std::vector<std::string> names{".ssh",
                                                ".gnupg",
                                                ".aws",
                                                ".kube",
                                                ".config/git",
                                                ".config/fish",
                                                ".pip",
                                                "Library/LaunchAgents",
                                                "Library/LaunchDaemons",
                                                "Library/Preferences"};
    return names;
}

const std::vector<std::string>& ScriptPolicy::governedRoots() {
    static const std::vector<std::string> roots{".claude/hooks", ".claude/scripts"};
    return roots;
}

const std::vector<std::string>& ScriptPolicy::userBinFolders() {
    static const std::vector<std::string> folders{".local/bin", ".cargo/bin"};
    return folders;
}

const std::vector<std::string>& ScriptPolicy::shellStartupNames() {
    static const std::vector<std::string> names{
        ".zshenv", ".zprofile",    ".zshrc",   ".zlogin",  ".zlogout",     ".bash_profile", ".bash_login",
        ".bashrc", ".bash_logout", ".profile", ".inputrc", ".zsh_history", ".bash_history"};
    return names;
}

const std::vector<std::string>& ScriptPolicy::credentialFolders() {
    static const std::vector<std::string> folders{".ssh", ".gnupg", ".aws", ".kube"};
    return folders;
}

const std::vector<std::string>& ScriptPolicy::toolConfigFiles() {
    static const std::vector<std::string> files{".gitconfig", ".npmrc"};
    return files;
}

const std::vector<std::vector<std::string>>& ScriptPolicy::protectedSubtrees() {
    static const std::vector<std::vector<std::string>> subtrees{
        {".config", "git"}, {".config", "fish"}, {".pip"}, {".docker", "config.json"}};
    return subtrees;
}

ScriptPolicy::ScriptPolicy(std::string home, std::vector<std::string> protectedDirs)
    : home_(dropOneTrailingSlash(std::move(home))), protectedDirs_(std::move(protectedDirs)) {}

std::string ScriptPolicy::fold(std::string_view text) {
    icu::UnicodeString unicode =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_SUCCESS(status) && nfc != nullptr) {
        icu::UnicodeString composed = nfc->normalize(unicode, status);
        if (U_SUCCESS(status)) {
            unicode = std::move(composed);
        }
    }
    unicode.foldCase(U_FOLD_CASE_DEFAULT);
    std::string out;
    unicode.toUTF8String(out);
    return out;
}

bool ScriptPolicy::isPlainAbsolutePath(std::string_view path) noexcept {
    if (!startsWith(path, "/") || path.find('\0') != std::string_view::npos) {
        return false;
    }
    std::size_t start = 1;
    for (;;) {
        std::size_t slash = path.find('/', start);
        const std::size_t end = slash == std::string_view::npos ? path.size() : slash;
        const std::string_view piece = path.substr(start, end - start);
        if (piece.empty() || piece == "." || piece == "..") {
            return false;
        }
        if (slash == std::string_view::npos) {
            return true;
        }
        start = slash + 1;
    }
}

std::optional<SaveRefusal> ScriptPolicy::refusal(const std::string& path) const {
    if (!isPlainAbsolutePath(path)) {
        return SaveRefusal::notNormalized(path);
    }
    const std::string folded = fold(path);
    const std::vector<std::string_view> parts = components(folded);
    if (!parts.empty() && contains(shellStartupNames(), parts.back())) {
        return SaveRefusal::outsideOwnerDirs(path);
    }
    for (const std::string& dir : protectedDirs_) {
        const std::string foldedDir = fold(dir);
        if (folded == foldedDir || startsWith(folded, foldedDir + "/")) {
            return SaveRefusal::protectedPath(path, dir);
        }
    }
    const std::string homePrefix = fold(home_) + "/";
    if (!startsWith(folded, homePrefix)) {
        return SaveRefusal::outsideOwnerDirs(path);
    }
    const std::vector<std::string_view> rel = components(std::string_view(folded).substr(homePrefix.size()));
    if (rel.empty() || contains(credentialFolders(), rel.front())) {
        return SaveRefusal::outsideOwnerDirs(path);
    }
    if (rel.size() == 1 && contains(toolConfigFiles(), rel.front())) {
        return SaveRefusal::outsideOwnerDirs(path);
    }
    for (const std::vector<std::string>& subtree : protectedSubtrees()) {
        if (rel.size() >= subtree.size() && std::equal(subtree.begin(), subtree.end(), rel.begin())) {
            return SaveRefusal::outsideOwnerDirs(path);
        }
    }
    if (rel.size() == 2 && rel[0] == ".claude" && startsWith(rel[1], "settings") &&
        endsWith(rel[1], ".json")) {
        return SaveRefusal::outsideOwnerDirs(path);
    }
    if (rel.front() == "library") {
        if (rel.size() >= 3 && rel[1] == "application support") {
            return std::nullopt;
        }
        return SaveRefusal::outsideOwnerDirs(path);
    }
    return std::nullopt;
}

SaveVerdict ScriptPolicy::saveVerdict(const std::string& path,
                                      const std::optional<std::string>& symlinkTarget) const {
    if (auto refused = refusal(path)) {
        return SaveVerdict::refused(std::move(*refused));
    }
    if (symlinkTarget) {
        return SaveVerdict::refused(SaveRefusal::symlink(*symlinkTarget));
    }
    return SaveVerdict::allowed(warnings(path));
}

std::vector<ScriptWarning> ScriptPolicy::warnings(const std::string& path,
                                                  const std::optional<std::string>& symlinkTarget) const {
    std::vector<ScriptWarning> found;
    const std::string folded = fold(path);
    const std::string homePrefix = fold(home_) + "/";
    for (const std::string& root : governedRoots()) {
        if (startsWith(folded, homePrefix + root + "/")) {
            found.push_back(ScriptWarning::governedTree("~/" + root));
        }
    }
    const std::vector<std::string_view> parts = components(folded);
    if (std::find(parts.begin(), parts.end(), ".worktrees") != parts.end()) {
        found.push_back(ScriptWarning::worktree());
    }
    for (const std::string& folder : userBinFolders()) {
        if (startsWith(folded, homePrefix + folder + "/")) {
            found.push_back(ScriptWarning::onPath("~/" + folder));
        }
    }
    if (symlinkTarget && refusal(*symlinkTarget)) {
        found.push_back(ScriptWarning::symlinkOutsideOwnerDirs(*symlinkTarget));
    }
    return found;
}

std::vector<std::string> ScriptPolicy::protectedFilePaths() const {
    std::vector<std::string> paths;
    for (const std::string& name : protectedFileNames()) {
        paths.push_back(home_ + "/" + name);
    }
    return paths;
}

std::vector<std::string> ScriptPolicy::protectedFolderPaths() const {
    std::vector<std::string> paths;
    for (const std::string& name : protectedFolderNames()) {
        paths.push_back(home_ + "/" + name);
    }
    paths.push_back(home_ + "/Library");
    paths.insert(paths.end(), protectedDirs_.begin(), protectedDirs_.end());
    return paths;
}

}  // namespace marnow
