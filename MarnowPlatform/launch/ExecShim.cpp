/*
 * Prepares the current process and then replaces it with the job's program through execve, so
 * run() returns only on failure, with an exit code. Session, working directory, nice value, IO
 * priority and scheduling policy are set first, because the program inherits them. Only a failed
 * chdir or execve stops the launch; the other steps log their failure and carry on. The spawn
 * record is written just before the switch, while the shim can still report errors.
 */
#include "MarnowPlatform/launch/ExecShim.hpp"

#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "MarnowPlatform/fs/PathText.hpp"
#include "MarnowPlatform/fs/WriteAll.hpp"
#include "MarnowPlatform/launch/SpawnRecordFile.hpp"
#include "MarnowPlatform/log/LogSink.hpp"
#include "MarnowPlatform/process/PosixProcessTable.hpp"
#include "core/Product.hpp"

extern char** environ;

namespace marnow {

namespace {

// From linux/ioprio.h, which older kernels' headers lack.
constexpr int kIOPrioClassShift = 13;
constexpr int kIOPrioClassBestEffort = 2;
constexpr int kIOPrioWhoProcess = 1;
constexpr int kLowestBestEffortLevel = 7;

// The system log stands in for the unified log here: the shim's standard
// error is the job's error log, which gets only the lines meant for it.
class SyslogLogSink final : public LogSink {
  public:
    bool enabled(LogLevel level) const noexcept override { return level != LogLevel::Debug; }
    // The views need not end in a NUL, so each is printed with its length. The message is an
    // argument and not the format, so a percent sign in it is harmless.
    void write(std::string_view subsystem, std::string_view category, LogLevel level,
               std::string_view message) noexcept override {
        const int priority = level == LogLevel::Error     ? LOG_ERR
                             : level == LogLevel::Default ? LOG_NOTICE
                                                          : LOG_INFO;
        ::syslog(LOG_USER | priority, "%.*s %.*s: %.*s", static_cast<int>(subsystem.size()), subsystem.data(),
                 static_cast<int>(category.size()), category.data(), static_cast<int>(message.size()),
                 message.data());
    }
};

// Made at the first call and kept until the process ends, so the reference that run() holds stays
// valid.
const UnifiedLog& shimLog() {
    static const UnifiedLog log(std::string(Product::bundleId), "exec-shim");
    return log;
}

// One write, so the line is not interleaved with the job's own output.
void writeStandardError(const std::string& line) {
    writeAll(2, line);
}

// The kernel's form of a signal action, for the signals that glibc keeps for
// its threads (32 and 33) and refuses in sigaction and in every sigset_t.
struct KernelSignalAction {
    // The kernel reads this memory directly, so the order and width of the fields matter.
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    std::uint64_t mask;
};

// A spawner can pass those two signals on ignored, and no spawn attribute can
// reset them; an ignored signal would stay ignored in the job.
void defaultIgnoredReservedSignals() {
    // glibc's sigfillset leaves its reserved signals out, so the numbers below SIGRTMIN that are
    // missing from the full set are the ones to look at. This finds them without naming them.
    sigset_t all;
    ::sigfillset(&all);
    for (int signal = 1; signal < SIGRTMIN; ++signal) {
        if (::sigismember(&all, signal) == 1 || signal == SIGKILL || signal == SIGSTOP) {
            continue;
        }
        KernelSignalAction current{};
        // Goes straight to the system call, since glibc's sigaction rejects these numbers. The
        // last argument is the size of the kernel's signal mask, 8 bytes; the kernel refuses any
        // other size.
        if (::syscall(SYS_rt_sigaction, signal, nullptr, &current, sizeof(std::uint64_t)) == 0 &&
            current.handler == SIG_IGN) {
            KernelSignalAction dfl{};
            dfl.handler = SIG_DFL;
            ::syscall(SYS_rt_sigaction, signal, &dfl, nullptr, sizeof(std::uint64_t));
        }
    }
}

// Seconds since the Unix epoch with a fraction: 1700000000 s and 500000000 ns give 1700000000.5.
double wallClockNow() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace

// Only 9 and 17 select a special policy; any other value falls back to the normal one. All three
// policies are non-real-time, which lets run() use priority 0 for each.
int ExecShim::schedulingPolicy(std::uint32_t qos) noexcept {
    switch (qos) {
        case 9:
            return SCHED_IDLE;
        case 17:
            return SCHED_BATCH;
        default:
            return SCHED_OTHER;
    }
}

// The class sits above bit 13 and the level below it: (2 << 13) | 7 = 16384 + 7 = 16391.
int ExecShim::throttledIOPriority() noexcept {
    return (kIOPrioClassBestEffort << kIOPrioClassShift) | kLowestBestEffortLevel;
}

// options.program must hold at least the program's path. That path goes to execve as it is, with
// no PATH search, and if relative it is taken from the new working directory.
int ExecShim::run(const ShimOptions& options) {
    // Installed before anything is logged, so that no message of the shim is written ahead of its
    // sink.
    LogSinks::install(std::make_shared<SyslogLogSink>());
    const UnifiedLog& log = shimLog();
    const std::string& label = options.label;

    // A process that already leads its session skips setsid, which would fail for any process
    // group leader.
    if (::getsid(0) != ::getpid() && ::setsid() < 0) {
        log.write(LogLevel::Error, label + ": setsid failed errno=" + std::to_string(errno));
    }

    if (options.workingDirectory && ::chdir(options.workingDirectory->c_str()) != 0) {
        // errno is saved at once, since logging may overwrite it before the second message is
        // built.
        const int error = errno;
        log.write(LogLevel::Error,
                  label + ": chdir " + *options.workingDirectory + " failed errno=" + std::to_string(error));
        writeStandardError("marnow-exec: chdir " + *options.workingDirectory + ": " + errnoText(error) +
                           "\n");
        return exitCannotRun;
    }

    // -1 is a legal nice value as well as getpriority's error result, so errno is cleared first
    // and decides which it was. If the read fails, the nice step is skipped.
    errno = 0;
    const int current = ::getpriority(PRIO_PROCESS, 0);
    if (errno == 0 && current != options.nice) {
        if (::setpriority(PRIO_PROCESS, 0, static_cast<int>(options.nice)) != 0) {
            const int error = errno;
            log.write(LogLevel::Default, label + ": nice " + std::to_string(options.nice) +
                                             " not applied (errno=" + std::to_string(error) +
                                             "), running at " + std::to_string(current));
        }
    }

    // Every non-zero policy gets the same throttled priority; its value appears only in the log
    // line.
    if (options.ioPolicy != 0) {
        if (::syscall(SYS_ioprio_set, kIOPrioWhoProcess, 0, throttledIOPriority()) != 0) {
            log.write(LogLevel::Default, label + ": IO policy " + std::to_string(options.ioPolicy) +
                                             " not applied errno=" + std::to_string(errno));
        }
    }

    if (options.qos) {
        const int policy = schedulingPolicy(*options.qos);
        if (::sched_getscheduler(0) != policy) {
            sched_param param{};
            // The kernel requires priority 0 for the non-real-time policies.
            param.sched_priority = 0;
            if (::sched_setscheduler(0, policy, &param) != 0) {
                log.write(LogLevel::Default, label + ": QoS " + std::to_string(*options.qos) +
                                                 " not applied errno=" + std::to_string(errno));
            }
        }
    }

    // Comes after setsid so that the recorded process group is the job's final one. execve keeps
    // the pid and the start time, so the record still describes the process once the program runs.
    if (options.sidecarPath) {
        const std::optional<ProcessStartTime> start = PosixProcessTable().startTime(::getpid());
        if (!start) {
            log.write(LogLevel::Error, label + ": sidecar skipped, no start time for own pid");
        } else {
            const SpawnRecord record(label, ::getpid(), ::getpgrp(), *start, Date(wallClockNow()));
            try {
                SpawnRecordFile::write(record, *options.sidecarPath);
            } catch (const StateFileSystemError& error) {
                log.write(LogLevel::Error, label + ": sidecar write failed: " + error.description());
            }
        }
    }

    // execve resets caught signals to their default but passes ignored ones on, so this has to
    // happen before it.
    defaultIgnoredReservedSignals();
    std::vector<char*> argv;
    argv.reserve(options.program.size() + 1);
    for (const std::string& argument : options.program) {
        // The pointers borrow from options.program, which outlives the call. execve does not
        // modify the strings, so casting const away is sound.
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    ::execve(options.program.front().c_str(), argv.data(), environ);

    // Reached only if execve failed, as success never returns.
    const int error = errno;
    log.write(LogLevel::Error,
              label + ": execve " + options.program.front() + " failed errno=" + std::to_string(error));
    writeStandardError("marnow-exec: " + options.program.front() + ": " + errnoText(error) + "\n");
    // ENOENT also arises when the file exists but its script interpreter does not, so exitNotFound
    // covers both.
    return error == ENOENT ? exitNotFound : exitCannotRun;
}

}  // namespace marnow
