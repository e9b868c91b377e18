#include "MarnowPlatform/launch/SpawnLauncher.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "MarnowPlatform/fs/PathText.hpp"
#include "MarnowPlatform/fs/UniqueFd.hpp"
#include "MarnowPlatform/fs/VolumeCalls.hpp"
#include "MarnowPlatform/launch/ExecShim.hpp"
#include "MarnowPlatform/launch/LaunchDirectories.hpp"
#include "MarnowPlatform/launch/SecureLog.hpp"
#include "MarnowPlatform/log/LogSink.hpp"
#include "MarnowPlatform/process/CStringVector.hpp"
#include "MarnowPlatform/process/PosixProcessTable.hpp"
#include "core/Product.hpp"
#include "core/launch/SpawnRecord.hpp"
#include "core/settings/SpawnPath.hpp"

namespace marnow {

namespace {

const UnifiedLog& launcherLog() {
    static const UnifiedLog log(std::string(Product::bundleId), "launcher");
    return log;
}

// A log descriptor must not be 0, 1 or 2 itself: the file actions put
// /dev/null on 0 and the logs on 1 and 2, and a log already sitting on one of
// those numbers would be overwritten or keep its close-on-exec flag.
int aboveStandardDescriptors(int fd) {
    if (fd > 2) {
        return fd;
    }
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    const int error = errno;
    ::close(fd);
    errno = error;
    return moved;
}

// Before a call on `path` that may wait on its volume: refused at once when
// the path or its mount does not answer (VolumeCalls.hpp; a thread without
// a scope, as in the privileged helper, lets every call through).
void enter(const std::string& path) {
    if (!VolumeCalls::enterPath(path)) {
        throw LaunchError::refused(path + " does not answer (its volume may be away)", ETIMEDOUT);
    }
}

void prepareLogFolder(const std::string& path) {
    if (path.empty() || path.front() != '/') {
        throw LaunchError::invalidRequest("log path must be absolute: " + path);
    }
    const std::string folder = parentFolder(path);
    enter(folder);
    const int error = createDirectories(folder, 0700);
    VolumeCalls::leavePath();
    if (error != 0) {
        throw LaunchError::refused("cannot create log directory " + folder + ": " + errnoText(error), error);
    }
}

LaunchError notARegularFile(const std::string& path) {
    return LaunchError::refused("cannot open log " + path + ": not a regular file", EINVAL);
}

// Whether an open descriptor is the null device.
bool isNullDevice(const struct stat& opened) {
    struct stat null {};
    return S_ISCHR(opened.st_mode) && ::stat("/dev/null", &null) == 0 && S_ISCHR(null.st_mode) &&
           opened.st_rdev == null.st_rdev;
}

// A user job's log: a regular file (created 0600 when missing) or the null
// device, never through a symbolic link. The open does not wait: a FIFO
// without a reader fails at once (ENXIO) instead of parking the launching
// thread, and whatever else was opened is refused after fstat.
int openUserLog(const std::string& path) {
    enter(path);
    UniqueFd fd(::open(path.c_str(),
                       O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0600));
    if (fd.get() < 0) {
        const int error = errno;
        if (error == ENXIO) {
            throw notARegularFile(path);
        }
        throw LaunchError::refused("cannot open log " + path + ": " + errnoText(error), error);
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        const int error = errno;
        throw LaunchError::refused("cannot open log " + path + ": " + errnoText(error), error);
    }
    VolumeCalls::leavePath();
    if (!S_ISREG(st.st_mode) && !isNullDevice(st)) {
        throw notARegularFile(path);
    }
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
        const int error = errno;
        throw LaunchError::refused("cannot open log " + path + ": " + errnoText(error), error);
    }
    return fd.release();
}

UniqueFd openLog(const std::string& path, const LaunchRequest& request) {
    int fd = -1;
    if (!request.rootLogOwnerUid) {
        fd = openUserLog(path);
    } else {
        try {
            fd = SecureLog::open(path, AllowedOwners{*request.rootLogOwnerUid, 0});
        } catch (const SecureLogError& refusal) {
            throw LaunchError::refused("log " + path + " refused: " + refusal.message(), EACCES);
        }
    }
    fd = aboveStandardDescriptors(fd);
    if (fd < 0) {
        const int error = errno;
        throw LaunchError::refused("cannot open log " + path + ": " + errnoText(error), error);
    }
    return UniqueFd(fd);
}

struct SpawnAttributes {
    posix_spawnattr_t attr{};
    posix_spawn_file_actions_t actions{};
    SpawnAttributes() {
        ::posix_spawnattr_init(&attr);
        ::posix_spawn_file_actions_init(&actions);
    }
    ~SpawnAttributes() {
        ::posix_spawn_file_actions_destroy(&actions);
        ::posix_spawnattr_destroy(&attr);
    }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
};

}  // namespace

std::string SpawnLauncher::failureMessage(const std::string& label, const std::vector<std::string>& argv,
                                          int error) {
    const std::string program = argv.empty() ? std::string("?") : argv.front();
    return label + ": spawn of " + program + " failed: " + errnoText(error) + " (errno " +
           std::to_string(error) + ")";
}

LaunchedProcess SpawnLauncher::launch(const LaunchRequest& request) {
    const UnifiedLog& log = launcherLog();
    const std::vector<std::string> shimArguments = request.shimArguments();
    const std::string& program = request.argv.front();

    enter(program);
    if (::access(program.c_str(), X_OK) != 0) {
        const int error = errno;
        log.write(LogLevel::Error,
                  request.label + ": program " + program + " not executable errno=" + std::to_string(error));
        throw LaunchError::refused("cannot run " + program + ": " + errnoText(error), error);
    }
    VolumeCalls::leavePath();
    if (::access(shimPath_.c_str(), X_OK) != 0) {
        const int error = errno;
        throw LaunchError::refused("exec shim " + shimPath_ + " is not executable: " + errnoText(error),
                                   error);
    }
    if (!request.rootLogOwnerUid) {
        prepareLogFolder(request.stdoutPath);
        prepareLogFolder(request.stderrPath);
    }
    UniqueFd out = openLog(request.stdoutPath, request);
    UniqueFd separateErr;
    if (request.stderrPath != request.stdoutPath) {
        separateErr = openLog(request.stderrPath, request);
    }
    const int errFd = separateErr.get() >= 0 ? separateErr.get() : out.get();

    SpawnAttributes spawn;
    ::posix_spawn_file_actions_addopen(&spawn.actions, 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(&spawn.actions, out.get(), 1);
    ::posix_spawn_file_actions_adddup2(&spawn.actions, errFd, 2);
    ::posix_spawn_file_actions_addclosefrom_np(&spawn.actions, 3);

    // glibc's spawn attributes know no SCHED_IDLE or SCHED_BATCH: the QoS
    // class is applied by the shim, from its --qos option.
    const short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSID;
    sigset_t all;
    sigset_t none;
    ::sigfillset(&all);
    ::sigemptyset(&none);
    ::posix_spawnattr_setsigdefault(&spawn.attr, &all);
    ::posix_spawnattr_setsigmask(&spawn.attr, &none);
    ::posix_spawnattr_setflags(&spawn.attr, flags);

    CStringVector argv;
    argv.add(shimPath_);
    for (const std::string& argument : shimArguments) {
        argv.add(argument);
    }
    CStringVector envp;
    for (const auto& [name, value] : SpawnPath::applying(request.environment)) {
        envp.add(name + "=" + value);
    }

    pid_t pid = -1;
    const int error =
        ::posix_spawn(&pid, shimPath_.c_str(), &spawn.actions, &spawn.attr, argv.pointers(), envp.pointers());
    if (error != 0) {
        log.write(LogLevel::Error, failureMessage(request.label, request.argv, error));
        throw LaunchError::spawnFailed(error, "posix_spawn: " + errnoText(error));
    }

    LaunchedProcess launched;
    launched.pid = pid;
    launched.startTime = PosixProcessTable().startTime(pid);
    log.write(LogLevel::Info, request.label + ": spawned pid=" + std::to_string(pid) +
                                  " knobs nice=" + std::to_string(request.knobs.nice));
    launched.sidecarPath = SpawnRecord::path(request.stateRoot, request.label);
    return launched;
}

bool SpawnLauncher::signal(std::int32_t pgid, SupervisorSignal signal) {
    if (pgid < 2 || pgid == ::getpgrp()) {
        throw LaunchError::invalidProcessGroup(pgid);
    }
    if (::kill(-pgid, signalNumber(signal)) == 0) {
        return true;
    }
    if (errno == ESRCH) {
        return false;
    }
    throw LaunchError::signalFailed(errno);
}

}  // namespace marnow
