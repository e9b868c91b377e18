// UnavailableLedgerSigner: the signer of a process without a usable ledger
// key. It never signs and verifies nothing, so a ledger read through it has
// a failed seal and unverified entries, and no ledger can be written.
// Stateless; share it freely between threads.
#pragma once

#include "core/ledger/LedgerSigner.hpp"

namespace marnow {

class UnavailableLedgerSigner final : public LedgerSigner {
  public:
    std::optional<std::string> sign(std::string_view) const override { return std::nullopt; }
    bool verify(std::string_view, std::string_view) const override { return false; }
};

}  // namespace marnow
