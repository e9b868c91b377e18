// The ledger key held against its root-owned pin, as the signer, the
// daemon's health report and the control tool show it.
//
// LedgerKeyPinState raw texts (what the health report and the control tool
// print): "absent" (no pin file: any key is accepted), "match", "mismatch"
// (the pin holds another key's SHA-256), "untrusted" (the pin file or a
// folder above it is not safely owned, or its content is not a fingerprint),
// "notChecked" (no key was loaded, so no check ran).
//
// LedgerKeyFingerprint: the key's SHA-256 (64 lower-case hex digits) and the
// pin state found for it. Neither carries the key itself.
//
// Plain values; thread-safe.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "core/text/RawValue.hpp"

namespace marnow {

enum class LedgerKeyPinState { absent, match, mismatch, untrusted, notChecked };

template <>
struct RawValues<LedgerKeyPinState> {
    static constexpr std::string_view typeName = "LedgerKeyPinState";
    static constexpr std::array<std::pair<LedgerKeyPinState, std::string_view>, 5> cases = {{
        {LedgerKeyPinState::absent, "absent"},
        {LedgerKeyPinState::match, "match"},
        {LedgerKeyPinState::mismatch, "mismatch"},
        {LedgerKeyPinState::untrusted, "untrusted"},
        {LedgerKeyPinState::notChecked, "notChecked"},
    }};
};

struct LedgerKeyFingerprint {
    std::string sha256;
    LedgerKeyPinState pin = LedgerKeyPinState::notChecked;

    LedgerKeyFingerprint(std::string sha256In, LedgerKeyPinState pinIn)
        : sha256(std::move(sha256In)), pin(pinIn) {}

    friend bool operator==(const LedgerKeyFingerprint&, const LedgerKeyFingerprint&) = default;
};

}  // namespace marnow
