// The privileged helper's data folder and RootAllowlistStore, the only reader
// and writer of its allowlist (root-allowlist.json) and of its root hash
// ledger (ledger.json under ledger.lock, signed with the root-owned key
// ledger-key in the same folder).
//
// prepare() creates the data folder (0755) or judges the one there: a real
// folder (a symbolic link is refused) of the helper's effective user, not
// writable by group or others; it never repairs one.
//
// Every call reads the files afresh; nothing is kept in memory. The
// allowlist is read only when it is a regular file of the helper's account
// that nobody else may write; the ledger's never-signed entries (a ledger
// from before signing) count as approvals, entries whose signature does not
// verify do not.
//
// approve() writes the ledger first and the allowlist second; revoke() the
// allowlist first and the ledger second. A failure between the two writes
// therefore never leaves a job runnable: the gate then finds an allowlist
// entry without a matching ledger record, or no entry at all. No failure
// before the first write changes a file.
//
// Errors are RootHelperStoreError; describe() gives the case name and the
// message as a quoted string, io("…").
//
// Concurrency: no lock of its own. Callers serialise approvals and
// revocations; reads may run beside them (the allowlist is replaced by
// rename). Writers of the ledger exclude each other across processes with
// flock on ledger.lock, waited for at most 10 seconds.
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "MarnowPlatform/fs/FileEnv.hpp"
#include "MarnowPlatform/ledger/LedgerFile.hpp"
#include "core/helper/RootAllowlist.hpp"
#include "core/helper/RootJobSpec.hpp"
#include "core/ledger/HashLedger.hpp"

namespace marnow {

struct RootHelperPaths {
    std::string dataDir;
    std::string socketPath;

    // "/Library/Application Support/com.tandry.quillon" and
    // "/var/run/com.tandry.quillon.helper.sock".
    static RootHelperPaths production();

    std::string allowlistPath() const { return dataDir + "/root-allowlist.json"; }
    // The root ledger's signing key (32 random bytes, made by the helper).
    std::string ledgerKeyPath() const { return dataDir + "/ledger-key"; }
    // The local authority's rights, one JSON file per right.
    std::string rightsDirectory() const { return dataDir + "/authorization"; }
    // The folder that holds the helper's socket ("/" for a socket at the top).
    std::string socketDirectory() const;
    // The local authority's socket, beside the helper's:
    // <socket folder>/com.tandry.quillon.helper.authority.sock.
    std::string authoritySocketPath() const;
    // The lock held for the helper's whole life: the socket path + ".lock".
    std::string socketLockPath() const { return socketPath + ".lock"; }

    friend bool operator==(const RootHelperPaths&, const RootHelperPaths&) = default;
};

class RootHelperStoreError : public std::exception {
  public:
    enum class Kind { unsafeDirectory, allowlistUnusable, ledgerUnusable, invalid, io };

    RootHelperStoreError(Kind kind, std::string message);

    Kind kind() const noexcept { return kind_; }
    const std::string& message() const noexcept { return message_; }
    // The case name and the quoted message: unsafeDirectory("… is group- or
    // other-writable").
    const std::string& describe() const noexcept { return described_; }
    const char* what() const noexcept override { return described_.c_str(); }

    friend bool operator==(const RootHelperStoreError& a, const RootHelperStoreError& b) noexcept {
        return a.kind_ == b.kind_ && a.message_ == b.message_;
    }

  private:
    Kind kind_;
    std::string message_;
    std::string described_;
};

class RootAllowlistStore {
  public:
    // Reads and creates nothing. `env` carries the file system calls of the
    // store and of its ledger (tests inject failures through it).
    explicit RootAllowlistStore(RootHelperPaths paths, FileEnv& env = FileEnv::system());

    const RootHelperPaths& paths() const noexcept { return paths_; }
    const LedgerFile& ledger() const noexcept { return ledger_; }

    static constexpr double kLedgerWaitSeconds = 10.0;
    static constexpr std::size_t kReadChunk = 65536;

    // Creates or judges the data folder. Throws RootHelperStoreError
    // (unsafeDirectory, io).
    void prepare() const;

    struct LoadedAllowlist {
        std::optional<RootAllowlist> list;
        std::string reason;  // empty when `list` is set
    };
    // A missing file is an empty allowlist. Never throws.
    LoadedAllowlist loadAllowlist() const noexcept;

    struct LoadedLedger {
        std::optional<HashLedger> ledger;
        std::string reason;  // empty when `ledger` is set
    };
    // A missing file is an empty ledger. Never throws.
    LoadedLedger loadLedger() const noexcept;

    // May the label run now, and with which spec.
    RootRunDecision decide(std::string_view label) const;

    // Adds or replaces the root job and approves its canonical bytes. Throws
    // RootHelperStoreError.
    void approve(const RootJobSpec& spec) const;
    // Removes the label's spec and its approval; a label that is not listed
    // still rewrites the allowlist and clears any ledger entry. Throws
    // RootHelperStoreError.
    void revoke(std::string_view label) const;

  private:
    void writeAllowlist(const RootAllowlist& list) const;

    RootHelperPaths paths_;
    FileEnv* env_;
    LedgerFile ledger_;
};

}  // namespace marnow
