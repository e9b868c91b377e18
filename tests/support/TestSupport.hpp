// Helpers shared by the test programs.
//
// CI and developers run as root, and root passes every permission check, so
// refusals meant for other users are tested in a forked child that has
// dropped to an unprivileged uid (runAsUnprivileged), and foreign ownership is
// made with chown to 65534.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <string_view>

namespace marnow::test {

inline constexpr uid_t kNobodyUid = 65534;
inline constexpr gid_t kNobodyGid = 65534;

// A fresh private folder under $TMPDIR (or /tmp), removed with everything in
// it when the object goes away.
class TempDir {
  public:
    explicit TempDir(std::string_view prefix = "marnow-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const noexcept { return path_; }
    // path() + "/" + name
    std::string file(std::string_view name) const;

  private:
    std::string path_;
};

// A folder owned by root with mode 0755 whose every ancestor is root-owned and
// not writable by others (so not under the sticky /tmp): what checks of
// root-owned paths need. Created under /var/lib/marnow-tests when running as root; removed at the end.
// Only meaningful when the test runs as root.
class RootOwnedScratch {
  public:
    RootOwnedScratch();
    ~RootOwnedScratch();
    RootOwnedScratch(const RootOwnedScratch&) = delete;
    RootOwnedScratch& operator=(const RootOwnedScratch&) = delete;

    const std::string& path() const noexcept { return path_; }
    std::string file(std::string_view name) const;

  private:
    std::string path_;
};

bool runningAsRoot();

// Runs `body` in a forked child after setgroups(0), setresgid and setresuid to
// the given ids. Returns the child's exit status, or 128 + the signal that
// ended it. The body's return value is the exit status; an exception in the
// body exits with 99. Must be called as root.
int runAsUnprivileged(const std::function<int()>& body, uid_t uid = kNobodyUid, gid_t gid = kNobodyGid);

// Runs `body` in a forked child as the current user; same status convention.
int runInChild(const std::function<int()>& body);

// The status runOnSmallTmpfs gives when no private mount can be made here.
inline constexpr int kNoPrivateMount = 77;

// Runs `body` in a forked child (same status convention) that has, in a
// private mount namespace, a 1 MiB tmpfs of mode 0700 mounted on
// `mountPoint` (an existing empty folder): a real file system that fills up.
int runOnSmallTmpfs(const std::string& mountPoint, const std::function<int()>& body);

// In this process's private mount namespace (entered before: unshare and
// a private "/"): a tmpfs over /etc holding a copy of the whole of it
// (owners, modes and links kept), for a test that adds accounts or PAM
// services of its own by editing its files in place. Never bind a copy of
// one file (/etc/passwd) instead: useradd, userdel or passwd anywhere on the
// machine replace such a file by a rename, which dissolves a bind over it in
// every other namespace, and the test then reads the real files. Empty on
// success, else what failed.
std::string privateEtc();
// The same for any folder: a tmpfs over `folder` with a copy of all of it.
std::string privateCopy(const std::string& folder);

// Holds an exclusive flock on `path` (created if missing) through an open
// file description of its own, as another process would; release() or the
// end of the object lets it go.
class HeldFlock {
  public:
    explicit HeldFlock(const std::string& path);
    ~HeldFlock() { release(); }
    HeldFlock(const HeldFlock&) = delete;
    HeldFlock& operator=(const HeldFlock&) = delete;
    void release();

  private:
    int fd_;
};

// A lock held from a shell, as an operator (or a hung process) would:
// `flock <path> sleep <seconds>` in a process group of its own. held() tells
// whether the lock was seen taken; the end of the object kills the group and
// waits until the lock is free again.
class ShellFlock {
  public:
    explicit ShellFlock(const std::string& lockPath, int seconds = 30);
    ~ShellFlock();
    ShellFlock(const ShellFlock&) = delete;
    ShellFlock& operator=(const ShellFlock&) = delete;
    bool held() const { return held_; }
    // Whether the flock command is installed.
    static bool available();

  private:
    bool busy() const;

    std::string lockPath_;
    pid_t pid_ = -1;
    bool held_ = false;
};

// Waits in real time, polling every millisecond, for a condition that another
// thread makes true; false once `limit` has passed.
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds limit = std::chrono::seconds(10));

// The descriptors open in this process (a leak check; the count includes the
// one used to read /proc/self/fd).
int openDescriptorCount();
// The inotify descriptors open in this process.
std::set<int> inotifyDescriptors();

void writeFile(const std::string& path, std::string_view bytes, unsigned mode = 0600);
std::string readFile(const std::string& path);
bool exists(const std::string& path);
// Recursively removes a path; missing is fine.
void removeTree(const std::string& path);

}  // namespace marnow::test
