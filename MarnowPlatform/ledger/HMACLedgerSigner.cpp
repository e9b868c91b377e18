#include "MarnowPlatform/ledger/HMACLedgerSigner.hpp"

#include "MarnowPlatform/util/SecureBytes.hpp"
#include "core/crypto/HMAC.hpp"

namespace marnow {

HMACLedgerSigner::HMACLedgerSigner(std::string_view key) : key_(key) {}

HMACLedgerSigner::~HMACLedgerSigner() {
    secureErase(key_.data(), key_.size());
}

std::string HMACLedgerSigner::tag(std::string_view key, std::string_view message) {
    const SHA256::Digest digest = hmacSHA256(key, message);
    return std::string(reinterpret_cast<const char*>(digest.data()), digest.size());
}

std::optional<std::string> HMACLedgerSigner::sign(std::string_view message) const {
    return tag(key_, message);
}

bool HMACLedgerSigner::verify(std::string_view signature, std::string_view message) const {
    if (signature.size() != kTagSize) {
        return false;
    }
    return constantTimeEqual(tag(key_, message), signature);
}

}  // namespace marnow
