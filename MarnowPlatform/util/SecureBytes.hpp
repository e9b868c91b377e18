// SecureBytes: random bytes for keys and tokens, and erasing secrets.
//
// fillRandom() reads getrandom(2), the kernel's random source, which waits
// only until the pool is first initialised; it returns false (and leaves the
// buffer zeroed) when the kernel refuses. secureErase() zeroes memory in a
// way the compiler may not drop as a dead store. Both are thread-safe and
// need no library beyond the C library, so a program that only needs these
// does not map a crypto library for them.
#pragma once

#include <cstddef>

namespace marnow {

[[nodiscard]] bool fillRandom(void* data, std::size_t size) noexcept;

void secureErase(void* data, std::size_t size) noexcept;

}  // namespace marnow
