// ExecShim: the work of marnow-exec, which runs as the future job process.
// It applies the settings that must be set from inside the process, writes
// the spawn record of its own process and replaces itself with the job's
// program, so the pid, process group and start time the launcher and the
// record see are the job's.
//
// run(), in order; each failure is logged (category "exec-shim", the label
// first) and the shim goes on, except where noted:
//   1. session: setsid unless it already leads its session (the launcher's
//      spawn makes it one, so this does nothing then);
//   2. working directory: chdir; a failure is fatal: one line
//      "marnow-exec: chdir <folder>: <reason>" on standard error, status 126;
//   3. nice: setpriority when getpriority reads another value;
//   4. I/O policy 3 (throttle): ioprio_set to the best-effort class at its
//      lowest level 7, which slows the job's disk I/O without starving it;
//   5. QoS class: the scheduling policy of the class (schedulingPolicy);
//   6. spawn record (when --sidecar is given): pid, process group, start
//      time from /proc and the current date; never holds the job back;
//   7. execve of the program with the shim's own environment. If it returns:
//      "marnow-exec: <program>: <reason>" on standard error, status 127 for a
//      missing program (ENOENT), 126 otherwise.
// The shim's standard error is the job's error log, so those two lines land
// there; the shim's log lines go to the system log (syslog, facility user,
// "com.tandry.quillon exec-shim: ..."), which run() installs as the
// process's log sink.
// The signal mask and dispositions are left as the spawner set them.
//
// Single-threaded, as the process it runs in.
#pragma once

#include <cstdint>

#include "core/launch/ShimOptions.hpp"

namespace marnow {

class ExecShim {
  public:
    ExecShim() = delete;

    static constexpr int exitUsage = 64;
    static constexpr int exitCannotRun = 126;
    static constexpr int exitNotFound = 127;

    // Returns only when the program could not be started, with the status to
    // exit with.
    static int run(const ShimOptions& options);

    // The Linux scheduling policy that stands in for a QoS class value:
    // background (9) -> SCHED_IDLE, utility (17) -> SCHED_BATCH, default (21)
    // and user-initiated (25) -> SCHED_OTHER.
    static int schedulingPolicy(std::uint32_t qos) noexcept;

    // ioprio value for a throttled process: best-effort class, level 7.
    static int throttledIOPriority() noexcept;
};

}  // namespace marnow
