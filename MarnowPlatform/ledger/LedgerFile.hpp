// LedgerFile: the only way any program reads or changes a ledger.json.
//
// One value per support directory: `path` is <supportDir>/ledger.json and
// `lockPath` <supportDir>/ledger.lock. It holds no open file and no lock
// between calls; every call reads the file afresh.
//
// read() checks the file's type and size (a symbolic link, a folder or more
// than 16 MiB is corrupt), decodes it with the signer as verifier, and holds
// it against the highest generation this process had read or written at the
// same path when the read began: a sealed copy with a lower generation is
// "rolled back", and an unsealed copy after a sealed one was seen is
// refused. (A write by another thread that lands while the file is read
// makes the copy read old, not rolled back.) A ledger whose seal
// failed is handed back as it is; it can be read but never changed, except
// by replace().
//
// update() is read-modify-write under an exclusive flock on ledger.lock,
// waiting at most `wait` seconds (10 by default); tryUpdate() makes one
// attempt and answers false when the lock is busy. Every write stores a new
// generation (one more than the larger of the file's and the highest this
// process has seen; at most 2147483646), seals the ledger with the signer
// and replaces the file atomically. replace() writes a whole new ledger and
// first moves a damaged file aside as ledger.json.corrupt-<unix seconds>.
//
// The signer is the one given at construction, or else the process-wide
// LedgerSigners::current(), looked up anew for each call.
//
// Errors: LedgerError::corrupt (the file cannot be trusted as it stands, or
// a change to a ledger with a failed seal), LedgerError::io (a lock file or
// write failure, an exhausted generation counter, a signer that cannot sign)
// and LedgerError::lockTimeout. A failure never leaves a half-written file.
//
// Thread safety: a LedgerFile may be used from any number of threads and
// processes at once. The process's generation table is guarded by a mutex
// held only for single look-ups and stores. The change given to update()
// runs with ledger.lock held and must not call update, tryUpdate or replace
// on the same ledger (the lock is not re-entrant: it would time out).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "MarnowPlatform/fs/FileEnv.hpp"
#include "core/ledger/HashLedger.hpp"
#include "core/ledger/LedgerError.hpp"
#include "core/ledger/LedgerSigner.hpp"

namespace marnow {

class LedgerFile {
  public:
    // A change to the ledger, run under the lock. It should not throw; if it
    // does, nothing is written and the exception passes through.
    using Change = std::function<void(HashLedger&)>;

    static constexpr double kDefaultWaitSeconds = 10.0;
    static constexpr std::int64_t kMaxSize = 16 * 1024 * 1024;
    static constexpr std::int64_t kMaxGeneration = 2147483646;       // 0x7ffffffe
    static constexpr std::int64_t kMaxFirstGeneration = 2147483645;  // 0x7ffffffd

    explicit LedgerFile(const std::string& supportDir, std::shared_ptr<const LedgerSigner> signer = nullptr,
                        FileEnv& env = FileEnv::system());

    const std::string& path() const noexcept { return path_; }
    const std::string& lockPath() const noexcept { return lockPath_; }
    // The signer given at construction, or LedgerSigners::current().
    std::shared_ptr<const LedgerSigner> signer() const;

    // ok, corrupt(message) or missing; takes no lock, never throws.
    HashLedger::LoadResult read() const noexcept;

    // Applies `change` under the lock and writes when it altered the ledger,
    // when no file existed, or to seal a ledger from before signing. Returns
    // the ledger as the change left it.
    HashLedger update(const Change& change) const { return update(kDefaultWaitSeconds, change); }
    HashLedger update(double waitSeconds, const Change& change) const;
    // update() with a single attempt at the lock: false when it was busy (the
    // change did not run); other failures are thrown.
    bool tryUpdate(const Change& change) const;

    // Writes `ledger`'s content as the new file, generation taken from `now`.
    // A file that reads as corrupt is first renamed to
    // "<path>.corrupt-<seconds of now>".
    void replace(const HashLedger& ledger, std::chrono::system_clock::time_point now,
                 double waitSeconds = kDefaultWaitSeconds) const;

    // The crash-safe write every ledger write uses (MarnowPlatform/fs).
    static void atomicWrite(std::string_view data, const std::string& path);

    // The first generation of a ledger made at `now`: its Unix seconds
    // (truncated toward zero) limited to 0...2147483645.
    static std::int64_t firstGeneration(std::chrono::system_clock::time_point now) noexcept;

    // The highest generation this process has read (sealed) or written at
    // `path`; 0 when none.
    static std::int64_t highestGeneration(const std::string& path);

  private:
    HashLedger::LoadResult readWith(const LedgerSigner& signer) const noexcept;
    void writeLocked(const HashLedger& ledger, const LedgerSigner& signer) const;

    std::string path_;
    std::string lockPath_;
    std::shared_ptr<const LedgerSigner> signer_;
    FileEnv* env_;
};

}  // namespace marnow
