// ChildReaper: the job processes this daemon started itself (its children)
// and the one SIGCHLD source that reports their ends.
//
// Every child the launch pipeline spawned is recorded with its job. reap()
// looks at each of them without blocking and without reaping
// (deps.peekChild, ascending pid order) and sends an exited event with the
// decoded wait status while the ended child is still a zombie, so that the
// group clean-up it causes signals the job's own group; the child is reaped
// (deps.waitChild) once that event has been handled. A child that is no
// longer ours gives an unknown exit. It runs whenever SIGCHLD
// arrives (a signalfd on the executor, ChildSignalSource) and on every tick,
// the safety net for a signal that was missed; reap(pid) waits on a new child
// alone once its spawn is recorded (a child that ended first had its SIGCHLD
// handled before it was ours).
//
// On the daemon's executor only.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "MarnowPlatform/daemon/ChildSignalSource.hpp"

namespace marnow {

class Daemon;

class ChildReaper {
  public:
    explicit ChildReaper(Daemon& daemon) : daemon_(daemon) {}

    // Opens the SIGCHLD source; without one ("sigchld.unavailable") exits are
    // found on the ticks alone.
    void start();
    void stop();

    void own(std::int32_t pid, const std::string& label) { children_[pid] = label; }
    void forget(std::int32_t pid) { children_.erase(pid); }
    void reap();
    // Waits on the one child, as reap() does for each.
    void reap(std::int32_t pid);

    // Ascending pid order.
    const std::map<std::int32_t, std::string>& children() const noexcept { return children_; }

  private:
    Daemon& daemon_;
    std::map<std::int32_t, std::string> children_;
    std::unique_ptr<ChildSignalSource> signals_;
};

}  // namespace marnow
