#include "core/state/StateStoreResults.hpp"

namespace marnow {

bool isValidStateLabel(std::string_view label) noexcept {
    if (label.empty() || label.size() > 200 || label.front() == '.' ||
        label.find("..") != std::string_view::npos) {
        return false;
    }
    for (const char c : label) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                        c == '.' || c == '_' || c == '-';
        if (!ok) {
            return false;
        }
    }
    return true;
}

void validateStateLabel(std::string_view label) {
    if (!isValidStateLabel(label)) {
        throw StateStoreError::invalidLabel(std::string(label));
    }
}

}  // namespace marnow
