#include "MarnowPlatform/process/BoundedRun.hpp"
#include "MarnowPlatform/process/CStringVector.hpp"
#include "MarnowPlatform/process/SpawnSetup.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <unicode/unistr.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <thread>

namespace marnow {

namespace {

std::string errorText(int error) {
    return std::strerror(error);  // NOLINT(concurrency-mt-unsafe)
}

// Moves a pipe end to descriptor 3 or above (close-on-exec), so that the
// child's file actions on 0 to 2 cannot close it before it is duplicated.
// Only needed when the process runs with one of 0 to 2 closed.
int aboveStandardDescriptors(int fd) {
    if (fd > 2) {
        return fd;
    }
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return moved;
}

// Reads what the pipe holds now, up to the cap. Sets eof at end of file.
void drain(int fd, std::string& captured, bool& eof) {
    char buffer[BoundedRun::readBufferSize];
    while (captured.size() < BoundedRun::outputCap) {
        const std::size_t room =
            std::min(BoundedRun::readBufferSize, BoundedRun::outputCap - captured.size());
        const ssize_t n = ::read(fd, buffer, room);
        if (n > 0) {
            captured.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        if (n == 0) {
            eof = true;
            return;
        }
        if (errno == EINTR) {
            continue;
        }
        return;  // EAGAIN, or an error: nothing more to read now
    }
}

std::string decodeLossy(const std::string& bytes) {
    const icu::UnicodeString unicode =
        icu::UnicodeString::fromUTF8(icu::StringPiece(bytes.data(), static_cast<std::int32_t>(bytes.size())));
    std::string out;
    unicode.toUTF8String(out);
    return out;
}

std::chrono::nanoseconds limitDuration(double seconds) {
    if (!(seconds > 0)) {  // negative, zero and NaN
        return std::chrono::nanoseconds{0};
    }
    constexpr double kLongest = 1e9;  // about 31 years: beyond any real limit, and no overflow
    return std::chrono::nanoseconds{static_cast<std::int64_t>(std::min(seconds, kLongest) * 1e9)};
}

std::int32_t statusOf(int waitStatus) {
    if (WIFEXITED(waitStatus)) {
        return WEXITSTATUS(waitStatus);
    }
    if (WIFSIGNALED(waitStatus)) {
        return 128 + WTERMSIG(waitStatus);
    }
    return -1;
}

// The child's standard descriptors, working directory and process group;
// 0, or the error of the first call that failed.
int prepareSpawn(SpawnSetup& setup, int writeEnd, int errorEnd, const std::string& workingDirectory) {
    int rc = setup.initError();
    if (rc == 0) {
        rc = ::posix_spawn_file_actions_addopen(setup.actions(), 0, "/dev/null", O_RDONLY, 0);
    }
    if (rc == 0) {
        rc = ::posix_spawn_file_actions_adddup2(setup.actions(), writeEnd, 1);
    }
    if (rc == 0) {
        rc = ::posix_spawn_file_actions_adddup2(setup.actions(), errorEnd, 2);
    }
    if (rc == 0) {
        rc = ::posix_spawn_file_actions_addchdir_np(setup.actions(), workingDirectory.c_str());
    }
    if (rc == 0) {
        // Linux has no POSIX_SPAWN_CLOEXEC_DEFAULT: close everything above
        // the standard descriptors in the child instead.
        rc = ::posix_spawn_file_actions_addclosefrom_np(setup.actions(), 3);
    }
    if (rc == 0) {
        rc = ::posix_spawnattr_setpgroup(setup.attributes(), 0);
    }
    if (rc == 0) {
        rc = setup.resetSignals(POSIX_SPAWN_SETPGROUP);
    }
    return rc;
}

// One pipe read into a capture.
struct Capture {
    int readEnd = -1;
    std::string bytes;
    bool eof = false;
};

// Creates a pipe whose ends both sit above the standard descriptors; false
// with errno set when that fails (nothing is left open then).
bool makePipe(int& readEnd, int& writeEnd) {
    int ends[2] = {-1, -1};
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        return false;
    }
    readEnd = aboveStandardDescriptors(ends[0]);
    writeEnd = aboveStandardDescriptors(ends[1]);
    if (readEnd < 0 || writeEnd < 0) {
        const int saved = errno;
        if (readEnd >= 0) {
            ::close(readEnd);
        }
        if (writeEnd >= 0) {
            ::close(writeEnd);
        }
        errno = saved;
        return false;
    }
    return true;
}

}  // namespace

std::chrono::nanoseconds monotonicNow() noexcept {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return std::chrono::seconds{now.tv_sec} + std::chrono::nanoseconds{now.tv_nsec};
}

BoundedRun runBounded(const std::string& executable, const std::vector<std::string>& arguments,
                      const std::map<std::string, std::string>& environment,
                      const std::string& workingDirectory, double timeLimitSeconds,
                      const BoundedRunClock& clock, bool separateStandardError) {
    BoundedRun result;

    Capture output;
    Capture errors;
    int writeEnd = -1;
    int errorWriteEnd = -1;
    if (!makePipe(output.readEnd, writeEnd)) {
        result.launchError = "cannot create a pipe: " + errorText(errno);
        return result;
    }
    if (separateStandardError && !makePipe(errors.readEnd, errorWriteEnd)) {
        result.launchError = "cannot create a pipe: " + errorText(errno);
        ::close(output.readEnd);
        ::close(writeEnd);
        return result;
    }

    CStringVector argv;
    argv.add(executable);
    for (const std::string& argument : arguments) {
        argv.add(argument);
    }
    CStringVector envp;
    for (const auto& [name, value] : environment) {
        envp.add(name + "=" + value);
    }

    pid_t pid = -1;
    int rc = 0;
    {
        SpawnSetup setup;
        rc =
            prepareSpawn(setup, writeEnd, separateStandardError ? errorWriteEnd : writeEnd, workingDirectory);
        if (rc == 0) {
            rc = ::posix_spawn(&pid, executable.c_str(), setup.actions(), setup.attributes(), argv.pointers(),
                               envp.pointers());
        }
    }
    ::close(writeEnd);
    if (errorWriteEnd >= 0) {
        ::close(errorWriteEnd);
    }
    std::vector<Capture*> captures{&output};
    if (separateStandardError) {
        captures.push_back(&errors);
    }
    const auto closeAll = [&captures] {
        for (Capture* capture : captures) {
            ::close(capture->readEnd);
        }
    };
    if (rc != 0) {
        closeAll();
        result.launchError = errorText(rc);
        return result;
    }

    for (Capture* capture : captures) {
        const int flags = ::fcntl(capture->readEnd, F_GETFL);
        if (flags >= 0) {
            ::fcntl(capture->readEnd, F_SETFL, flags | O_NONBLOCK);
        }
    }
    const std::chrono::nanoseconds deadline = clock() + limitDuration(timeLimitSeconds);
    const auto drainAll = [&captures] {
        for (Capture* capture : captures) {
            drain(capture->readEnd, capture->bytes, capture->eof);
        }
    };
    const auto anyFull = [&captures] {
        return std::any_of(captures.begin(), captures.end(),
                           [](const Capture* c) { return c->bytes.size() >= BoundedRun::outputCap; });
    };

    // Set when someone else reaped the program: its pid, and so its group
    // id, may then belong to another process, and no signal may follow.
    bool reapedElsewhere = false;
    for (;;) {
        pollfd waits[2]{};
        nfds_t count = 0;
        for (Capture* capture : captures) {
            if (!capture->eof) {
                waits[count++] = pollfd{capture->readEnd, POLLIN, 0};
            }
        }
        if (count == 0) {
            // Every writer closed its end but the program still runs: poll
            // would return at once, so wait out the interval instead.
            std::this_thread::sleep_for(BoundedRun::pollInterval);
        } else {
            ::poll(waits, count, static_cast<int>(BoundedRun::pollInterval.count()));
        }
        drainAll();
        if (anyFull()) {
            result.outputTooLarge = true;
            break;
        }
        siginfo_t info{};
        const int waited = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
        if (waited == 0 && info.si_pid == pid) {
            // Exited but left unreaped, so its group id stays reserved for
            // the kill below.
            drainAll();
            break;
        }
        if (waited != 0 && errno == ECHILD) {
            // Someone else reaped it; nothing more can be observed.
            reapedElsewhere = true;
            break;
        }
        if (clock() >= deadline) {
            result.timedOut = true;
            break;
        }
    }

    // Whatever the program left running in its group ends with it; the
    // program is not reaped yet (only looked at), so the group is its own.
    if (!reapedElsewhere) {
        ::killpg(pid, SIGKILL);
    }

    bool reaped = false;
    const std::chrono::nanoseconds reapDeadline = clock() + BoundedRun::reapGrace;
    while (!reapedElsewhere && clock() < reapDeadline) {
        int waitStatus = 0;
        const pid_t waited = ::waitpid(pid, &waitStatus, WNOHANG);
        if (waited == pid) {
            result.status = statusOf(waitStatus);
            reaped = true;
            break;
        }
        if (waited < 0 && errno != EINTR) {
            break;
        }
        std::this_thread::sleep_for(BoundedRun::reapRetryPause);
    }
    if (!reaped) {
        result.status = -1;
        result.launchError = "the child could not be reaped";
    }
    if (!result.timedOut && !result.outputTooLarge) {
        drainAll();
    }
    closeAll();
    result.output = decodeLossy(output.bytes);
    if (separateStandardError) {
        result.errorOutput = decodeLossy(errors.bytes);
    }
    return result;
}

}  // namespace marnow
