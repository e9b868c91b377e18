#include "MarnowPlatform/ledger/UnapprovedFile.hpp"

namespace marnow {
namespace {

// What happens to the job meanwhile, as the reason's middle says it.
std::string_view consequence(UnapprovedFile::ApprovedVersion version) {
    switch (version) {
        case UnapprovedFile::ApprovedVersion::runs:
            return ", so this version is not run; the approved version still runs";
        case UnapprovedFile::ApprovedVersion::off:
            return ", so this version is not run; the approved version stays, switched off";
        case UnapprovedFile::ApprovedVersion::none:
            break;
    }
    return ", so it is not run";
}

}  // namespace

std::string UnapprovedFile::reasonForLedger(std::string_view ledgerState) {
    return reasonFor(false, ledgerState, ApprovedVersion::none);
}

std::string UnapprovedFile::reasonFor(bool unsignedEntry, std::string_view ledgerState,
                                      ApprovedVersion version) {
    if (unsignedEntry) {
        return "not approved: its ledger entry is unsigned or its signature does not verify (a ledger from "
               "before signing, or an edit made outside the runner)" +
               std::string(consequence(version)) +
               ". A ledger from before signing is signed once by the owner with 'marnowctl ledger resign'; "
               "otherwise review the file, then 'marnowctl approve <label>'";
    }
    // Says nothing of who wrote the file: a new job file and every changed
    // one wait here, whoever wrote them, until the owner approves them.
    std::string text =
        "not approved: its hash is not in the ledger (a new or changed job file runs only once its owner "
        "approves it)" +
        std::string(consequence(version));
    if (ledgerState.starts_with("corrupt")) {
        text +=
            "; the hash ledger itself cannot be trusted: review the job files with 'marnowctl approve "
            "--list', then "
            "rebuild it with 'marnowctl ledger rebuild'";
    } else if (ledgerState == "missing") {
        // Only an approval writes the ledger (creating its key does not).
        text +=
            "; no job file has been approved yet (the first approval creates the ledger). Review the file, "
            "then 'marnowctl approve <label>'";
    } else {
        text += ". Review the file, then 'marnowctl approve <label>'";
    }
    return text;
}

}  // namespace marnow
