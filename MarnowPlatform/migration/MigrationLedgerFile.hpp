// MigrationLedgerFile: migration-ledger.json in the support directory, with
// its two lock files beside it:
//
//   migration-ledger.lock   serializes writers of the ledger; each
//                           read-modify-write waits for it at most 10 s
//   migration.lock          the operation lock: one migration, rollback or
//                           native-disable repair at a time per support
//                           directory; never waited for
//
// read() is the bounded read every reader of the ledger uses (the daemon's
// too, as readBoundedStateFile): lstat without following a link, a regular
// file of at most 4 MiB, read whole and parsed; no lock is taken, since every
// writer replaces the file with one rename. Its corrupt texts are
// "cannot inspect: <reason>", "not a regular file", "larger than 4 MiB",
// "cannot read" and "not a migration ledger of schema 1".
//
// update() reads, runs the body and writes the ledger back atomically only
// when it changed or the file did not exist (so a no-op update creates a
// missing ledger, empty). A corrupt ledger is never overwritten: update
// throws LedgerError::corrupt with the reader's text. exclusive() runs its
// body under migration.lock after exactly one attempt to take it
// (LedgerError::lockTimeout at once when another process holds it). Lock
// order: migration.lock before migration-ledger.lock, never the reverse.
// The lock files are made on first use (mode 0600, their folder 0700).
//
// The paths are the support directory as given followed by the file names;
// nothing is normalized. The value holds nothing else; any thread may use it
// (each call blocks on the file system and, for update, on the ledger lock).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "MarnowPlatform/fs/FileEnv.hpp"
#include "MarnowPlatform/fs/LockFile.hpp"
#include "core/daemon/OwnedLabelState.hpp"
#include "core/migration/Migration.hpp"

namespace marnow {

class MigrationLedgerFile {
  public:
    class LoadResult {
      public:
        static LoadResult ok(MigrationLedger ledger) { return LoadResult(std::move(ledger)); }
        static LoadResult corrupt(std::string message) { return LoadResult(Corrupt{std::move(message)}); }
        static LoadResult missing() { return LoadResult(Missing{}); }

        bool isOk() const noexcept { return value_.index() == 0; }
        bool isCorrupt() const noexcept { return value_.index() == 1; }
        bool isMissing() const noexcept { return value_.index() == 2; }
        const MigrationLedger* ifOk() const noexcept { return std::get_if<MigrationLedger>(&value_); }
        const std::string* ifCorrupt() const noexcept {
            const auto* c = std::get_if<Corrupt>(&value_);
            return c != nullptr ? &c->message : nullptr;
        }

        friend bool operator==(const LoadResult&, const LoadResult&) = default;

      private:
        struct Corrupt {
            std::string message;
            friend bool operator==(const Corrupt&, const Corrupt&) = default;
        };
        struct Missing {
            friend bool operator==(const Missing&, const Missing&) = default;
        };
        explicit LoadResult(std::variant<MigrationLedger, Corrupt, Missing> value)
            : value_(std::move(value)) {}
        std::variant<MigrationLedger, Corrupt, Missing> value_;
    };

    // The largest ledger read: 4 MiB (exactly 4 MiB is accepted).
    static constexpr std::int64_t kMaxBytes = 4194304;
    // How long update() waits for migration-ledger.lock.
    static constexpr double kLedgerLockWaitSeconds = 10;

    explicit MigrationLedgerFile(const std::string& supportDir, FileEnv& env = FileEnv::system());

    const std::string& path() const noexcept { return path_; }
    const std::string& lockPath() const noexcept { return lockPath_; }
    const std::string& operationLockPath() const noexcept { return operationLockPath_; }

    LoadResult read() const noexcept;
    // The bounded read of any path.
    static LoadResult readPath(const std::string& path, FileEnv& env = FileEnv::system()) noexcept;

    // The label's state; imported whenever the ledger says nothing usable.
    OwnedLabelState state(std::string_view label) const noexcept;

    // Read, change, write under migration-ledger.lock; the ledger after the
    // body. Throws LedgerError (corrupt, io, lockTimeout) or the encoder's
    // error; the file is as it was after any failure.
    MigrationLedger update(const std::function<void(MigrationLedger&)>& body) const;

    // The body's value, run while migration.lock is held. Throws
    // LedgerError when the lock cannot be had (the body does not run) and
    // passes the body's error on after releasing the lock.
    template <typename Body>
    decltype(auto) exclusive(Body&& body) const {
        return withLockFile(operationLockPath_, 0, std::forward<Body>(body), *env_);
    }

  private:
    FileEnv* env_;
    std::string path_;
    std::string lockPath_;
    std::string operationLockPath_;
};

// The daemon's reader of the migration ledger: MigrationLedgerFile's
// bounded read of `path`. Never throws.
MigrationLedgerFile::LoadResult readBoundedStateFile(const std::string& path) noexcept;

}  // namespace marnow
