#include "MarnowPlatform/launchd/LaunchctlRun.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <thread>

#include "MarnowPlatform/fs/UniqueFd.hpp"
#include "MarnowPlatform/process/CStringVector.hpp"
#include "MarnowPlatform/process/SpawnSetup.hpp"
#include "core/text/UTF8.hpp"

extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace marnow {
namespace {

std::chrono::nanoseconds limitDuration(double seconds) {
    if (!(seconds > 0)) {
        return std::chrono::nanoseconds{0};
    }
    constexpr double kLongest = 1e9;
    return std::chrono::nanoseconds{static_cast<std::int64_t>(std::min(seconds, kLongest) * 1e9)};
}

// Reads what the pipe holds now. Sets eof at end of file; stops keeping bytes
// past the cap (the rest is read and dropped so the writer never blocks).
void drain(int fd, std::string& captured, bool& eof, bool& overflow) {
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            const auto count = static_cast<std::size_t>(n);
            if (captured.size() + count > LaunchctlRun::outputCap) {
                overflow = true;
            } else {
                captured.append(buffer, count);
            }
            continue;
        }
        if (n == 0) {
            eof = true;
            return;
        }
        if (errno == EINTR) {
            continue;
        }
        return;
    }
}

// Standard input and the stream not captured read from and go to /dev/null.
int prepareSpawn(SpawnSetup& setup, int writeEnd, LaunchctlRun::Stream captured) {
    const int capturedFd = captured == LaunchctlRun::Stream::standardOutput ? 1 : 2;
    const int silentFd = capturedFd == 1 ? 2 : 1;
    int rc = setup.initError();
    if (rc == 0) {
        rc = ::posix_spawn_file_actions_addopen(setup.actions(), 0, "/dev/null", O_RDONLY, 0);
    }
    if (rc == 0) {
        rc = ::posix_spawn_file_actions_adddup2(setup.actions(), writeEnd, capturedFd);
    }
    if (rc == 0) {
        rc = ::posix_spawn_file_actions_addopen(setup.actions(), silentFd, "/dev/null", O_WRONLY, 0);
    }
    if (rc == 0) {
        rc = ::posix_spawn_file_actions_addclosefrom_np(setup.actions(), 3);
    }
    if (rc == 0) {
        rc = setup.resetSignals();
    }
    return rc;
}

// Whether the child has ended, without reaping it.
bool hasEnded(pid_t pid) {
    siginfo_t info{};
    const int waited = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    return (waited == 0 && info.si_pid == pid) || (waited != 0 && errno == ECHILD);
}

// Reaps the child, blocking; its wait status, or nothing when it was not ours
// to reap any more.
std::optional<int> reap(pid_t pid) {
    for (;;) {
        int status = 0;
        const pid_t waited = ::waitpid(pid, &status, 0);
        if (waited == pid) {
            return status;
        }
        if (waited < 0 && errno != EINTR) {
            return std::nullopt;
        }
    }
}

}  // namespace

LaunchctlRun runLaunchctl(const std::string& executable, const std::vector<std::string>& arguments,
                          double timeoutSeconds, LaunchctlRun::Stream captured,
                          const BoundedRunClock& clock) {
    LaunchctlRun result;
    int ends[2] = {-1, -1};
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        result.startError = std::string("cannot create a pipe: ") + std::strerror(errno);  // NOLINT
        return result;
    }
    UniqueFd readEnd(ends[0]);
    UniqueFd writeEnd(ends[1]);
    // The child's file actions write descriptors 0 to 2: keep the pipe above.
    for (UniqueFd* end : {&readEnd, &writeEnd}) {
        if (end->get() <= 2) {
            UniqueFd moved(::fcntl(end->get(), F_DUPFD_CLOEXEC, 3));
            *end = std::move(moved);
        }
    }
    if (readEnd.get() < 0 || writeEnd.get() < 0) {
        result.startError = std::string("cannot create a pipe: ") + std::strerror(errno);  // NOLINT
        return result;
    }

    CStringVector argv;
    argv.add(executable);
    for (const std::string& argument : arguments) {
        argv.add(argument);
    }
    pid_t pid = -1;
    int rc = 0;
    {
        SpawnSetup setup;
        rc = prepareSpawn(setup, writeEnd.get(), captured);
        if (rc == 0) {
            rc = ::posix_spawn(&pid, executable.c_str(), setup.actions(), setup.attributes(), argv.pointers(),
                               environ);
        }
    }
    writeEnd.reset();
    if (rc != 0) {
        result.startError = std::strerror(rc);  // NOLINT(concurrency-mt-unsafe)
        return result;
    }
    const int flags = ::fcntl(readEnd.get(), F_GETFL);
    if (flags >= 0) {
        ::fcntl(readEnd.get(), F_SETFL, flags | O_NONBLOCK);
    }

    const auto pollOnce = [&](bool& eof, bool& overflow) {
        if (eof) {
            std::this_thread::sleep_for(LaunchctlRun::pollInterval);
        } else {
            pollfd waitFor{readEnd.get(), POLLIN, 0};
            ::poll(&waitFor, 1, static_cast<int>(LaunchctlRun::pollInterval.count()));
        }
        drain(readEnd.get(), result.output, eof, overflow);
    };

    bool eof = false;
    bool overflow = false;
    const std::chrono::nanoseconds deadline = clock() + limitDuration(timeoutSeconds);
    bool ended = false;
    while (!(ended = hasEnded(pid)) && clock() < deadline) {
        pollOnce(eof, overflow);
    }
    if (!ended) {
        result.end = LaunchctlRun::End::timedOut;
        ::kill(pid, SIGTERM);
        const std::chrono::nanoseconds killAt = clock() + LaunchctlRun::killGrace;
        while (!hasEnded(pid) && clock() < killAt) {
            pollOnce(eof, overflow);
        }
        if (!hasEnded(pid)) {
            ::kill(pid, SIGKILL);
        }
        reap(pid);
        return result;
    }
    const std::optional<int> status = reap(pid);
    if (!status) {
        result.end = LaunchctlRun::End::signaled;
        result.status = 0;
        return result;
    }
    if (WIFEXITED(*status)) {
        result.end = LaunchctlRun::End::exited;
        result.status = WEXITSTATUS(*status);
    } else {
        result.end = LaunchctlRun::End::signaled;
        result.status = WIFSIGNALED(*status) ? WTERMSIG(*status) : 0;
    }
    const std::chrono::nanoseconds outputDeadline = clock() + LaunchctlRun::outputGrace;
    drain(readEnd.get(), result.output, eof, overflow);
    while (!eof && clock() < outputDeadline) {
        pollOnce(eof, overflow);
    }
    result.outputComplete = eof && !overflow;
    return result;
}

std::optional<std::string> runLaunchctlCapturing(const std::vector<std::string>& arguments,
                                                 const std::string& executable, double timeoutSeconds,
                                                 const BoundedRunClock& clock) {
    LaunchctlRun run =
        runLaunchctl(executable, arguments, timeoutSeconds, LaunchctlRun::Stream::standardOutput, clock);
    if (run.end != LaunchctlRun::End::exited || run.status != 0 || !run.outputComplete) {
        return std::nullopt;
    }
    if (!isWellFormedUTF8(run.output)) {
        return std::string();
    }
    return std::move(run.output);
}

}  // namespace marnow
