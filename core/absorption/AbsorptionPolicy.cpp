#include "core/absorption/AbsorptionPolicy.hpp"

namespace marnow {

bool labelHasForeignCharacter(std::string_view label) noexcept {
    for (const char c : label) {
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                             c == '-' || c == '_';
        if (!allowed) {
            return true;
        }
    }
    return false;
}

}  // namespace marnow
