// Where the script editor may write, and what it warns about.
//
// The editor opens any script a job runs, but writes only plain absolute
// paths inside the owner's home folder that hold nothing sensitive: never
// shell start-up files, credential and tool-configuration folders, launchd and
// preference folders, or the runner's own support folder. It warns about
// scripts in agent-governed folders, in worktree checkouts, in folders on
// PATH, and about links that lead outside the owner's folders.
//
// ScriptPolicy works on path text alone. Comparisons are made on folded text
// (NFC, then locale-free case folding), so /Users/a/.SSH is the credentials
// folder too; payloads and messages always carry the path as given. The
// checks that need the file system (owners, modes, ACLs, hard links, other
// names of protected files) belong to the script file access, which uses the
// verdicts, refusal cases and protected path lists below.
//
// Immutable value; the fixed tables are built once, safely under concurrent
// first use. Safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace marnow {

// A note shown when a script is opened; never a reason to refuse.
class ScriptWarning {
  public:
    // Inside an agent-governed folder; `root` is that folder in ~/ form.
    struct GovernedTree {
        std::string root;
        bool operator==(const GovernedTree&) const = default;
    };
    // The file is a link to somewhere the policy would refuse.
    struct SymlinkOutsideOwnerDirs {
        std::string target;
        bool operator==(const SymlinkOutsideOwnerDirs&) const = default;
    };
    // Inside a folder on PATH; `folder` in ~/ form.
    struct OnPath {
        std::string folder;
        bool operator==(const OnPath&) const = default;
    };
    // Inside a .worktrees checkout.
    struct Worktree {
        bool operator==(const Worktree&) const = default;
    };
    using Case = std::variant<GovernedTree, SymlinkOutsideOwnerDirs, OnPath, Worktree>;

    ScriptWarning(Case value) : value_(std::move(value)) {}  // NOLINT(google-explicit-constructor)

    static ScriptWarning governedTree(std::string root) {
        return ScriptWarning(GovernedTree{std::move(root)});
    }
    static ScriptWarning symlinkOutsideOwnerDirs(std::string target) {
        return ScriptWarning(SymlinkOutsideOwnerDirs{std::move(target)});
    }
    static ScriptWarning onPath(std::string folder) { return ScriptWarning(OnPath{std::move(folder)}); }
    static ScriptWarning worktree() { return ScriptWarning(Worktree{}); }

    const Case& value() const noexcept { return value_; }
    template <class T>
    const T* as() const noexcept {
        return std::get_if<T>(&value_);
    }

    // "~/.claude/hooks is governed tessel code: you may edit it, agents change it through a pull request",
    // "this file is a symlink to /opt/x, outside your own folders",
    // "~/.local/bin is on PATH: runs whenever its name is typed",
    // "this path is inside a .worktrees checkout, not the repository's main tree".
    std::string message() const;

    bool operator==(const ScriptWarning&) const = default;

  private:
    Case value_;
};

// Why the editor may not write a path. The first four cases are made by
// ScriptPolicy; the last three by the script file access's checks on the
// real file system.
class SaveRefusal {
  public:
    // Not a plain absolute path.
    struct NotNormalized {
        std::string path;
        bool operator==(const NotNormalized&) const = default;
    };
    // Outside the home folder, or a sensitive file or folder in it.
    struct OutsideOwnerDirs {
        std::string path;
        bool operator==(const OutsideOwnerDirs&) const = default;
    };
    // Inside one of the protected folders; `root` is that folder as configured.
    struct ProtectedPath {
        std::string path;
        std::string root;
        bool operator==(const ProtectedPath&) const = default;
    };
    // The file is a symbolic link; `target` is where it leads, when known.
    struct Symlink {
        std::optional<std::string> target;
        bool operator==(const Symlink&) const = default;
    };
    // A folder on the way is not safe; `why` says what is wrong with it.
    struct UnsafeFolder {
        std::string path;
        std::string why;
        bool operator==(const UnsafeFolder&) const = default;
    };
    // The file or a folder on the way is another name of the protected file
    // or folder `path`.
    struct ProtectedAlias {
        std::string path;
        bool operator==(const ProtectedAlias&) const = default;
    };
    // The file has `count` hard links.
    struct HardLinked {
        std::int64_t count = 0;
        bool operator==(const HardLinked&) const = default;
    };
    using Case = std::variant<NotNormalized, OutsideOwnerDirs, ProtectedPath, Symlink, UnsafeFolder,
                              ProtectedAlias, HardLinked>;

    SaveRefusal(Case value) : value_(std::move(value)) {}  // NOLINT(google-explicit-constructor)

    static SaveRefusal notNormalized(std::string path) { return SaveRefusal(NotNormalized{std::move(path)}); }
    static SaveRefusal outsideOwnerDirs(std::string path) {
        return SaveRefusal(OutsideOwnerDirs{std::move(path)});
    }
    static SaveRefusal protectedPath(std::string path, std::string root) {
        return SaveRefusal(ProtectedPath{std::move(path), std::move(root)});
    }
    static SaveRefusal symlink(std::optional<std::string> target) {
        return SaveRefusal(Symlink{std::move(target)});
    }
    static SaveRefusal unsafeFolder(std::string path, std::string why) {
        return SaveRefusal(UnsafeFolder{std::move(path), std::move(why)});
    }
    static SaveRefusal protectedAlias(std::string path) {
        return SaveRefusal(ProtectedAlias{std::move(path)});
    }
    static SaveRefusal hardLinked(std::int64_t count) { return SaveRefusal(HardLinked{count}); }

    const Case& value() const noexcept { return value_; }
    template <class T>
    const T* as() const noexcept {
        return std::get_if<T>(&value_);
    }

    // How the script editor words the refusal, for example
    // "/Users/a/.zshrc is outside your own folders or is a shell start-up file; the editor does not save it".
    std::string message() const;

    bool operator==(const SaveRefusal&) const = default;

  private:
    Case value_;
};

// May the editor write a path: yes with the warnings to show, or no and why.
class SaveVerdict {
  public:
    struct Allowed {
        std::vector<ScriptWarning> warnings;
        bool operator==(const Allowed&) const = default;
    };
    struct Refused {
        SaveRefusal refusal;
        bool operator==(const Refused&) const = default;
    };
    using Case = std::variant<Allowed, Refused>;

    SaveVerdict(Case value) : value_(std::move(value)) {}  // NOLINT(google-explicit-constructor)

    static SaveVerdict allowed(std::vector<ScriptWarning> warnings) {
        return SaveVerdict(Allowed{std::move(warnings)});
    }
    static SaveVerdict refused(SaveRefusal refusal) { return SaveVerdict(Refused{std::move(refusal)}); }

    const Case& value() const noexcept { return value_; }
    bool isAllowed() const noexcept { return std::holds_alternative<Allowed>(value_); }
    // The refusal of a refused verdict; nothing when allowed.
    const SaveRefusal* refusal() const noexcept;

    bool operator==(const SaveVerdict&) const = default;

  private:
    Case value_;
};

class ScriptPolicy {
  public:
    // Shell start-up and tool files directly under home that the file access
    // also guards against other names (hard links).
    static const std::vector<std::string>& protectedFileNames();
    // Sensitive folders under home.
    static const std::vector<std::string>& protectedFolderNames();
    // Folders under home whose scripts agents change only through review.
    static const std::vector<std::string>& governedRoots();
    // Folders under home that are usually on PATH.
    static const std::vector<std::string>& userBinFolders();
    // Names refused wherever the file lies.
    static const std::vector<std::string>& shellStartupNames();
    // Folders refused as the first component under home.
    static const std::vector<std::string>& credentialFolders();
    // Files refused directly in home.
    static const std::vector<std::string>& toolConfigFiles();
    // Component lists refused as the leading components under home.
    static const std::vector<std::vector<std::string>>& protectedSubtrees();

    // home loses one trailing slash when it has two or more characters.
    ScriptPolicy(std::string home, std::vector<std::string> protectedDirs);

    const std::string& home() const noexcept { return home_; }
    const std::vector<std::string>& protectedDirs() const noexcept { return protectedDirs_; }

    // The warnings for a script at `path`; `symlinkTarget` is the resolved
    // target when the path is a symbolic link. Never fails.
    std::vector<ScriptWarning> warnings(const std::string& path,
                                        const std::optional<std::string>& symlinkTarget = std::nullopt) const;

    // refusal() of the path; else `symlink` when a target is given; else
    // allowed with the path's warnings (never the link warning).
    SaveVerdict saveVerdict(const std::string& path,
                            const std::optional<std::string>& symlinkTarget = std::nullopt) const;

    // The path rules shared by the two above: nothing when the path may be
    // written.
    std::optional<SaveRefusal> refusal(const std::string& path) const;

    // home + "/" + each protected file name.
    std::vector<std::string> protectedFilePaths() const;
    // home + "/" + each protected folder name, then home + "/Library", then
    // every protected folder as configured.
    std::vector<std::string> protectedFolderPaths() const;

    // NFC, then locale-free case folding (letter case only; accents stay).
    // Invalid UTF-8 folds with U+FFFD in place of each bad sequence.
    static std::string fold(std::string_view text);

    // Begins with a slash, holds no NUL, and no piece between slashes is
    // empty, "." or "..": a lone slash, "//", a trailing slash and any dot
    // component make it false.
    static bool isPlainAbsolutePath(std::string_view path) noexcept;

    bool operator==(const ScriptPolicy&) const = default;

  private:
    std::string home_;
    std::vector<std::string> protectedDirs_;
};

}  // namespace marnow
