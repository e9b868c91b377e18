#include "MarnowPlatform/launch/SecureLog.hpp"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "MarnowPlatform/fs/PathText.hpp"
#include "MarnowPlatform/fs/UniqueFd.hpp"
#include "core/text/PathComponents.hpp"

namespace marnow {
namespace {

std::string octal(unsigned value) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%o", value);
    return buffer;
}

[[noreturn]] void refuse(std::string message) {
    throw SecureLogError(std::move(message));
}

std::vector<std::string> splitPieces(const std::string& path) {
    const auto parts = pathComponents(path);
    return {parts.begin(), parts.end()};
}

bool allowed(const AllowedOwners& owners, uid_t uid) {
    return owners.count(static_cast<std::uint32_t>(uid)) != 0;
}

// Checks the path as written, from "/" down to the log itself.
void lexicalPass(const std::string& path, const std::vector<std::string>& parents,
                 const AllowedOwners& owners) {
    struct stat st {};
    if (::lstat("/", &st) != 0) {
        refuse("cannot inspect /");
    }
    if (auto problem = SecureLog::directoryProblem("/", st, owners)) {
        refuse(*problem);
    }
    std::string prefix;
    for (const auto& piece : parents) {
        prefix += "/";
        prefix += piece;
        if (::lstat(prefix.c_str(), &st) != 0) {
            refuse(prefix + " does not exist; a missing directory is never created for a root job");
        }
        if (S_ISLNK(st.st_mode)) {
            // Its target is judged when the resolved chain is opened.
            if (!allowed(owners, st.st_uid)) {
                refuse(prefix + " is a symlink owned by uid " + std::to_string(st.st_uid));
            }
            continue;
        }
        if (auto problem = SecureLog::directoryProblem(prefix, st, owners)) {
            refuse(*problem);
        }
    }
    if (::lstat(path.c_str(), &st) != 0) {
        const int code = errno;
        if (code == ENOENT) {
            return;
        }
        refuse("cannot inspect " + path + ": " + errnoText(code));
    }
    if (S_ISLNK(st.st_mode)) {
        refuse(path + " is a symlink");
    }
    if (auto problem = SecureLog::fileProblem(path, st, owners)) {
        refuse(*problem);
    }
}

// Opens the resolved parent chain from "/" one folder at a time without
// following links; returns the descriptor of the last folder.
int descriptorPass(const std::vector<std::string>& parents, const AllowedOwners& owners,
                   const SecureLogHooks& hooks) {
    std::string parent;
    for (const auto& piece : parents) {
        parent += "/";
        parent += piece;
    }
    if (parent.empty()) {
        parent = "/";
    }
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(parent.c_str(), nullptr), &std::free);
    if (!resolved) {
        refuse("cannot resolve " + parent);
    }
    const std::vector<std::string> resolvedPieces = splitPieces(resolved.get());
    if (hooks.afterResolve) {
        hooks.afterResolve();
    }

    UniqueFd current(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (current.get() < 0) {
        refuse("cannot open /");
    }
    struct stat st {};
    if (::fstat(current.get(), &st) != 0) {
        refuse("cannot inspect /");
    }
    if (auto problem = SecureLog::directoryProblem("/", st, owners)) {
        refuse(*problem);
    }
    std::string prefix;
    int fd = current.release();
    for (const auto& piece : resolvedPieces) {
        prefix += "/";
        prefix += piece;
        const int next = ::openat(fd, piece.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        const int code = errno;
        ::close(fd);
        if (next < 0) {
            refuse("cannot open " + prefix + ": " + errnoText(code));
        }
        UniqueFd guard(next);
        if (::fstat(next, &st) != 0) {
            refuse("cannot inspect " + prefix);
        }
        if (auto problem = SecureLog::directoryProblem(prefix, st, owners)) {
            refuse(*problem);
        }
        fd = guard.release();
    }
    return fd;
}

}  // namespace

std::optional<std::string> SecureLog::directoryProblem(const std::string& path, const struct stat& st,
                                                       const AllowedOwners& allowedOwners) {
    if (!S_ISDIR(st.st_mode)) {
        return path + " is not a directory";
    }
    if (!allowed(allowedOwners, st.st_uid)) {
        return path + " is owned by uid " + std::to_string(st.st_uid);
    }
    if ((st.st_mode & 0022) != 0) {
        return path + " is group- or other-writable (mode 0" + octal(st.st_mode & 0777) + ")";
    }
    return std::nullopt;
}

std::optional<std::string> SecureLog::fileProblem(const std::string& path, const struct stat& st,
                                                  const AllowedOwners& allowedOwners) {
    if (!S_ISREG(st.st_mode)) {
        return path + " is not a regular file";
    }
    if (st.st_nlink != 1) {
        return path + " has " + std::to_string(st.st_nlink) +
               " links; a log with several links may be another file";
    }
    if (!allowed(allowedOwners, st.st_uid)) {
        return path + " is owned by uid " + std::to_string(st.st_uid);
    }
    if ((st.st_mode & 0022) != 0) {
        return path + " is group- or other-writable (mode 0" + octal(st.st_mode & 0777) + ")";
    }
    return std::nullopt;
}

SecureLogTarget SecureLog::plan(const std::string& path, const AllowedOwners& allowedOwners,
                                const SecureLogHooks& hooks) {
    if (path == "/dev/null") {
        return SecureLogTarget{SecureLogTarget::Kind::devNull, -1, {}};
    }
    if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos) {
        refuse(path + " is not an absolute path");
    }
    std::vector<std::string> pieces = splitPieces(path);
    if (pieces.empty()) {
        refuse(path + " is not a plain absolute path");
    }
    for (const auto& piece : pieces) {
        if (piece == "." || piece == "..") {
            refuse(path + " is not a plain absolute path");
        }
    }
    std::string leaf = std::move(pieces.back());
    pieces.pop_back();

    lexicalPass(path, pieces, allowedOwners);
    const int parentFd = descriptorPass(pieces, allowedOwners, hooks);
    return SecureLogTarget{SecureLogTarget::Kind::file, parentFd, std::move(leaf)};
}

int SecureLog::open(const std::string& path, const AllowedOwners& allowedOwners,
                    const SecureLogHooks& hooks) {
    const SecureLogTarget target = plan(path, allowedOwners, hooks);
    if (target.kind == SecureLogTarget::Kind::devNull) {
        const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (fd < 0) {
            refuse("cannot open /dev/null: " + errnoText(errno));
        }
        return fd;
    }
    UniqueFd parent(target.parentFd);
    if (hooks.afterWalk) {
        hooks.afterWalk();
    }
    // O_NONBLOCK: a FIFO planted after the checks must not hang the opener
    // (with no reader the open fails with ENXIO, as for a socket; with one,
    // fstat below refuses it). O_NOCTTY: a terminal must never become the
    // opener's controlling one.
    UniqueFd log(::openat(parent.get(), target.leafName.c_str(),
                          O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY,
                          0600));
    if (log.get() < 0) {
        const int error = errno;
        if (error == ENXIO) {
            refuse(path + " is not a regular file");
        }
        refuse("cannot open " + path + ": " + errnoText(error));
    }
    struct stat st {};
    if (::fstat(log.get(), &st) != 0) {
        refuse("cannot inspect " + path);
    }
    if (auto problem = fileProblem(path, st, allowedOwners)) {
        refuse(*problem);
    }
    const int flags = ::fcntl(log.get(), F_GETFL);
    if (flags < 0 || ::fcntl(log.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
        refuse("cannot open " + path + ": " + errnoText(errno));
    }
    return log.release();
}

std::optional<std::string> SecureLog::problem(const std::string& path, const AllowedOwners& allowedOwners) {
    try {
        const SecureLogTarget target = plan(path, allowedOwners);
        if (target.parentFd >= 0) {
            ::close(target.parentFd);
        }
        return std::nullopt;
    } catch (const SecureLogError& error) {
        return error.message();
    } catch (const std::exception& error) {
        return std::string(error.what());
    }
}

}  // namespace marnow
