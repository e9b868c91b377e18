// OwnedLabelState: how far the migration of a label from launchd to the
// runner has come: imported, shadow, cutover, retired. The daemon's launchd
// check runs only for imported and shadow. Its raw values are the case names.
//
// Plain value; thread-safe.
#pragma once

#include <optional>
#include <string_view>

namespace marnow {

enum class OwnedLabelState { imported, shadow, cutover, retired };

constexpr std::string_view rawValue(OwnedLabelState state) noexcept {
    switch (state) {
        case OwnedLabelState::imported:
            return "imported";
        case OwnedLabelState::shadow:
            return "shadow";
        case OwnedLabelState::cutover:
            return "cutover";
        case OwnedLabelState::retired:
            return "retired";
    }
    return "imported";
}

}  // namespace marnow
