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
#include <utility>

#include "core/text/RawValue.hpp"

namespace marnow {

enum class OwnedLabelState { imported, shadow, cutover, retired };

template <>
struct RawValues<OwnedLabelState> {
    static constexpr std::string_view typeName = "OwnedLabelState";
    static constexpr std::array<std::pair<OwnedLabelState, std::string_view>, 4> cases = {{
        {OwnedLabelState::imported, "imported"},
        {OwnedLabelState::shadow, "shadow"},
        {OwnedLabelState::cutover, "cutover"},
        {OwnedLabelState::retired, "retired"},
    }};
};

// Every state, in order.
inline constexpr std::array<OwnedLabelState, 4> allOwnedLabelStates = allCases<OwnedLabelState>();

// The state whose raw value is `text`; nothing for any other text.
constexpr std::optional<OwnedLabelState> ownedLabelStateFromRaw(std::string_view text) noexcept {
    return fromRawValue<OwnedLabelState>(text);
}

}  // namespace marnow
