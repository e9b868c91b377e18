/*
 * Launches a program by forking twice, so that the caller reaps only the first child, which exits
 * at once. The parent resolves the executable and builds the argument array before the first fork;
 * the grandchild sets up its signals, standard input and folder, then calls execve. A
 * close-on-exec pipe joins the two sides: a failing step writes one Report into it, while a
 * successful exec closes the last write end, and the parent takes the resulting end of file as
 * success.
 */
#include "MarnowPlatform/process/DetachedStart.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "MarnowPlatform/fs/PathText.hpp"
#include "MarnowPlatform/fs/UniqueFd.hpp"
#include "MarnowPlatform/process/CStringVector.hpp"

extern char** environ;

namespace marnow {
namespace {

// What the grandchild reports through the pipe before it gives up.
struct Report {
    // The parent picks the wording of its answer from this number, so the report calls in the
    // children and the switch in startDetached must agree.
    int stage = 0;  // 1 the second fork, 2 chdir, 3 exec
    int error = 0;
};

void report(int fd, int stage, int error) {
    const Report r{stage, error};
    // Async-signal-safe; a short write cannot happen for a pipe write this small.
    [[maybe_unused]] const ssize_t n = ::write(fd, &r, sizeof r);
}

// Directories usually carry execute permission too, so the regular-file test keeps a folder of the
// same name from matching. stat follows symbolic links, so a link to a program counts.
bool isExecutableFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::optional<std::string> findExecutable(const std::string& name, const std::string& path) {
    if (name.empty()) {
        return std::nullopt;
    }
    // Nothing is checked here: a wrong path shows up only when execve fails. A relative one is
    // resolved after the child's chdir, so against the working directory.
    if (name.find('/') != std::string::npos) {
        return name;
    }
    std::size_t start = 0;
    // The bound is inclusive so that a trailing empty entry is seen: for "/bin:" the second round
    // has start 5, equal to the size, and tries "./name".
    while (start <= path.size()) {
        const std::size_t colon = path.find(':', start);
        const std::size_t end = colon == std::string::npos ? path.size() : colon;
        const std::string folder = path.substr(start, end - start);
        const std::string candidate = (folder.empty() ? std::string(".") : folder) + "/" + name;
        if (isExecutableFile(candidate)) {
            return candidate;
        }
        if (colon == std::string::npos) {
            break;
        }
        start = colon + 1;
    }
    return std::nullopt;
}

std::optional<std::string> startDetached(const std::vector<std::string>& argv,
                                         const std::optional<std::string>& workingDirectory) {
    if (argv.empty() || argv.front().empty()) {
        return std::string("no program to start");
    }
    const char* pathVariable = std::getenv("PATH");
    const std::optional<std::string> executable =
        findExecutable(argv.front(), pathVariable != nullptr ? pathVariable : "/usr/local/bin:/usr/bin:/bin");
    if (!executable) {
        // The search gives no reason, so a file that was found but is not executable is also
        // reported as not existing.
        return argv.front() + ": " + errnoText(ENOENT);
    }

    // Everything the children need is built before fork: after it only
    // async-signal-safe calls may run.
    CStringVector arguments;
    for (const std::string& argument : argv) {
        arguments.add(argument);
    }
    // Taken after the last add, since adding another string could move the ones already pointed
    // to.
    char* const* argvPointers = arguments.pointers();
    const char* folder = workingDirectory ? workingDirectory->c_str() : nullptr;
    sigset_t none;
    ::sigemptyset(&none);

    int pipeFds[2] = {-1, -1};
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        return "cannot start a process: " + errnoText(errno);
    }
    UniqueFd readEnd(pipeFds[0]);
    UniqueFd writeEnd(pipeFds[1]);

    const pid_t intermediate = ::fork();
    if (intermediate < 0) {
        return "cannot start a process: " + errnoText(errno);
    }
    // A freshly forked child leads no process group, so setsid can succeed; the program it forks
    // joins that session without leading it.
    if (intermediate == 0) {
        ::setsid();
        const pid_t program = ::fork();
        if (program < 0) {
            report(pipeFds[1], 1, errno);
            ::_exit(1);
        }
        if (program > 0) {
            ::_exit(0);
        }
        // Exec resets caught signals but keeps ignored ones ignored, hence the explicit reset. It
        // comes before the mask is emptied, so a signal arriving then meets the default action and
        // not a handler of the caller.
        for (int sig = 1; sig < NSIG; ++sig) {
            struct sigaction action {};
            action.sa_handler = SIG_DFL;
            ::sigaction(sig, &action, nullptr);
        }
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        const int devNull = ::open("/dev/null", O_RDONLY);
        // If descriptor 0 was closed, open returns 0 itself and it must stay open.
        if (devNull >= 0 && devNull != 0) {
            ::dup2(devNull, 0);
            ::close(devNull);
        }
        // Every inherited descriptor above 2 closes at exec (the report
        // pipe already does).
        ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
        if (folder != nullptr && ::chdir(folder) != 0) {
            report(pipeFds[1], 2, errno);
            ::_exit(127);
        }
        ::execve(executable->c_str(), argvPointers, environ);
        report(pipeFds[1], 3, errno);
        ::_exit(127);
    }

    // While the parent held its own write end, the read below would never reach end of file.
    writeEnd.reset();
    int status = 0;
    // Waiting before reading cannot block on the pipe, because a Report fits in its buffer.
    while (::waitpid(intermediate, &status, 0) < 0 && errno == EINTR) {
    }
    Report r;
    ssize_t n = 0;
    do {
        n = ::read(readEnd.get(), &r, sizeof r);
    } while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(sizeof r)) {
        return std::nullopt;
    }
    switch (r.stage) {
        case 1:
            return "cannot start a process: " + errnoText(r.error);
        case 2:
            return "cannot change to " + *workingDirectory + ": " + errnoText(r.error);
        default:
            return argv.front() + ": " + errnoText(r.error);
    }
}

}  // namespace marnow
