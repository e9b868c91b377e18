#include "MarnowPlatform/daemon/JobFileRewrite.hpp"

#include "MarnowPlatform/store/JobStore.hpp"

namespace marnow {
namespace {

// The store of the daemon's switches: one attempt at ledger.lock, and no
// trash retention (it restores nothing).
JobStore switchingStore(const SupportLayout& layout, std::shared_ptr<const LedgerSigner> signer,
                        FileEnv& env) {
    return JobStore(layout.root(), 0, {}, {}, JobStoreSeams{&env, std::move(signer)}).withLedgerWait(0);
}

// What a refusal of the store means to the daemon.
[[noreturn]] void refused(const JobStoreError& error) {
    if (error.isLedgerBusy()) {
        throw DaemonLedgerError::busy();
    }
    if (error.kind() == JobStoreError::Kind::io) {
        throw DaemonLedgerError::unusable(error.text());
    }
    throw DaemonLedgerError::foreign();
}

}  // namespace

std::string rewriteApprovedJobFile(const JobDefinition& def, const SupportLayout& layout,
                                   std::shared_ptr<const LedgerSigner> signer, StateFileSystem& /*files*/,
                                   FileEnv& env) {
    try {
        return switchingStore(layout, std::move(signer), env).rewriteEnabled(def);
    } catch (const JobStoreError& error) {
        refused(error);
    }
}

SetAsideFile setAsideJobFile(const JobDefinition& approved, std::string_view approvedSha256,
                             const SupportLayout& layout, std::shared_ptr<const LedgerSigner> signer,
                             std::chrono::system_clock::time_point now, FileEnv& env) {
    try {
        JobStore::SetAside done =
            switchingStore(layout, std::move(signer), env).setAside(approved, approvedSha256, now);
        return SetAsideFile{std::move(done.bytes), std::move(done.trashPath)};
    } catch (const JobStoreError& error) {
        refused(error);
    }
}

std::optional<std::string> switchOffWaitingFile(const std::string& label, const SupportLayout& layout,
                                                std::shared_ptr<const LedgerSigner> signer, FileEnv& env) {
    const JobStore store = switchingStore(layout, std::move(signer), env);
    try {
        JobStore::ReadResult read = store.readWithIdentity(label);
        if (!read.job.enabled) {
            return std::nullopt;
        }
        read.job.enabled = false;
        store.replace(read.job, read.identity);
        return store.bytesFor(read.job);
    } catch (const JobStoreError& error) {
        if (error.kind() == JobStoreError::Kind::invalid) {
            throw;
        }
        refused(error);
    }
}

}  // namespace marnow
