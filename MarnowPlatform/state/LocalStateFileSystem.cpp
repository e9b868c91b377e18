#include "MarnowPlatform/state/LocalStateFileSystem.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "MarnowPlatform/fs/PathText.hpp"
#include "MarnowPlatform/fs/ReadFile.hpp"
#include "MarnowPlatform/fs/ReplaceFile.hpp"
#include "MarnowPlatform/fs/UniqueFd.hpp"
#include "MarnowPlatform/fs/WriteAll.hpp"

namespace marnow {

namespace {

[[noreturn]] void fail(const char* call, const std::string& path, int error) {
    throw StateFileSystemError(error, std::string(call) + " " + path + ": " + std::strerror(error));
}

int openRetrying(FileEnv& files, const std::string& path, int flags, mode_t mode = 0) {
    int fd;
    do {
        fd = files.open(path.c_str(), flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

}  // namespace

std::optional<std::string> LocalStateFileSystem::read(const std::string& path) {
    return readAtMost(path, std::numeric_limits<std::size_t>::max() - 1);
}

std::optional<std::string> LocalStateFileSystem::readAtMost(const std::string& path, std::size_t maxBytes) {
    // Never past one byte beyond the limit, so the caller sees that the file
    // is longer than it allows.
    FileRead file = readRegularFile(path, maxBytes, Links::follow, files_);
    if (!file.error || file.error->problem == FileProblem::overCap) {
        return std::move(file.bytes);
    }
    const FileError& error = *file.error;
    if (error.missing()) {
        return std::nullopt;
    }
    if (error.problem == FileProblem::notRegularFile && error.error != EISDIR) {
        throw StateFileSystemError::notRegularFile(path);
    }
    fail(std::string(fileCallName(error.call)).c_str(), path, error.error);
}

void LocalStateFileSystem::replace(std::string_view data, const std::string& path) {
    ReplaceOptions options;
    options.temporary = TemporaryName::hidden;
    options.closeMustSucceed = false;
    const Replaced replaced = replaceFile(data, path, options, files_);
    if (!replaced.error) {
        return;
    }
    const FileError& error = *replaced.error;
    const std::string_view call = error.call == FileCall::create ? "open" : fileCallName(error.call);
    fail(std::string(call).c_str(), replaced.temporary, error.error);
}

void LocalStateFileSystem::rename(const std::string& from, const std::string& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) {
        fail("rename", from, errno);
    }
    // Make the new name durable. Best effort: the rename itself has happened.
    const UniqueFd folder(
        openRetrying(FileEnv::system(), parentFolder(to), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() >= 0) {
        (void)::fsync(folder.get());
    }
}

void LocalStateFileSystem::append(std::string_view data, const std::string& path) {
    const UniqueFd fd(files_, openRetrying(files_, path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
    if (fd.get() < 0) {
        fail("open", path, errno);
    }
    // The length before the append, so that a write that stops part-way (a
    // full disk) can be taken back: a torn line would swallow the next one.
    struct stat before {};
    if (files_.fstat(fd.get(), &before) != 0) {
        fail("fstat", path, errno);
    }
    if (const int error = writeAll(files_, fd.get(), data); error != 0) {
        while (::ftruncate(fd.get(), before.st_size) != 0 && errno == EINTR) {
        }
        fail("write", path, error);
    }
}

std::optional<std::int64_t> LocalStateFileSystem::size(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        if (errno == ENOENT) {
            return std::nullopt;
        }
        fail("stat", path, errno);
    }
    return static_cast<std::int64_t>(info.st_size);
}

void LocalStateFileSystem::remove(const std::string& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        fail("unlink", path, errno);
    }
}

std::vector<std::string> LocalStateFileSystem::list(const std::string& directory) {
    DIR* dir = ::opendir(directory.c_str());
    if (dir == nullptr) {
        if (errno == ENOENT) {
            return {};
        }
        fail("opendir", directory, errno);
    }
    std::vector<std::string> names;
    while (true) {
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr) {
            const int error = errno;
            ::closedir(dir);
            if (error != 0) {
                // A listing cut short would pass for a complete one.
                fail("readdir", directory, error);
            }
            return names;
        }
        const std::string_view name(entry->d_name);
        if (name != "." && name != "..") {
            names.emplace_back(name);
        }
    }
}

void LocalStateFileSystem::createDirectory(const std::string& path) {
    if (path.empty()) {
        fail("mkdir", path, ENOENT);
    }
    // Every save asks for its folder: one stat answers when it is there.
    if (struct stat existing{}; ::stat(path.c_str(), &existing) == 0 && S_ISDIR(existing.st_mode)) {
        return;
    }
    // Walk the components from the top, creating each one that is missing.
    std::string prefix = path.front() == '/' ? "/" : "";
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t slash = path.find('/', start);
        if (slash == std::string::npos) {
            slash = path.size();
        }
        const std::string_view component(path.data() + start, slash - start);
        start = slash + 1;
        if (component.empty()) {
            continue;
        }
        if (!prefix.empty() && prefix.back() != '/') {
            prefix += '/';
        }
        prefix += component;

        if (::mkdir(prefix.c_str(), 0700) == 0) {
            // The umask may have taken bits away; the folder is meant to be
            // exactly 0700. Opened without following links so that only the
            // folder just made is changed.
            const UniqueFd made(
                openRetrying(FileEnv::system(), prefix, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (made.get() < 0 || ::fchmod(made.get(), 0700) != 0) {
                fail("chmod", prefix, errno);
            }
            continue;
        }
        int error = errno;
        if (error == EEXIST) {
            struct stat info {};
            if (::stat(prefix.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
                continue;
            }
            // Something that is not a folder stands where one is needed.
            error = ENOTDIR;
        }
        fail("mkdir", prefix, error);
    }
}

}  // namespace marnow
