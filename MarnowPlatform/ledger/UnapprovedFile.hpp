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

    // What the daemon keeps of the job while this file waits: nothing (a new
    // file, or none loaded since the daemon started), or the approved
    // version it loaded before the file changed, on or switched off.
    enum class ApprovedVersion { none, runs, off };

    // For a file whose ledger entry is unsigned or whose entry signature does
    // not verify, with no approved version loaded.
    static constexpr std::string_view unsignedReason =
        "not approved: its ledger entry is unsigned or its signature does not verify (a ledger from before "
        "signing, "
        "or an edit made outside the runner), so it is not run. A ledger from before signing is signed once "
        "by the "
        "owner with 'marnowctl ledger resign'; otherwise review the file, then 'marnowctl approve <label>'";

    // For a file whose hash is not in the ledger: a new or changed job file
    // that waits for its owner's approval. `ledgerState` describes the
    // ledger as the caller read it: "ok", "missing", or "corrupt: " followed
    // by the load message (HashLedger::LoadResult::stateText()). Named apart
    // from the field `reason`, which a C++ record cannot share a name with.
    static std::string reasonForLedger(std::string_view ledgerState);

    // Either reason (the unsigned one when `unsignedEntry`) as it reads while
    // `version` is what the daemon keeps: with an approved version loaded,
    // "so it is not run" becomes "so this version is not run; the approved
    // version still runs" (or "…; the approved version stays, switched
    // off"). With `none` it is unsignedReason or reasonForLedger().
    static std::string reasonFor(bool unsignedEntry, std::string_view ledgerState, ApprovedVersion version);
};

}  // namespace marnow
