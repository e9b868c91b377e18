// LedgerKeyPin: the root-owned file that fixes which ledger key is trusted.
// It holds the SHA-256 of the one key that may sign the ledger, as 64
// lower-case hexadecimal digits and at most one newline (at most 65 bytes).
// This class only reads it; the root-bundle provisioning writes it.
//
// check(key) never fails:
//   - RootOwnedPath.judge of the path (owner `ownerUid`, from `stopAt` down):
//     missing gives absent, violation gives untrusted;
//   - otherwise the file is opened again (O_NOFOLLOW, O_CLOEXEC, O_NONBLOCK),
//     inspected as the last element, must be a regular file of at most 65
//     bytes, and must hold exactly 64 lower-case hex digits after one final
//     newline is dropped; any doubt gives untrusted;
//   - the digits equal to the key's SHA-256 give match, others mismatch.
// Nothing is logged or thrown.
//
// production: the pin of the real user of the process, "/Library/
// Application Support/com.tandry.quillon/pins/ledger-key-<uid>.sha256",
// owner root, checked from "/". One pin per user: every account on the
// machine has its own ledger key, so one machine-wide pin would leave every
// ledger but one unusable. The installer writes a pin only when asked, for
// the user it names.
//
// Plain value; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/keychain/LedgerKeyPinState.hpp"

namespace marnow {

struct LedgerKeyPin {
    std::string path;
    std::uint32_t ownerUid = 0;
    std::string stopAt;

    LedgerKeyPin(std::string pathIn, std::uint32_t ownerUidIn, std::string stopAtIn)
        : path(std::move(pathIn)), ownerUid(ownerUidIn), stopAt(std::move(stopAtIn)) {}

    // The pin of the user with this uid (owner root, from "/").
    static LedgerKeyPin forUser(std::uint32_t uid);
    // forUser(getuid()), made once.
    static const LedgerKeyPin& production();

    LedgerKeyPinState check(std::string_view key) const noexcept;

    // The text a pin file holds for this key: LedgerHash::sha256Hex.
    static std::string fingerprint(std::string_view key);

    friend bool operator==(const LedgerKeyPin&, const LedgerKeyPin&) = default;
};

}  // namespace marnow
