#include "cli/CtlCommand.hpp"

#include <array>
#include <utility>

namespace marnow {
namespace {
constexpr std::array<std::pair<OwnedLabelState, std::string_view>, 4> kStateNames{{
    {OwnedLabelState::imported, "imported"},
    {OwnedLabelState::shadow, "shadow"},
    {OwnedLabelState::cutover, "cutover"},
    {OwnedLabelState::retired, "retired"},
}};
}  // namespace

std::string_view ownedLabelStateName(OwnedLabelState state) noexcept {
    for (const auto& [value, name] : kStateNames) {
        if (value == state) {
            return name;
        }
    }
    return "imported";
}

std::optional<OwnedLabelState> ownedLabelStateFromName(std::string_view name) noexcept {
    for (const auto& [value, text] : kStateNames) {
        if (text == name) {
            return value;
        }
    }
    return std::nullopt;
}

}  // namespace marnow
