// SpawnLauncher: the one place where a job process comes into being, and the
// sender of the supervision's signals to a job's process group.
//
// launch() turns a LaunchRequest into the exec shim's command line (checked
// with the shim's own parser), opens the job's logs and starts the shim with
// posix_spawn:
//   - a new session (POSIX_SPAWN_SETSID), so the job leads its own session
//     and process group (sid = pgid = pid);
//   - an empty signal mask and the default disposition for every catchable
//     signal (POSIX_SPAWN_SETSIGMASK, POSIX_SPAWN_SETSIGDEF with a full set;
//     the two signals glibc keeps for itself, which no set can name, the
//     shim sets to default when they arrive ignored);
//   - descriptor 0 on /dev/null, 1 and 2 on the logs, every other descriptor
//     closed (closefrom 3), whatever the caller or a concurrent launch holds;
//   - the QoS class (as a scheduling policy), nice value and I/O priority
//     are applied by the shim itself, from its options (glibc's spawn
//     attributes cannot set SCHED_IDLE or SCHED_BATCH);
//   - the request's environment, PATH completed by SpawnPath::apply, sorted.
// The user's own job logs are opened append-only with O_NOFOLLOW, their
// folders made 0700 as needed, without waiting (a FIFO with no reader never
// parks the launching thread) and only when a regular file or /dev/null
// ("cannot open log <path>: not a regular file" otherwise); a root job's logs
// go through SecureLog with {rootLogOwnerUid, 0} as allowed owners. Every descriptor opened here is
// close-on-exec, and the parent closes its copies before returning.
//
// What is checked before the spawn (the program can be run, the shim too,
// the logs and their folders can be opened) refuses with LaunchError
// refused and the owner's reason. Each call on a path the job names goes
// through the calling thread's VolumeCalls scope when it has one (the
// daemon's launch thread): a path that does not answer refuses at once.
//
// Log lines go to the category "launcher" and begin with the label.
//
// Immutable; launch() and signal() may run on several threads at once.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/launch/ExitKind.hpp"
#include "core/launch/LaunchRequest.hpp"

namespace marnow {

// How the daemon and the privileged helper start and signal job processes.
class ProcessLauncher {
  public:
    virtual ~ProcessLauncher() = default;
    // Throws LaunchError, or InvalidLabelError for a refused label.
    virtual LaunchedProcess launch(const LaunchRequest& request) = 0;
    // True when the signal went to the group, false when the group is gone.
    // Throws LaunchError.
    virtual bool signal(std::int32_t pgid, SupervisorSignal signal) = 0;
};

class SpawnLauncher final : public ProcessLauncher {
  public:
    explicit SpawnLauncher(std::string shimPath) : shimPath_(std::move(shimPath)) {}

    const std::string& shimPath() const noexcept { return shimPath_; }

    LaunchedProcess launch(const LaunchRequest& request) override;
    // Groups below 2 and the caller's own group are never signalled
    // (invalidProcessGroup); ESRCH gives false; another failure throws
    // signalFailed.
    bool signal(std::int32_t pgid, SupervisorSignal signal) override;

    // "<label>: spawn of <argv[0] or ?> failed: <strerror> (errno <n>)".
    static std::string failureMessage(const std::string& label, const std::vector<std::string>& argv,
                                      int error);

  private:
    std::string shimPath_;
};

}  // namespace marnow
