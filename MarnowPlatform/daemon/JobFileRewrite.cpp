#include "MarnowPlatform/daemon/JobFileRewrite.hpp"

#include "MarnowPlatform/daemon/DaemonAtomicWrite.hpp"
#include "core/ledger/LedgerHash.hpp"

namespace marnow {

std::string rewriteApprovedJobFile(const JobDefinition& def, const SupportLayout& layout,
                                   std::shared_ptr<const LedgerSigner> signer, StateFileSystem& files) {
    const std::string data = def.encoded();
    const std::string hash = LedgerHash::sha256Hex(data);
    const std::string path = layout.jobFile(def.label);
    std::optional<std::string> previous;
    bool foreign = false;
    const LedgerFile ledgerFile(layout.root(), std::move(signer));
    bool ran = false;
    try {
        ran = ledgerFile.tryUpdate([&](HashLedger& ledger) {
            if (const auto found = ledger.jobs.find(def.label); found != ledger.jobs.end()) {
                previous = found->second;
            }
            std::optional<std::string> current;
            try {
                current = files.readAtMost(path, JobDefinition::maxFileBytes);
            } catch (const std::exception&) {
            }
            if (!current || !previous || LedgerHash::sha256Hex(*current) != *previous) {
                foreign = true;
                return;
            }
            try {
                JobDefinition onDisk = JobDefinition::decode(*current);
                JobDefinition wanted = def;
                onDisk.enabled = false;
                wanted.enabled = false;
                if (!(onDisk == wanted)) {
                    foreign = true;
                    return;
                }
            } catch (const std::exception&) {
                foreign = true;
                return;
            }
            ledger.record(def.label, data);
        });
    } catch (const std::exception& e) {
        throw DaemonLedgerError::unusable(e.what());
    }
    if (!ran) {
        throw DaemonLedgerError::busy();
    }
    if (foreign) {
        throw DaemonLedgerError::foreign();
    }
    try {
        daemonAtomicWrite(data, path);
    } catch (...) {
        try {
            ledgerFile.tryUpdate([&](HashLedger& ledger) {
                const auto found = ledger.jobs.find(def.label);
                if (found != ledger.jobs.end() && found->second == hash) {
                    if (previous) {
                        ledger.recordSha256(def.label, *previous);
                    } else {
                        ledger.remove(def.label);
                    }
                }
            });
        } catch (const std::exception&) {
        }
        throw;
    }
    return data;
}

}  // namespace marnow
