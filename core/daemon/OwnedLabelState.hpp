// OwnedLabelState: how far the migration of a label from launchd to the
// runner has come: imported, shadow, cutover, retired, in this order. The
// daemon's launchd check runs only for imported and shadow. Its raw values
// are the case names; any other text names no state.
//
// Plain value; thread-safe.
#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace marnow {

enum class OwnedLabelState { imported, shadow, cutover, retired };

// Every state, in order.
inline constexpr std::array<OwnedLabelState, 4> allOwnedLabelStates = {
    OwnedLabelState::imported, OwnedLabelState::shadow, OwnedLabelState::cutover, OwnedLabelState::retired};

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

// The state whose raw value is `text`; nothing for any other text.
constexpr std::optional<OwnedLabelState> ownedLabelStateFromRaw(std::string_view text) noexcept {
    for (const OwnedLabelState state : allOwnedLabelStates) {
        if (rawValue(state) == text) {
            return state;
        }
    }
    return std::nullopt;
}

}  // namespace marnow
