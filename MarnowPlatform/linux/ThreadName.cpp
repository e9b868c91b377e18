#include "MarnowPlatform/linux/ThreadName.hpp"

#include <pthread.h>

#include <cstring>

namespace marnow {

void nameCurrentThread(std::string_view name) noexcept {
    char buffer[kMaxThreadNameLength + 1] = {};
    const std::size_t length = name.size() < kMaxThreadNameLength ? name.size() : kMaxThreadNameLength;
    std::memcpy(buffer, name.data(), length);
    ::pthread_setname_np(::pthread_self(), buffer);
}

}  // namespace marnow
