// The writes the daemon makes to job files: the owner's switch (`enabled`)
// of an approved job, and what it takes to keep that switch when the file on
// disk is not the approved one. Each goes through the job store
// (MarnowPlatform/store/JobStore.hpp), with one attempt at ledger.lock: the
// file is checked and moved into place, and the ledger recorded, while the
// lock is held, as every writer of job files does.
//
// rewriteApprovedJobFile() turns `enabled` in the approved file on disk and
// records the new bytes; returns them. Only the approved file is rewritten,
// and only to change `enabled`: a missing or unreadable file, one that is
// not the approved bytes, or a definition that differs in more than
// `enabled` is refused as foreign, with nothing written.
//
// setAsideJobFile() switches the approved version back in while another file
// stands at the label's path (a change that waits for approval, or a file
// that is not a valid job): that file goes to the runner's trash, `approved`
// (the definition the daemon runs, as the owner wants it) is written in its
// place and recorded. Foreign when the ledger no longer approves
// `approvedSha256` or the label's file is the approved one or missing.
//
// switchOffWaitingFile() turns `enabled` off in a job file that was never
// approved; the file stays unapproved (it runs only once the owner approves
// it, and then stays off). Nothing when it is off already. Foreign when the
// file changed meanwhile.
//
// Errors: DaemonLedgerError busy (ledger.lock held by another writer),
// foreign (as above), unusable (the ledger cannot be used, or the file
// cannot be written: the text says which and that nothing was written);
// JobStoreError invalid passes through from switchOffWaitingFile for a file
// that is not a valid job.
//
// Synchronous; on the daemon's executor.
#pragma once

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "MarnowPlatform/fs/FileEnv.hpp"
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

// `files` is not used: the store reads and writes through `env`.
std::string rewriteApprovedJobFile(const JobDefinition& def, const SupportLayout& layout,
                                   std::shared_ptr<const LedgerSigner> signer, StateFileSystem& files,
                                   FileEnv& env = FileEnv::system());

struct SetAsideFile {
    std::string bytes;      // the approved job's bytes, now the label's file
    std::string trashPath;  // where the file that stood there went
};
SetAsideFile setAsideJobFile(const JobDefinition& approved, std::string_view approvedSha256,
                             const SupportLayout& layout, std::shared_ptr<const LedgerSigner> signer,
                             std::chrono::system_clock::time_point now, FileEnv& env = FileEnv::system());

// The bytes written, or nothing when the file was off already.
std::optional<std::string> switchOffWaitingFile(const std::string& label, const SupportLayout& layout,
                                                std::shared_ptr<const LedgerSigner> signer,
                                                FileEnv& env = FileEnv::system());

}  // namespace marnow
