#include "cli/CtlCommand.hpp"

namespace marnow {

std::string_view ownedLabelStateName(OwnedLabelState state) noexcept {
    return rawValue(state);
}

std::optional<OwnedLabelState> ownedLabelStateFromName(std::string_view name) noexcept {
    return ownedLabelStateFromRaw(name);
}

}  // namespace marnow
