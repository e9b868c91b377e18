// Comparison of texts whose content should not leak through timing: hashes,
// nonces and signatures read from outside. The time taken depends on the
// lengths only, never on where the texts first differ. Pure and thread-safe.
#pragma once

#include <cstddef>
#include <string_view>

namespace marnow {

inline bool constantTimeEqual(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) {
        return false;
    }
    volatile unsigned char difference = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        difference = static_cast<unsigned char>(
            difference | (static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i])));
    }
    return difference == 0;
}

}  // namespace marnow
