// Who is at the other end of a local socket: the user and group ids the
// kernel recorded for the peer when it connected (SO_PEERCRED), which the
// peer cannot forge. Stands in for getpeereid on Linux.
//
// Thread-safe.
#pragma once

#include <cstdint>
#include <optional>

namespace marnow {

struct PeerCredential {
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;

    friend bool operator==(const PeerCredential&, const PeerCredential&) = default;
};

// The credentials of the peer of the Unix-domain socket `fd`; nothing when
// they cannot be read (not a socket, not connected, or the call failed).
std::optional<PeerCredential> readPeerCredential(int fd) noexcept;

}  // namespace marnow
