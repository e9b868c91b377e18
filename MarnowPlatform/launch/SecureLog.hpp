// SecureLog: opens a job's log file for a process that may run as root, so
// that nobody who can write to a folder on the way can turn the log onto
// another file of the system.
//
// A path is accepted only when every folder from "/" down and the log itself
// are owned by an allowed owner and writable by nobody else; symbolic links on
// the way must themselves belong to an allowed owner, the log may be neither a
// symbolic link nor multiply linked, and no missing folder is ever created.
// The walk checks the path as written (lstat), then opens the resolved parent
// chain one folder at a time with openat(O_NOFOLLOW) and inspects each opened
// folder with fstat; the log is finally opened relative to the verified parent
// descriptor with O_NOFOLLOW and judged again by fstat of what was opened. A
// link, hard link or FIFO planted after the checks is therefore refused, and a
// folder swapped on the way cannot move the log elsewhere.
//
// Every descriptor is close-on-exec; none leaks on any path. No shared state:
// any thread may call every operation.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <set>
#include <string>

namespace marnow {

// The refusal of a log path; message() says why, and nothing was opened.
class SecureLogError : public std::exception {
  public:
    enum class Kind { refused };

    explicit SecureLogError(std::string message) : message_(std::move(message)) {}
    Kind kind() const noexcept { return Kind::refused; }
    const std::string& message() const noexcept { return message_; }
    const char* what() const noexcept override { return message_.c_str(); }

  private:
    std::string message_;
};

// The user ids that may own the folders and the log.
using AllowedOwners = std::set<std::uint32_t>;

// What the walk accepted: "/dev/null", or a leaf name inside a verified
// parent folder. The receiver owns parentFd and closes it.
struct SecureLogTarget {
    enum class Kind { devNull, file };
    Kind kind = Kind::devNull;
    int parentFd = -1;
    std::string leafName;
};

// Points inside an opening at which a test may change the file system, to
// show what happens when someone races the checks. Production passes none.
struct SecureLogHooks {
    // After realpath of the parent folder, before its chain is opened.
    std::function<void()> afterResolve;
    // After the walk accepted the path, before the log itself is opened.
    std::function<void()> afterWalk;
};

class SecureLog {
  public:
    SecureLog() = delete;

    // Opens the log for appending (created 0600 when missing), close-on-exec,
    // blocking. The caller owns the descriptor. Throws SecureLogError.
    static int open(const std::string& path, const AllowedOwners& allowedOwners,
                    const SecureLogHooks& hooks = {});

    // Whether the walk accepts the path: nothing when it does, else the
    // refusal text. Opens and closes folders only; never touches the log.
    static std::optional<std::string> problem(const std::string& path, const AllowedOwners& allowedOwners);

    // The walk itself. Throws SecureLogError.
    static SecureLogTarget plan(const std::string& path, const AllowedOwners& allowedOwners,
                                const SecureLogHooks& hooks = {});

    // The ownership rule for a folder (`path` names it in the text).
    static std::optional<std::string> directoryProblem(const std::string& path, const struct stat& st,
                                                       const AllowedOwners& allowedOwners);
    // The ownership rule for the log file.
    static std::optional<std::string> fileProblem(const std::string& path, const struct stat& st,
                                                  const AllowedOwners& allowedOwners);
};

}  // namespace marnow
