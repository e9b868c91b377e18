// Opening TCP connections with a bound on the time each address may take;
// shared by the TCP probe and the network check.
//
// Sockets are created close-on-exec and non-blocking in one step and stay
// non-blocking. Stateless and thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace marnow::net {

using Deadline = std::chrono::steady_clock::time_point;

// Seconds as a steady-clock duration (negative and non-finite give zero).
std::chrono::steady_clock::duration seconds(double value) noexcept;

// Milliseconds left until the deadline for poll(): rounded up, at least 1,
// at most INT_MAX.
int pollMillis(Deadline deadline) noexcept;

// "[::1]" → "::1"; other hosts unchanged.
std::string unbracketed(const std::string& host);

// Resolves `host` (blocking) and connects to the first address that accepts,
// in the order returned. Each address gets `perAddress` from the moment its
// connect begins, never past `overall`. Returns a connected non-blocking
// socket, or -1.
int connectTCP(const std::string& host, std::uint16_t port, std::chrono::steady_clock::duration perAddress,
               Deadline overall);

}  // namespace marnow::net
