// UnapprovedFile: a job file whose bytes the ledger does not approve, with
// the reason shown to people. `<label>` stays literally in the reasons; the
// caller does not substitute it. Plain value, thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace marnow {

struct UnapprovedFile {
    std::string sha256;  // lower-case hexadecimal SHA-256 of the file's bytes
    std::string reason;  // a message for people

    friend bool operator==(const UnapprovedFile&, const UnapprovedFile&) = default;

    // For a file whose ledger entry is unsigned or whose entry signature does
    // not verify.
    static const std::string unsignedReason;

    // For a file whose hash is not in the ledger. `ledgerState` describes the
    // ledger as the caller read it: "ok", "missing", or "corrupt: " followed
    // by the load message (HashLedger::LoadResult::stateText()). (The record field `reason` takes
    // the plain name, hence the longer one here.)
    static std::string reasonForLedger(std::string_view ledgerState);
};

}  // namespace marnow
