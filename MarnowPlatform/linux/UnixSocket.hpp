// Small pieces of Unix-domain stream sockets shared by the socket servers and
// their clients: the socket address of a path, waiting for readiness, and
// sending without SIGPIPE (a peer that went away must give EPIPE, never kill
// the process).
//
// Every descriptor made here is close-on-exec from its creation. Thread-safe.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <cstddef>
#include <string_view>

namespace marnow::unixsocket {

// The longest path the servers accept: the room of sun_path on the systems
// the product targets (104 bytes) less the terminator. Linux has 108.
inline constexpr std::size_t kMaxPathBytes = 103;

// Fills `address` for `path`; false when the path does not fit sun_path.
bool makeAddress(std::string_view path, sockaddr_un& address, socklen_t& length) noexcept;

// A new AF_UNIX stream socket, close-on-exec, optionally non-blocking; -1 with
// errno set on failure.
int makeStreamSocket(bool nonBlocking) noexcept;

// poll() on one descriptor for `events` (POLLIN, POLLOUT) for at most
// `timeoutMs` milliseconds. Returns poll's result: 1 ready, 0 expired, -1 with
// errno set. `revents` receives what happened.
int waitFor(int fd, short events, int timeoutMs, short* revents = nullptr) noexcept;

// send() with MSG_NOSIGNAL: returns the bytes sent or -1 with errno set.
long sendNoSignal(int fd, const void* data, std::size_t size) noexcept;

}  // namespace marnow::unixsocket
