// readKeychain(): one Keychain resolution of a job's environment
// (deps.resolveKeychain) on the Keychain pool, raced against its time-out, as
// an awaitable for the launch pipeline.
//
// Exactly one of three deliveries counts: the read's result, the time-out of
// keychainTimeout counted from when the read began on its pool thread, and
// the time-out of max(6 x keychainTimeout, 30 s) for a read that could not
// begin at all (the pool is full of reads that never return). A read that
// timed out goes on alone; when it returns, `finished` runs on the executor
// (while the daemon lives). The read counts as the daemon's pending work
// until then. The awaiting coroutine's cancellation ends the wait at once
// with operation_aborted.
//
// The pool thread reaches the executor only through the pools' gate
// (WorkPools.hpp): a read that returns after the daemon and its pools are
// gone posts nothing, and the coroutine still waiting for it is handed to the
// io_context unresumed, like every other wait on the pools.
//
// On the daemon's executor.
#pragma once

#include <asio/awaitable.hpp>

#include <functional>

#include "MarnowPlatform/daemon/DaemonDependencies.hpp"

namespace marnow {

class Daemon;

// How a Keychain read ended: its lookup, or its time-out.
struct KeychainRead {
    bool timedOut = false;
    KeychainLookup lookup;
};

asio::awaitable<KeychainRead> readKeychain(Daemon& daemon, JobEnvironment env,
                                           std::function<void()> finished);

}  // namespace marnow
