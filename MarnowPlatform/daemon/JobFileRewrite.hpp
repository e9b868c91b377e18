// The one write the daemon makes to a job file: turning `enabled` on or off
// in an approved file, ledger first.
//
// rewriteApprovedJobFile() records the new bytes' hash in the ledger under
// ledger.lock, then replaces the file atomically and returns the bytes
// written. Only the approved file on disk is ever rewritten, and only to
// change `enabled`: a missing or unreadable file, one that is not the
// approved bytes, or a definition that differs in more than `enabled` is
// refused as foreign, with nothing written. With ledger.lock held by another
// writer: busy. An unusable ledger: unusable. A failed file write sets the
// ledger entry back and throws the write's own error.
//
// Synchronous; on the daemon's executor.
#pragma once

#include <exception>
#include <memory>
#include <string>

#include "MarnowPlatform/ledger/LedgerFile.hpp"
#include "MarnowPlatform/state/LocalStateFileSystem.hpp"
#include "core/SupportLayout.hpp"
#include "core/job/JobDefinition.hpp"

namespace marnow {

// Why the daemon refused to rewrite a job file.
class DaemonLedgerError : public std::exception {
  public:
    enum class Kind { unusable, busy, foreign };
    static DaemonLedgerError unusable(std::string text) {
        return DaemonLedgerError(Kind::unusable, std::move(text));
    }
    static DaemonLedgerError busy() { return DaemonLedgerError(Kind::busy, "busy"); }
    static DaemonLedgerError foreign() { return DaemonLedgerError(Kind::foreign, "foreign"); }
    Kind kind() const noexcept { return kind_; }
    const char* what() const noexcept override { return text_.c_str(); }

  private:
    DaemonLedgerError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
    Kind kind_;
    std::string text_;
};

std::string rewriteApprovedJobFile(const JobDefinition& def, const SupportLayout& layout,
                                   std::shared_ptr<const LedgerSigner> signer, StateFileSystem& files);

}  // namespace marnow
