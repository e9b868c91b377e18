#include "tests/support/TestSupport.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>
#include <vector>

namespace marnow::test {

namespace {

std::string tempRoot() {
    const char* tmp = std::getenv("TMPDIR");  // NOLINT(concurrency-mt-unsafe)
    return (tmp != nullptr && *tmp != '\0') ? std::string(tmp) : std::string("/tmp");
}

[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));  // NOLINT(concurrency-mt-unsafe)
}

int waitStatus(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    if (WIFSIGNALED(status)) {
        return 128 + WTERMSIG(status);
    }
    return -1;
}

}  // namespace

TempDir::TempDir(std::string_view prefix) {
    std::string pattern = tempRoot() + "/" + std::string(prefix) + "-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr) {
        fail("mkdtemp " + pattern);
    }
    path_ = buffer.data();
}

TempDir::~TempDir() {
    removeTree(path_);
}

std::string TempDir::file(std::string_view name) const {
    return path_ + "/" + std::string(name);
}

RootOwnedScratch::RootOwnedScratch() {
    // The checkout may live anywhere (even under the sticky /tmp), so root's
    // scratch goes under /var/lib, whose ancestors are all root-owned 0755.
    // Without root the build tree is the best there is.
    std::string base;
    if (::geteuid() == 0) {
        base = "/var/lib/marnow-tests";
    } else {
#ifdef MARNOW_BINARY_DIR
        base = std::string(MARNOW_BINARY_DIR) + "/root-scratch";
#else
        base = std::filesystem::current_path().string() + "/root-scratch";
#endif
    }
    ::mkdir(base.c_str(), 0755);
    ::chmod(base.c_str(), 0755);
    std::string pattern = base + "/scratch-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr) {
        fail("mkdtemp " + pattern);
    }
    path_ = buffer.data();
    if (::chmod(path_.c_str(), 0755) != 0) {
        fail("chmod " + path_);
    }
}

RootOwnedScratch::~RootOwnedScratch() {
    removeTree(path_);
}

std::string RootOwnedScratch::file(std::string_view name) const {
    return path_ + "/" + std::string(name);
}

bool runningAsRoot() {
    return ::geteuid() == 0;
}

int runAsUnprivileged(const std::function<int()>& body, uid_t uid, gid_t gid) {
    const pid_t pid = ::fork();
    if (pid < 0) {
        fail("fork");
    }
    if (pid == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 ||
            ::setresuid(uid, uid, uid) != 0) {
            ::_exit(98);
        }
        int code = 99;
        try {
            code = body();
        } catch (...) {
            code = 99;
        }
        ::_exit(code);
    }
    return waitStatus(pid);
}

int runInChild(const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid < 0) {
        fail("fork");
    }
    if (pid == 0) {
        int code = 99;
        try {
            code = body();
        } catch (...) {
            code = 99;
        }
        ::_exit(code);
    }
    return waitStatus(pid);
}

int runOnSmallTmpfs(const std::string& mountPoint, const std::function<int()>& body) {
    return runInChild([&] {
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=1m,mode=0700") != 0) {
            return kNoPrivateMount;
        }
        return body();
    });
}

namespace {

// Copies the entry `name` of the folder `from` into the folder `to`, with
// everything below it; empty on success, else what failed.
std::string copyEntry(int from, int to, const char* name) {
    struct stat info {};
    if (::fstatat(from, name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
        // Gone since the folder was listed: the machine's own tools come
        // and go there (a useradd's group.lock, a passwd+ renamed away).
        return errno == ENOENT ? std::string()
                               : std::string("stat ") + name + ": " +
                                     std::strerror(errno);  // NOLINT(concurrency-mt-unsafe)
    }
    const std::string what = name;
    if (S_ISLNK(info.st_mode)) {
        std::string target(static_cast<std::size_t>(info.st_size) + 1, '\0');
        const ssize_t n = ::readlinkat(from, name, target.data(), target.size());
        if (n < 0 && errno == ENOENT) {
            return {};  // gone since (above)
        }
        if (n < 0 || ::symlinkat(target.substr(0, static_cast<std::size_t>(n)).c_str(), to, name) != 0) {
            return "link " + what + ": " + std::strerror(errno);  // NOLINT(concurrency-mt-unsafe)
        }
        ::fchownat(to, name, info.st_uid, info.st_gid, AT_SYMLINK_NOFOLLOW);
        return {};
    }
    if (S_ISDIR(info.st_mode)) {
        if (::mkdirat(to, name, 0700) != 0) {
            return "mkdir " + what + ": " + std::strerror(errno);  // NOLINT(concurrency-mt-unsafe)
        }
        const int in = ::openat(from, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (in < 0 && errno == ENOENT) {
            ::unlinkat(to, name, AT_REMOVEDIR);  // gone since (above)
            return {};
        }
        const int out = ::openat(to, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        std::string error;
        DIR* listing = in < 0 ? nullptr : ::fdopendir(::dup(in));
        if (listing == nullptr || out < 0) {
            error = "open " + what + ": " + std::strerror(errno);  // NOLINT(concurrency-mt-unsafe)
        } else {
            while (const dirent* entry = ::readdir(listing)) {  // NOLINT(concurrency-mt-unsafe)
                const std::string child = entry->d_name;
                if (child != "." && child != ".." && error.empty()) {
                    error = copyEntry(in, out, entry->d_name);
                    if (!error.empty()) {
                        error = what + "/" + error;
                    }
                }
            }
        }
        if (listing != nullptr) {
            ::closedir(listing);
        }
        if (error.empty() &&
            (::fchown(out, info.st_uid, info.st_gid) != 0 || ::fchmod(out, info.st_mode & 07777) != 0)) {
            error = "owner of " + what + ": " + std::strerror(errno);  // NOLINT(concurrency-mt-unsafe)
        }
        if (in >= 0) {
            ::close(in);
        }
        if (out >= 0) {
            ::close(out);
        }
        return error;
    }
    if (!S_ISREG(info.st_mode)) {
        return {};  // no sockets, pipes or devices live in /etc
    }
    const int in = ::openat(from, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0 && errno == ENOENT) {
        return {};  // gone since (above)
    }
    const int out = ::openat(to, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    std::string error;
    if (in < 0 || out < 0) {
        error = "open " + what + ": " + std::strerror(errno);  // NOLINT(concurrency-mt-unsafe)
    } else {
        char buffer[65536];
        for (;;) {
            const ssize_t n = ::read(in, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                if (n < 0) {
                    error = "read " + what + ": " + std::strerror(errno);  // NOLINT(concurrency-mt-unsafe)
                }
                break;
            }
            if (::write(out, buffer, static_cast<std::size_t>(n)) != n) {
                error = "write " + what + ": " + std::strerror(errno);  // NOLINT(concurrency-mt-unsafe)
                break;
            }
        }
        if (error.empty() &&
            (::fchown(out, info.st_uid, info.st_gid) != 0 || ::fchmod(out, info.st_mode & 07777) != 0)) {
            error = "owner of " + what + ": " + std::strerror(errno);  // NOLINT(concurrency-mt-unsafe)
        }
    }
    if (in >= 0) {
        ::close(in);
    }
    if (out >= 0) {
        ::close(out);
    }
    return error;
}

}  // namespace

std::string privateCopy(const std::string& folder) {
    // The real folder, read through a descriptor opened before the tmpfs
    // hides it.
    const int real = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (real < 0) {
        return "open " + folder + ": " + std::strerror(errno);  // NOLINT(concurrency-mt-unsafe)
    }
    std::string error;
    struct stat info {};
    if (::fstat(real, &info) != 0 || ::mount("tmpfs", folder.c_str(), "tmpfs", 0, "mode=0755") != 0) {
        error =
            "mount a tmpfs over " + folder + ": " + std::strerror(errno);  // NOLINT(concurrency-mt-unsafe)
    }
    const int copy = error.empty() ? ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
    DIR* listing = error.empty() ? ::fdopendir(::dup(real)) : nullptr;
    if (error.empty() && (copy < 0 || listing == nullptr)) {
        error = "open the private " + folder + ": " + std::strerror(errno);  // NOLINT(concurrency-mt-unsafe)
    }
    while (listing != nullptr && error.empty()) {
        const dirent* entry = ::readdir(listing);  // NOLINT(concurrency-mt-unsafe)
        if (entry == nullptr) {
            break;
        }
        const std::string name = entry->d_name;
        if (name != "." && name != "..") {
            error = copyEntry(real, copy, entry->d_name);
        }
    }
    if (listing != nullptr) {
        ::closedir(listing);
    }
    if (copy >= 0) {
        ::fchown(copy, info.st_uid, info.st_gid);
        ::fchmod(copy, info.st_mode & 07777);
        ::close(copy);
    }
    ::close(real);
    return error.empty() ? error : "no private copy of " + folder + ": " + error;
}

std::string privateEtc() {
    return privateCopy("/etc");
}

void writeFile(const std::string& path, std::string_view bytes, unsigned mode) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) {
        fail("open " + path);
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            ::close(fd);
            fail("write " + path);
        }
        done += static_cast<std::size_t>(n);
    }
    ::fchmod(fd, mode);
    ::close(fd);
}

std::string readFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        fail("open " + path);
    }
    std::string out;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            ::close(fd);
            fail("read " + path);
        }
        if (n == 0) {
            break;
        }
        out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

void removeTree(const std::string& path) {
    std::error_code ec;
    // Make folders writable first so a test that locked itself out still cleans up.
    if (std::filesystem::is_directory(std::filesystem::symlink_status(path, ec))) {
        for (auto it = std::filesystem::recursive_directory_iterator(
                 path, std::filesystem::directory_options::skip_permission_denied, ec);
             it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
            if (ec) {
                break;
            }
            if (it->is_directory(ec) && !it->is_symlink(ec)) {
                ::chmod(it->path().c_str(), 0700);
            }
        }
        ::chmod(path.c_str(), 0700);
    }
    std::filesystem::remove_all(path, ec);
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

int openDescriptorCount() {
    int count = 0;
    DIR* dir = ::opendir("/proc/self/fd");
    while (dir != nullptr && ::readdir(dir) != nullptr) {
        ++count;
    }
    if (dir != nullptr) {
        ::closedir(dir);
    }
    return count;
}

std::set<int> inotifyDescriptors() {
    std::set<int> found;
    DIR* dir = ::opendir("/proc/self/fd");
    while (dir != nullptr) {
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr) {
            break;
        }
        char target[256] = {};
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        if (::readlink(link.c_str(), target, sizeof target - 1) > 0 &&
            std::string(target) == "anon_inode:inotify") {
            found.insert(std::atoi(entry->d_name));
        }
    }
    if (dir != nullptr) {
        ::closedir(dir);
    }
    return found;
}

HeldFlock::HeldFlock(const std::string& path)
    : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    EXPECT_GE(fd_, 0) << path;
    EXPECT_EQ(::flock(fd_, LOCK_EX | LOCK_NB), 0) << path;
}

ShellFlock::ShellFlock(const std::string& lockPath, int seconds) : lockPath_(lockPath) {
    const std::string duration = std::to_string(seconds);
    pid_ = ::fork();
    if (pid_ == 0) {
        ::setpgid(0, 0);
        ::execlp("flock", "flock", lockPath.c_str(), "sleep", duration.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::setpgid(pid_, pid_);
    // Wait until the shell's flock holds it.
    for (int i = 0; i < 4000 && !held_; ++i) {
        held_ = busy();
        if (!held_) {
            ::usleep(2000);
        }
    }
}

ShellFlock::~ShellFlock() {
    if (pid_ > 0) {
        ::kill(-pid_, SIGKILL);  // the flock process and the sleep it started
        int status = 0;
        ::waitpid(pid_, &status, 0);
        // The sleep inherited the locked descriptor; it is gone only when
        // that process has fully exited.
        for (int i = 0; i < 5000 && busy(); ++i) {
            ::usleep(1000);
        }
    }
}

bool ShellFlock::available() {
    return std::system("command -v flock >/dev/null 2>&1") == 0;
}

bool ShellFlock::busy() const {
    const int fd = ::open(lockPath_.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool locked = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
    ::close(fd);
    return locked;
}

void HeldFlock::release() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

}  // namespace marnow::test
