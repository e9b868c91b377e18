#include "core/keychain/LedgerKeyPinState.hpp"

namespace marnow {

std::string_view rawValue(LedgerKeyPinState state) noexcept {
    switch (state) {
        case LedgerKeyPinState::absent:
            return "absent";
        case LedgerKeyPinState::match:
            return "match";
        case LedgerKeyPinState::mismatch:
            return "mismatch";
        case LedgerKeyPinState::untrusted:
            return "untrusted";
        case LedgerKeyPinState::notChecked:
            return "notChecked";
    }
    return "notChecked";
}

std::optional<LedgerKeyPinState> ledgerKeyPinState(std::string_view raw) noexcept {
    for (const auto state : {LedgerKeyPinState::absent, LedgerKeyPinState::match, LedgerKeyPinState::mismatch,
                             LedgerKeyPinState::untrusted, LedgerKeyPinState::notChecked}) {
        if (rawValue(state) == raw) {
            return state;
        }
    }
    return std::nullopt;
}

}  // namespace marnow
