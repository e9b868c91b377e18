// The script editor's access to the script a job runs: read it, tell where a
// link points, save edited text back safely, check its syntax with a trusted
// checker, and report its git state.
//
// A save writes only when the file is still the one that was read (device,
// inode, size, modification time), the save policy allows the path as given,
// the real folder path and the real file path, every folder from the home
// folder down to the script's own is the user's and writable by nobody else
// (mode bits and POSIX ACLs, access and default), the file is a regular file
// of the user's with one link that is no other name of a protected file, and
// the text passed the syntax check (or no check exists). The text goes to a
// randomly named copy created exclusively in the same folder, which takes
// over the file's extended attributes (its POSIX ACL included), group and
// mode, is synced and renamed over the file after a last change check. Every
// step after the folder is opened works relative to the open folder
// descriptor, so a folder swapped during the save cannot redirect the write.
//
// A plain value without mutable state; may be used from any thread. Every
// operation blocks (file I/O, and up to checkTimeout seconds per checker or
// git run). Failures are thrown as ScriptFile::Failure; repoInfo never throws.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "MarnowPlatform/log/TesselLog.hpp"
#include "MarnowPlatform/process/BoundedRun.hpp"
#include "core/safety/ScriptPolicy.hpp"
#include "core/safety/ScriptResolver.hpp"
#include "core/store/FileIdentity.hpp"

namespace marnow {

class ScriptFile {
  public:
    static constexpr std::int64_t maxBytes = 1048576;

    struct Snapshot {
        // The path exactly as passed to read().
        std::string path;
        std::string text;
        FileIdentity identity;
        // st_mode & 07777.
        std::uint16_t mode = 0;
        bool operator==(const Snapshot&) const = default;
    };

    class CheckResult {
      public:
        struct Passed {
            std::string checker;
            bool operator==(const Passed&) const = default;
        };
        struct NotChecked {
            std::string reason;
            bool operator==(const NotChecked&) const = default;
        };
        using Case = std::variant<Passed, NotChecked>;
        CheckResult(Case value) : value_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
        static CheckResult passed(std::string checker) { return CheckResult(Passed{std::move(checker)}); }
        static CheckResult notChecked(std::string reason) {
            return CheckResult(NotChecked{std::move(reason)});
        }
        const Case& value() const noexcept { return value_; }
        template <class T>
        const T* as() const noexcept {
            return std::get_if<T>(&value_);
        }
        bool operator==(const CheckResult&) const = default;

      private:
        Case value_;
    };

    struct SaveResult {
        FileIdentity identity;
        CheckResult check;
        // False when the file could not be examined after the rename: the
        // text was written, but `identity` is empty and no baseline.
        bool identityRead = true;
        bool operator==(const SaveResult&) const = default;
    };

    // The error of every throwing operation.
    class Failure : public std::exception {
      public:
        struct NotFound {
            std::string path;
            bool operator==(const NotFound&) const = default;
        };
        struct Symlink {
            std::optional<std::string> target;
            bool operator==(const Symlink&) const = default;
        };
        struct NotRegular {
            std::string path;
            bool operator==(const NotRegular&) const = default;
        };
        struct TooLarge {
            std::int64_t bytes = 0;
            bool operator==(const TooLarge&) const = default;
        };
        struct Refused {
            SaveRefusal refusal;
            bool operator==(const Refused&) const = default;
        };
        struct Changed {
            std::string message;
            bool operator==(const Changed&) const = default;
        };
        struct SyntaxError {
            std::string line;
            bool operator==(const SyntaxError&) const = default;
        };
        struct CheckUnavailable {
            std::string message;
            bool operator==(const CheckUnavailable&) const = default;
        };
        struct IO {
            std::string message;
            bool operator==(const IO&) const = default;
        };
        struct NotUTF8 {
            bool operator==(const NotUTF8&) const = default;
        };
        using Case = std::variant<NotFound, Symlink, NotRegular, TooLarge, Refused, Changed, SyntaxError,
                                  CheckUnavailable, IO, NotUTF8>;

        Failure(Case value);  // NOLINT(google-explicit-constructor)
        const Case& value() const noexcept { return value_; }
        template <class T>
        const T* as() const noexcept {
            return std::get_if<T>(&value_);
        }
        // A sentence for the user.
        const char* what() const noexcept override { return message_.c_str(); }
        bool operator==(const Failure& other) const { return value_ == other.value_; }

      private:
        Case value_;
        std::string message_;
    };

    class RepoInfo {
      public:
        struct Repo {
            std::string root;
            std::string branch;
            bool repoDirty = false;
            bool fileDirty = false;
            bool operator==(const Repo&) const = default;
        };
        struct Unavailable {
            std::string reason;
            bool operator==(const Unavailable&) const = default;
        };
        struct NotInRepo {
            bool operator==(const NotInRepo&) const = default;
        };
        using Case = std::variant<Repo, Unavailable, NotInRepo>;
        RepoInfo(Case value) : value_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
        const Case& value() const noexcept { return value_; }
        template <class T>
        const T* as() const noexcept {
            return std::get_if<T>(&value_);
        }
        bool operator==(const RepoInfo&) const = default;

      private:
        Case value_;
    };

    using Trusts = std::function<bool(ScriptKind, const std::string& realPath)>;
    using Hook = std::function<void()>;

    // The macOS locations, then Debian's /usr/bin/git. A candidate is used
    // when its real path is an executable file that root owns and nobody else
    // may write (nor any folder above it).
    static const std::vector<std::string>& defaultGitCandidates();

    ScriptFile(ScriptPolicy policy, double checkTimeout, std::vector<std::string> gitCandidates,
               std::map<ScriptKind, std::vector<std::string>> checkers, Trusts trusts, Hook beforeRename = {},
               Hook beforeOpen = {}, Hook afterParentOpen = {}, Hook afterRename = {});

    const ScriptPolicy& policy() const noexcept { return policy_; }
    double checkTimeout() const noexcept { return checkTimeout_; }

    // Opens the path without following a link; a device node or FIFO is
    // refused (notRegular) before it is ever opened.
    Snapshot read(const std::string& path) const;
    std::optional<std::string> symlinkTarget(const std::string& path) const;
    SaveResult save(const std::string& text, const std::string& path, const FileIdentity& expected,
                    const ScriptInterpreter& interpreter) const;
    CheckResult checkSyntax(const std::string& text, const ScriptInterpreter& interpreter,
                            const std::string& displayPath) const;
    RepoInfo repoInfo(const std::string& path) const;

    // The variables of every git run beyond the base seven: the four core
    // overrides and, per filter driver, its clean, smudge and process
    // commands emptied and required false, through GIT_CONFIG_COUNT.
    static std::map<std::string, std::string> hardenedGitEnvironment(
        const std::vector<std::string>& filterNames);
    // The filter driver names of `git config -z --get-regexp ^filter\.`
    // output; nothing when one cannot be switched off safely.
    static std::optional<std::vector<std::string>> filterDriverNames(const std::string& output);
    // The reason of a git run that did not finish normally, or nothing.
    std::optional<std::string> gitFailureText(const BoundedRun& run) const;

    // Why save() would refuse the folder a script (no link itself) lies in,
    // so an editor can show it read only from the start: the folder must not
    // be a symbolic link (the save opens it without following one; the text
    // names the real path to use instead), and the real path must pass the
    // save policy with its own folders resolved. A link further up that stays
    // inside the owner's folders is fine.
    std::optional<SaveRefusal> folderRefusal(const std::string& path) const;

    // The real path of the checker to use for a kind, or nothing.
    std::optional<std::string> findTrustedChecker(ScriptKind kind) const;

  private:
    CheckResult runSyntaxCheck(const std::string& bytes, const ScriptInterpreter& interpreter,
                               const std::string& displayPath) const;
    ScriptPolicy resolvedPolicy() const;
    int openParentFolder(const std::string& folder, const std::string& name, const std::string& path) const;
    void checkFolderChain(const std::string& realFolder, int folderFd) const;
    void checkFileLinks(const struct stat& st) const;

    ScriptPolicy policy_;
    double checkTimeout_;
    std::vector<std::string> gitCandidates_;
    std::map<ScriptKind, std::vector<std::string>> checkers_;
    Trusts trusts_;
    Hook beforeRename_;
    Hook beforeOpen_;
    Hook afterParentOpen_;
    Hook afterRename_;
    TesselLog log_;
};

}  // namespace marnow
