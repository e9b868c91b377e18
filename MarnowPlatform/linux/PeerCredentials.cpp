#include "MarnowPlatform/linux/PeerCredentials.hpp"

#include <sys/socket.h>
#include <sys/types.h>

namespace marnow {

std::optional<PeerCredential> readPeerCredential(int fd) noexcept {
    struct ucred credentials {};
    socklen_t length = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
        length != sizeof credentials) {
        return std::nullopt;
    }
    // A socket that was never connected reports the overflow ids (-1).
    if (credentials.pid == 0 && credentials.uid == static_cast<uid_t>(-1)) {
        return std::nullopt;
    }
    return PeerCredential{static_cast<std::uint32_t>(credentials.uid),
                          static_cast<std::uint32_t>(credentials.gid)};
}

}  // namespace marnow
