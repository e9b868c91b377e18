#include "MarnowPlatform/util/SecureBytes.hpp"

#include <string.h>
#include <sys/random.h>

#include <cerrno>

namespace marnow {

bool fillRandom(void* data, std::size_t size) noexcept {
    auto* bytes = static_cast<unsigned char*>(data);
    std::size_t filled = 0;
    while (filled < size) {
        const ssize_t n = ::getrandom(bytes + filled, size - filled, 0);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            secureErase(data, size);
            return false;
        }
        filled += static_cast<std::size_t>(n);
    }
    return true;
}

void secureErase(void* data, std::size_t size) noexcept {
    if (size != 0) {
        ::explicit_bzero(data, size);
    }
}

}  // namespace marnow
