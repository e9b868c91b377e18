/*
 * Builds the text of a ledger error once, at construction, so describe() and what() return it
 * without allocating or throwing.
 */
#include "core/ledger/LedgerError.hpp"

#include "core/json/JSON.hpp"

namespace marnow {

LedgerError::LedgerError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {
    described_ = ledgerErrorKindName(kind_);
    if (kind_ != Kind::lockTimeout) {
        described_ += '(';
        json::appendQuoted(described_, message_);
        described_ += ')';
    }
}

const char* ledgerErrorKindName(LedgerError::Kind kind) noexcept {
    switch (kind) {
        case LedgerError::Kind::corrupt:
            return "corrupt";
        case LedgerError::Kind::io:
            return "io";
        case LedgerError::Kind::lockTimeout:
            return "lockTimeout";
    }
    // Reached only for a value outside the enum, since each enumerator returns above.
    return "io";
}

}  // namespace marnow
