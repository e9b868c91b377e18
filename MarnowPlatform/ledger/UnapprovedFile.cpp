#include "MarnowPlatform/ledger/UnapprovedFile.hpp"

namespace marnow {

std::string UnapprovedFile::reasonForLedger(std::string_view ledgerState) {
    // Says nothing of who wrote the file: a new job file and every changed
    // one wait here, whoever wrote them, until the owner approves them.
    static constexpr std::string_view kNotInLedger =
        "not approved: its hash is not in the ledger (a new or changed job file runs only once its owner "
        "approves it), so it is not run";
    std::string text(kNotInLedger);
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
