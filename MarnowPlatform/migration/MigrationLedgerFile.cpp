/*
 * Classifies whatever stands at the ledger's path as parsed, missing or corrupt, and builds the
 * locked rewrite on that same answer. readPath does the file work and turns failures into result
 * values; read, state and readBoundedStateFile only forward to it or reduce its result. update
 * reads again once it holds the lock, so its body works on the last completed write. It then hands
 * the encoded ledger to atomicWrite, and readers that take no lock depend on that replacement
 * being a single step.
 */
#include "MarnowPlatform/migration/MigrationLedgerFile.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "MarnowPlatform/fs/AtomicWrite.hpp"
#include "MarnowPlatform/fs/PathText.hpp"
#include "core/SupportLayout.hpp"
#include "core/ledger/LedgerError.hpp"

namespace marnow {
namespace {

constexpr std::size_t kReadChunk = 65536;

// Covers every parse failure, so damaged text and a ledger of another schema are reported alike.
const std::string kNotALedger =
    "not a migration ledger of schema " + std::to_string(MigrationLedger::currentSchema);

}  // namespace

MigrationLedgerFile::MigrationLedgerFile(const std::string& supportDir, FileEnv& env)
    : env_(&env),
      path_(SupportLayout(supportDir).migrationLedgerFile()),
      lockPath_(SupportLayout(supportDir).migrationLedgerLock()),
      operationLockPath_(SupportLayout(supportDir).migrationLock()) {}

MigrationLedgerFile::LoadResult MigrationLedgerFile::read() const noexcept {
    return readPath(path_, *env_);
}

MigrationLedgerFile::LoadResult MigrationLedgerFile::readPath(const std::string& path,
                                                              FileEnv& env) noexcept {
    try {
        struct stat info {};
        if (env.lstat(path.c_str(), &info) != 0) {
            // Only ENOENT counts as missing, because update() starts an empty ledger for a missing
            // file. A permission error, for example, must come back as corrupt so that nothing
            // gets written over a ledger that may exist.
            if (errno == ENOENT) {
                return LoadResult::missing();
            }
            return LoadResult::corrupt("cannot inspect: " + errnoText(errno));
        }
        if (!S_ISREG(info.st_mode)) {
            return LoadResult::corrupt("not a regular file");
        }
        if (info.st_size > kMaxBytes) {
            return LoadResult::corrupt("larger than 4 MiB");
        }
        // O_NONBLOCK: a FIFO put in place after the lstat must not hang the
        // reader; what was opened is judged again.
        const int fd = env.open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
        if (fd < 0) {
            return LoadResult::corrupt("cannot read");
        }
        // This refills info from the descriptor, so the size used below belongs to the file
        // actually opened.
        if (env.fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
            env.close(fd);
            return LoadResult::corrupt("not a regular file");
        }
        std::string bytes;
        // The size is only a hint for the first allocation. It is capped because the opened file
        // may be larger than the one lstat measured.
        bytes.reserve(static_cast<std::size_t>(std::min<std::int64_t>(info.st_size, kMaxBytes)));
        char chunk[kReadChunk];
        for (;;) {
            const ssize_t n = env.read(fd, chunk, sizeof chunk);
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                env.close(fd);
                return LoadResult::corrupt("cannot read");
            }
            if (n == 0) {
                break;
            }
            bytes.append(chunk, static_cast<std::size_t>(n));
            // Counts bytes received, since the file can grow after its size was checked: 4194304
            // bytes pass, 4194305 do not.
            if (static_cast<std::int64_t>(bytes.size()) > kMaxBytes) {
                env.close(fd);
                return LoadResult::corrupt("larger than 4 MiB");
            }
        }
        env.close(fd);
        std::optional<MigrationLedger> ledger = MigrationLedger::parse(bytes);
        if (!ledger) {
            return LoadResult::corrupt(kNotALedger);
        }
        return LoadResult::ok(std::move(*ledger));
    } catch (const std::exception&) {
        // Only a failed allocation gets here.
        return LoadResult::corrupt("cannot read");
    }
}

OwnedLabelState MigrationLedgerFile::state(std::string_view label) const noexcept {
    const LoadResult loaded = read();
    if (const MigrationLedger* ledger = loaded.ifOk()) {
        return ledger->state(label);
    }
    // Missing and corrupt look the same here; a caller that must tell them apart needs read().
    return OwnedLabelState::imported;
}

MigrationLedger MigrationLedgerFile::update(const std::function<void(MigrationLedger&)>& body) const {
    // The write happens inside the lock; its error reaches the caller once
    // the lock is released (the lock is a local of withLockFile).
    return withLockFile(
        lockPath_, kLedgerLockWaitSeconds,
        [&] {
            const LoadResult loaded = read();
            // Thrown before the body runs, so a ledger that cannot be understood stays on disk as
            // it is.
            if (const std::string* problem = loaded.ifCorrupt()) {
                throw LedgerError::corrupt(*problem);
            }
            MigrationLedger ledger = loaded.isOk() ? *loaded.ifOk() : MigrationLedger();
            const MigrationLedger before = ledger;
            body(ledger);
            if (ledger == before && loaded.isOk()) {
                return ledger;
            }
            atomicWrite(ledger.encoded(), path_, *env_);
            return ledger;
        },
        *env_);
}

MigrationLedgerFile::LoadResult readBoundedStateFile(const std::string& path) noexcept {
    return MigrationLedgerFile::readPath(path);
}

}  // namespace marnow
