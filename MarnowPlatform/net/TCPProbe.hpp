// TCPProbe: can a TCP connection to a host and port be opened now? The
// daemon's readiness gate for jobs that need a host asks it before a start.
//
// reachable() resolves the host (a name, an IPv4 literal or an IPv6 literal,
// brackets allowed) and tries each address in the order returned with a
// non-blocking connect, each address getting the full time-out; the first
// that connects answers true. Nothing is ever sent and no socket stays open.
// The work runs on a worker thread: the caller waits at most the time-out plus
// a quarter second, however slow name resolution is, and a late answer is
// dropped. Every failure (unknown host, refusal, unreachable network,
// time-out) is false; nothing is logged or thrown.
//
// Stateless; every function may be called from any thread at the same time.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "core/job/TCPEndpoint.hpp"

namespace marnow {

struct TCPProbe {
    TCPProbe() = delete;

    // Seconds the readiness gate gives one probe.
    static constexpr double defaultTimeout = 3.0;
    // How long past its time-out a bounded body may take before the caller
    // stops waiting for it.
    static constexpr double boundGrace = 0.25;

    static bool reachable(const std::string& host, std::uint16_t port, double timeout = defaultTimeout);
    static bool reachable(const TCPEndpoint& endpoint, double timeout = defaultTimeout) {
        return reachable(endpoint.host, endpoint.port, timeout);
    }

    // Runs `body(timeout)` on a worker thread and gives its answer, or false
    // when it has not answered within timeout + boundGrace seconds. The body
    // goes on in the background when late; it must own what it uses.
    static bool boundedReachable(double timeout, std::function<bool(double)> body);

    // The connect attempt itself, blocking the caller: name resolution is
    // not bounded here, each address's connect is.
    static bool attempt(const std::string& host, std::uint16_t port, double timeout);
};

}  // namespace marnow
