// ExternalPlistHost: what the property-list room (ExternalPlists) needs of
// the daemon: the job set, the migration states, the notice list, launchd's
// loaded labels (asked on the launchd pool, unknown after 15 seconds), the
// new-job-file writer of absorption, a reload of the jobs folder, the
// executor, the clock, the stat of job paths (DaemonDependencies::statPath)
// and the volume calls, in whose hops every list is read (VolumeCalls.hpp).
//
// Deferred work holds the daemon weakly and does nothing once it is gone.
// On the daemon's executor only.
#pragma once

#include <memory>

#include "MarnowPlatform/daemon/ExternalPlists.hpp"

namespace marnow {

class Daemon;

std::unique_ptr<ExternalPlists::Host> makeExternalPlistHost(Daemon& daemon);

}  // namespace marnow
