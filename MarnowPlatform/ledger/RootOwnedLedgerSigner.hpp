// RootOwnedLedgerSigner: signs and verifies the privileged helper's ledger of
// approved root jobs (kept in its root-owned data folder) with HMAC-SHA256.
//
// No key is built into any program. The key is 32 random bytes in a file of
// the helper's data folder, created by the helper as root on its first start
// (createKeyFile). The signer reads it on first use and keeps it; until the
// file can be read and passes every check it signs nothing and verifies
// nothing, exactly as UnavailableLedgerSigner, and tries again at the next
// use. The file is judged as the ledger key pin is (RootOwnedPath, from "/"
// down): the file and every folder above it owned by root, not writable by
// group or other, reached without following a symbolic link. It is then
// opened without following a link, inspected again on the open descriptor,
// and must be a regular file with mode exactly 0600 of exactly 32 bytes.
// Construction takes nothing (the default path) or a path, and never fails.
// The key is never logged or shown; keyProblem() says why it is not usable.
//
// Thread safety: any number of threads may share one signer; loading is
// guarded by a mutex, signing and verifying run outside it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "MarnowPlatform/ledger/HMACLedgerSigner.hpp"
#include "MarnowPlatform/util/ThreadAnnotations.hpp"
#include "core/ledger/LedgerSigner.hpp"

namespace marnow {

class RootOwnedLedgerSigner final : public LedgerSigner {
  public:
    // The helper's data folder followed by "/ledger-key".
    static constexpr std::string_view kDefaultKeyPath =
        "/Library/Application Support/com.tandry.quillon/ledger-key";

    RootOwnedLedgerSigner() : RootOwnedLedgerSigner(std::string(kDefaultKeyPath)) {}
    explicit RootOwnedLedgerSigner(std::string keyPath) : keyPath_(std::move(keyPath)) {}
    // A signer over a key the caller already holds (no file is read).
    static std::shared_ptr<RootOwnedLedgerSigner> withKey(std::string_view key);

    const std::string& keyPath() const noexcept { return keyPath_; }

    std::optional<std::string> sign(std::string_view message) const override;
    bool verify(std::string_view signature, std::string_view message) const override;

    // Nothing when the key is loaded (or loads now); otherwise why it cannot
    // be used, as a sentence for logs: "<first missing element> is missing",
    // "<path> has mode 0644, not 0600", the root-owned path judgement's own
    // texts ("<folder> is writable by group or other") ...
    std::optional<std::string> keyProblem() const;

    // The outcome of reading a key file: the key, or why not.
    struct KeyFileResult {
        std::optional<std::string> key;
        std::string problem;
    };
    static KeyFileResult readKeyFile(const std::string& path);

    // Makes a new random key file at `path` (mode 0600, synced) unless one is
    // there already; never replaces an existing file, also when two processes
    // race. Returns true when it created the file. The folder must exist.
    // Throws LedgerError::io when the file cannot be made.
    static bool createKeyFile(const std::string& path);

  private:
    std::shared_ptr<const HMACLedgerSigner> loaded(std::string* problem) const EXCLUDES(mutex_);

    std::string keyPath_;
    mutable Mutex mutex_;
    mutable std::shared_ptr<const HMACLedgerSigner> signer_ GUARDED_BY(mutex_);
};

}  // namespace marnow
