// ExternalPlistHost: what the property-list room (ExternalPlists) needs of
// the daemon: the job set, the migration states, the notice list, launchd's
// loaded labels (asked on the probe pool), the new-job-file writer of
// absorption, a reload of the jobs folder, the executor, the clock, and the
// property-list pool with its time-out.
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
