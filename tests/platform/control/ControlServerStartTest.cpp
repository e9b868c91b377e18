/*
 * Checks how the control server claims its socket path in start() and gives it up in stop(), and
 * which descriptors and threads it holds in between. Tests lay out the run folder by hand or let
 * the server create it, then judge the outcome by file modes, inodes, captured log lines or a
 * reply to a raw client. Refused starts go through startError, which turns the exception into a
 * value; lockIsFree and openDescriptors then show whether the refused server left anything held.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <dirent.h>

#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "MarnowPlatform/linux/UnixSocket.hpp"
#include "tests/platform/control/ControlServerFixture.hpp"

namespace marnow::test {
namespace {

using Kind = ControlServerError::Kind;

// Runs start() and returns the error it threw (fails the test when none).
std::optional<ControlServerError> startError(ControlServer& server) {
    try {
        server.start();
    } catch (const ControlServerError& error) {
        return error;
    }
    // ADD_FAILURE does not leave the function, so the empty result is what makes the caller's
    // ASSERT_TRUE stop before it reads the error.
    ADD_FAILURE() << "start() succeeded";
    return std::nullopt;
}

// A socket bound at `path`; listening when asked. The caller closes it.
int bindRawSocket(const std::string& path, bool listening) {
    const int fd = unixsocket::makeStreamSocket(false);
    sockaddr_un address{};
    socklen_t length = 0;
    unixsocket::makeAddress(path, address, length);
    // bind() creates the socket file, and closing the descriptor later does not remove it. Tests
    // use this to leave a dead socket behind.
    EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), length), 0) << path;
    if (listening) {
        EXPECT_EQ(::listen(fd, 4), 0);
    }
    return fd;
}

// lstat reports on a symlink itself, not its target. The mask drops the file type and keeps the
// permission bits with setuid, setgid and sticky, so a plain private folder gives 0700.
mode_t modeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// Gives 0 when the path is missing, so a removed file compares unequal to an inode noted earlier.
ino_t inodeOf(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

std::set<int> openDescriptors() {
    std::set<int> listed;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        listed.insert(std::stoi(entry.path().filename().string()));
    }
    // Leave out the listing's own descriptor, closed by now.
    std::set<int> fds;
    // The directory iterator is gone once the first loop ends, so fcntl fails on its number and
    // the number is dropped.
    for (const int fd : listed) {
        if (::fcntl(fd, F_GETFD) >= 0) {
            fds.insert(fd);
        }
    }
    return fds;
}

// True when another open file description can take control.lock now.
bool lockIsFree(const std::string& lockPath) {
    // flock ties a lock to the open file description, so this fresh open conflicts even with a
    // server in the same process.
    const int fd = ::open(lockPath.c_str(), O_RDWR | O_CLOEXEC);
    // A lock file that cannot be opened, as when start() was refused before creating it, counts as
    // free.
    if (fd < 0) {
        return true;
    }
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return free;
}

class ControlServerStart : public ControlServerFixture {};

TEST_F(ControlServerStart, ServesAfterCreatingItsFolderWithParents) {
    socketPath = dir.file("a/b/run/control.sock");
    ControlServer& server = startServer(config());
    EXPECT_EQ(modeOf(dir.file("a")), 0700U);
    EXPECT_EQ(modeOf(dir.file("a/b/run")), 0700U);
    EXPECT_EQ(modeOf(socketPath), 0600U);
    EXPECT_EQ(modeOf(dir.file("a/b/run/control.lock")), 0600U);
    EXPECT_EQ(countLines("control.listening socket=" + socketPath), 1);

    RawClient client(socketPath);
    client.send(R"({"id":"ctl-1","v":1,"verb":"list"})"
                "\n");
    // The reply is compared as exact text, so key order counts. The request had no label, which
    // comes back as null.
    EXPECT_EQ(client.readLine(), R"({"id":"ctl-1","ok":true,"result":{"label":null,"verb":"list"},"v":1})");
    EXPECT_EQ(server.stats().accepted, 1);
}

TEST_F(ControlServerStart, PathLengthLimit) {
    ASSERT_EQ(::mkdir(dir.file("run").c_str(), 0700), 0);
    // The folder path must be shorter than 103 characters, because the subtractions below are
    // unsigned and would wrap. With a folder of 30 characters, fits gets 73 letters and tooLong
    // gets 74.
    const std::string folder = dir.file("run") + "/";
    const std::string fits = folder + std::string(103 - folder.size(), 's');
    const std::string tooLong = folder + std::string(104 - folder.size(), 's');
    ASSERT_EQ(fits.size(), 103U);

    auto error = startError(makeServer(ControlServerConfig(tooLong, ::getuid())));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), Kind::pathTooLong);
    EXPECT_EQ(error->length(), 104);
    EXPECT_STREQ(error->what(), "pathTooLong(104)");

    socketPath = fits;
    startServer(config());
    RawClient client(fits);
    client.send(requestLine(IPCVerb::health));
    EXPECT_TRUE(client.readLine().has_value());
}

TEST_F(ControlServerStart, RefusesFoldersAndFilesThatAreNotTheUsersOwn) {
    const std::string run = dir.file("run");
    struct Case {
        const char* name;
        std::function<void()> setUp;
        std::string message;
        // Giving a file to another user takes root, so these cases are passed over for everyone
        // else.
        bool needsRoot;
    };
    const std::string real = dir.file("real");
    const Case cases[] = {
        {"symlink",
         [&] {
             ::mkdir(real.c_str(), 0700);
             ::symlink(real.c_str(), run.c_str());
         },
         run + " is not a directory (a symlink is refused)", false},
        {"file instead of folder", [&] { writeFile(run, "x"); },
         run + " is not a directory (a symlink is refused)", false},
        {"group access",
         [&] {
             ::mkdir(run.c_str(), 0700);
             ::chmod(run.c_str(), 0750);
         },
         run + " has mode 0750 but must be 0700 (no group or other access); fix it with: chmod 700 '" + run +
             "'",
         false},
        {"other user's folder",
         [&] {
             ::mkdir(run.c_str(), 0700);
             ::chown(run.c_str(), kNobodyUid, kNobodyGid);
         },
         run + " is not owned by this user", true},
        {"regular file at the socket path",
         [&] {
             ::mkdir(run.c_str(), 0700);
             // The folder itself is acceptable here, so start() gets as far as looking at the
             // socket path.
             writeFile(socketPath, "");
         },
         socketPath + " exists and is not a socket owned by this user", false},
        {"socket of another user",
         [&] {
             ::mkdir(run.c_str(), 0700);
             ::close(bindRawSocket(socketPath, false));
             ::lchown(socketPath.c_str(), kNobodyUid, kNobodyGid);
         },
         socketPath + " exists and is not a socket owned by this user", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && !runningAsRoot()) {
            continue;
        }
        // The cases share these two paths, so what the previous one left must go before the next
        // setUp.
        removeTree(run);
        removeTree(real);
        c.setUp();
        // Taken after setUp, so a difference can only come from building the server and its
        // refused start. The server object still exists at the second look, so start() itself must
        // have closed what it opened.
        const std::set<int> before = openDescriptors();
        auto error = startError(makeServer(config()));
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), Kind::notOurs);
        EXPECT_EQ(error->text(), c.message);
        EXPECT_EQ(openDescriptors(), before);
        EXPECT_TRUE(lockIsFree(run + "/control.lock"));
    }
    // Only the group access case has mode 0750, so the line appears once over the whole table.
    EXPECT_EQ(countLines("control.directory.refused dir=" + run + " mode=0750 required=0700"), 1);
}

TEST_F(ControlServerStart, OneServerPerFolder) {
    ControlServer& first = startServer(config());
    auto error = startError(makeServer(config()));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), Kind::alreadyRunning);
    EXPECT_EQ(error->text(), socketPath);
    EXPECT_EQ(error->description(), "alreadyRunning(\"" + socketPath + "\")");
    // The refused server must not have touched the first one's socket.
    RawClient client(socketPath);
    client.send(requestLine(IPCVerb::list));
    EXPECT_TRUE(client.readLine().has_value());

    // Stopping must remove the socket and release the lock, or the third server could not start on
    // the same path.
    first.stop();
    EXPECT_FALSE(exists(socketPath));
    startServer(config());
    EXPECT_TRUE(exists(socketPath));
}

TEST_F(ControlServerStart, ASocketSomeoneAnswersOnIsNotTakenOver) {
    ASSERT_EQ(::mkdir(dir.file("run").c_str(), 0700), 0);
    // This listener takes no control.lock, so start() has to notice the live socket itself. Nobody
    // calls accept, but the kernel still completes connections into the backlog.
    const int other = bindRawSocket(socketPath, true);
    auto error = startError(makeServer(config()));
    ::close(other);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), Kind::alreadyRunning);
    EXPECT_TRUE(exists(socketPath));
    EXPECT_TRUE(lockIsFree(dir.file("run/control.lock")));
}

TEST_F(ControlServerStart, RemovesAStaleSocket) {
    ASSERT_EQ(::mkdir(dir.file("run").c_str(), 0700), 0);
    ::close(bindRawSocket(socketPath, true));  // a server that died without cleaning up
    // The file is still there but nobody listens, so start() may replace it. With the listener
    // open, the same layout gives alreadyRunning.
    startServer(config());
    EXPECT_EQ(countLines("control.stale.socket.removed socket=" + socketPath), 1);
    RawClient client(socketPath);
    client.send(requestLine(IPCVerb::health));
    EXPECT_TRUE(client.readLine().has_value());
}

TEST_F(ControlServerStart, StopRemovesOnlyItsOwnSocket) {
    ControlServer& server = startServer(config());
    // Someone replaced the socket file while the server ran.
    ASSERT_EQ(::unlink(socketPath.c_str()), 0);
    const int other = bindRawSocket(socketPath, true);
    const ino_t replaced = inodeOf(socketPath);
    server.stop();
    ::close(other);
    // The path must still lead to the replacement: had stop() removed it, inodeOf would give 0.
    EXPECT_EQ(inodeOf(socketPath), replaced);
    EXPECT_TRUE(lockIsFree(dir.file("run/control.lock")));
    EXPECT_EQ(countLines("control.stopped"), 1);
    // A second stop() logs nothing more, which TearDown relies on when it stops this server again.
    server.stop();
    EXPECT_EQ(countLines("control.stopped"), 1);
}

TEST_F(ControlServerStart, StopBeforeStartDoesNothing) {
    ControlServer& server = makeServer(config());
    server.stop();
    EXPECT_TRUE(controlLines().empty());
    EXPECT_FALSE(exists(dir.file("run")));
}

// The sanitizer runtime probes memory through a pipe of its own (both ends,
// without close-on-exec) for a moment now and then; a descriptor that is
// gone on a second look is not the server's. One of the server's stays.
TEST_F(ControlServerStart, EveryDescriptorIsCloseOnExec) {
    const std::set<int> before = openDescriptors();
    ControlServer& server = startServer(config());
    RawClient client(socketPath);
    // The server's end of the connection exists only after it has accepted, so the listing must
    // wait for that.
    ASSERT_TRUE(eventually([&] { return server.openConnections() == 1; }));
    auto target = [](int fd) {
        // With an error code, a descriptor that vanished meanwhile gives an empty name instead of
        // an exception.
        std::error_code ignored;
        return std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ignored).string();
    };
    int checked = 0;
    std::map<int, std::string> inherited;  // descriptor -> what it is
    const bool allCloseOnExec = eventually([&] {
        // Each retry starts afresh, so the count and the failures reported below come from the
        // last pass alone.
        checked = 0;
        inherited.clear();
        for (const int fd : openDescriptors()) {
            if (before.count(fd) == 0) {
                ++checked;
                // If the descriptor was closed since the listing, fcntl returns -1, which has the
                // FD_CLOEXEC bit set, so it is not reported.
                if ((::fcntl(fd, F_GETFD) & FD_CLOEXEC) == 0) {
                    inherited.emplace(fd, target(fd));
                }
            }
        }
        return inherited.empty();
    });
    for (const auto& [fd, what] : inherited) {
        ADD_FAILURE() << "descriptor " << fd << " (" << what << ") is not close-on-exec";
    }
    EXPECT_TRUE(allCloseOnExec);
    // The lock, the listening socket, the wake-up event, both ends of the connection.
    EXPECT_GE(checked, 5);
}

TEST_F(ControlServerStart, ServesEveryConnectionOnItsOneNamedThread) {
    ControlServer& server = startServer(config());
    RawClient first(socketPath);
    RawClient second(socketPath);
    RawClient third(socketPath);
    // All three connections must be open at once, or a thread per connection could be missed.
    ASSERT_TRUE(eventually([&] { return server.openConnections() == 3; }));
    // A multiset keeps equal names apart, so a second thread called control would raise the count
    // to 2.
    std::multiset<std::string> names;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        // Linux cuts thread names to 15 characters. The longest name checked below has 14, so full
        // names can be compared once the trailing newline is gone.
        std::string name = readFile(task.path().string() + "/comm");
        if (!name.empty() && name.back() == '\n') {
            name.pop_back();
        }
        names.insert(name);
    }
    // Connections cost no thread of their own.
    EXPECT_EQ(names.count("control"), 1U);
    EXPECT_EQ(names.count("control.conn"), 0U);
    EXPECT_EQ(names.count("control.accept"), 0U);
}

}  // namespace
}  // namespace marnow::test
