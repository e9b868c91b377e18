/*
 * Makes the hash text and checks its form, leaving digest and character rules to the crypto
 * helpers.
 */
#include "core/ledger/LedgerHash.hpp"

#include "core/crypto/Hex.hpp"
#include "core/crypto/SHA256.hpp"

namespace marnow {

std::string LedgerHash::sha256Hex(std::string_view data) {
    return SHA256::hex(data);
}

bool LedgerHash::isSha256Hex(std::string_view text) noexcept {
    return text.size() == 64 && hex::isLowerHex(text);
}

}  // namespace marnow
