#include "MarnowPlatform/ledger/LedgerFile.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <new>

#include "MarnowPlatform/fs/AtomicWrite.hpp"
#include "MarnowPlatform/fs/LockFile.hpp"
#include "MarnowPlatform/fs/PathText.hpp"
#include "MarnowPlatform/fs/ReadFile.hpp"
#include "MarnowPlatform/ledger/LedgerSigners.hpp"
#include "MarnowPlatform/util/ThreadAnnotations.hpp"
#include "core/SupportLayout.hpp"

namespace marnow {
namespace {

// path -> highest generation this process read from a sealed ledger or wrote
// itself. Entries only grow; never written to disk.
class GenerationTable {
  public:
    std::int64_t get(const std::string& path) EXCLUDES(mutex_) {
        const MutexLock lock(mutex_);
        const auto it = highest_.find(path);
        return it == highest_.end() ? 0 : it->second;
    }
    void raise(const std::string& path, std::int64_t generation) EXCLUDES(mutex_) {
        const MutexLock lock(mutex_);
        auto& value = highest_[path];
        value = std::max(value, generation);
    }

  private:
    Mutex mutex_;
    std::map<std::string, std::int64_t, std::less<>> highest_ GUARDED_BY(mutex_);
};

GenerationTable& generationTable() {
    static GenerationTable table;
    return table;
}

const char* const kSealRefusal =
    "the ledger seal does not verify (an edit outside the runner, or no usable ledger key); nothing was "
    "written";
const char* const kExhausted =
    "the ledger generation counter is exhausted; delete ledger.json, then run 'marnowctl ledger rebuild'; "
    "nothing "
    "was written";
const char* const kCannotSign =
    "this process cannot sign ledger entries (no runner ledger key it is trusted to read); nothing was "
    "written";

}  // namespace

LedgerFile::LedgerFile(const std::string& supportDir, std::shared_ptr<const LedgerSigner> signer,
                       FileEnv& env)
    : path_(SupportLayout(supportDir).ledgerFile()),
      lockPath_(SupportLayout(supportDir).ledgerLock()),
      signer_(std::move(signer)),
      env_(&env) {}

std::shared_ptr<const LedgerSigner> LedgerFile::signer() const {
    return signer_ ? signer_ : LedgerSigners::current();
}

std::int64_t LedgerFile::firstGeneration(std::chrono::system_clock::time_point now) noexcept {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    return std::clamp<std::int64_t>(seconds, 0, kMaxFirstGeneration);
}

std::int64_t LedgerFile::highestGeneration(const std::string& path) {
    return generationTable().get(path);
}

void LedgerFile::atomicWrite(std::string_view data, const std::string& path) {
    marnow::atomicWrite(data, path);
}

HashLedger::LoadResult LedgerFile::read() const noexcept {
    std::shared_ptr<const LedgerSigner> active;
    try {
        active = signer();
    } catch (const std::exception& e) {
        // Only a failure to make the test harness's key gets here.
        return HashLedger::LoadResult::corrupt(std::string("cannot read: ") + e.what());
    }
    return readWith(*active);
}

HashLedger::LoadResult LedgerFile::readWith(const LedgerSigner& signer) const noexcept {
    using LoadResult = HashLedger::LoadResult;
    try {
        // The highest generation is taken before the file is opened: a writer
        // in this process may rename a newer ledger into place and raise the
        // table while the older file is being read, and the copy read must
        // not then look rolled back. Only a copy older than what this process
        // had seen before it opened the file is one.
        const std::int64_t highest = generationTable().get(path_);
        struct stat info {};
        if (env_->lstat(path_.c_str(), &info) != 0) {
            if (errno == ENOENT) {
                return LoadResult::missing();
            }
            return LoadResult::corrupt("cannot inspect: " + errnoText(errno));
        }
        if (!S_ISREG(info.st_mode)) {
            return LoadResult::corrupt("not a regular file");
        }
        if (info.st_size > kMaxSize) {
            return LoadResult::corrupt("larger than 16 MiB");
        }

        // The read judges what it actually opened, in case the entry was
        // replaced after the lstat (a FIFO swapped in never hangs it), and
        // never reads more than one byte past the limit.
        const FileRead file =
            readRegularFile(path_, static_cast<std::size_t>(kMaxSize), Links::refuse, *env_);
        if (file.error) {
            const FileError& error = *file.error;
            if (error.problem == FileProblem::overCap) {
                return LoadResult::corrupt("larger than 16 MiB");
            }
            if (error.problem == FileProblem::notRegularFile || error.call == FileCall::fstat) {
                return LoadResult::corrupt("not a regular file");
            }
            return LoadResult::corrupt((error.call == FileCall::open ? "cannot open: " : "cannot read: ") +
                                       errnoText(error.error));
        }
        const std::string& bytes = file.bytes;

        LoadResult result = HashLedger::decode(bytes, &signer);
        const HashLedger* ledger = result.ifOk();
        if (ledger == nullptr) {
            return result;
        }
        switch (ledger->sealState) {
            case SealState::legacyUnsealed:
                if (highest > 0) {
                    return LoadResult::corrupt(
                        "the ledger lost its seal after this process had read a sealed one");
                }
                break;
            case SealState::sealed:
                if (ledger->generation < highest) {
                    return LoadResult::corrupt(
                        "the ledger is older (generation " + std::to_string(ledger->generation) +
                        ") than one already read (" + std::to_string(highest) + "): rolled back");
                }
                generationTable().raise(path_, ledger->generation);
                break;
            case SealState::failed:
                // Handed back unchecked: it can be read but never changed.
                break;
        }
        return result;
    } catch (const std::exception&) {
        return LoadResult::corrupt("cannot read: " + errnoText(ENOMEM));
    }
}

void LedgerFile::writeLocked(const HashLedger& ledger, const LedgerSigner& signer) const {
    const std::int64_t base = std::max(ledger.generation, generationTable().get(path_));
    if (base >= kMaxGeneration) {
        throw LedgerError::io(kExhausted);
    }
    HashLedger next = ledger;
    next.generation = base + 1;
    const auto bytes = next.encoded(signer);
    if (!bytes) {
        throw LedgerError::io(kCannotSign);
    }
    marnow::atomicWrite(*bytes, path_, *env_);
    generationTable().raise(path_, next.generation);
}

HashLedger LedgerFile::update(double waitSeconds, const Change& change) const {
    const auto activeSigner = signer();
    return withLockFile(
        lockPath_, waitSeconds,
        [&] {
            HashLedger::LoadResult loaded = readWith(*activeSigner);
            if (const std::string* problem = loaded.ifCorrupt()) {
                throw LedgerError::corrupt(*problem);
            }
            const bool fileExists = !loaded.isMissing();
            HashLedger ledger;
            if (fileExists) {
                ledger = std::move(*loaded.ifOk());
            } else {
                ledger.generation = firstGeneration(env_->wallNow());
            }

            const HashLedger start = ledger;
            change(ledger);

            if (start.sealState == SealState::failed) {
                if (ledger == start) {
                    return ledger;
                }
                throw LedgerError::corrupt(kSealRefusal);
            }
            // A ledger from before signing is rewritten sealed as soon as
            // this process can sign.
            const bool reseal =
                start.sealState == SealState::legacyUnsealed && activeSigner->sign("").has_value();
            if (!reseal && ledger == start && fileExists) {
                return ledger;
            }
            if (start.sealState == SealState::legacyUnsealed) {
                ledger.generation = firstGeneration(env_->wallNow());
            }
            writeLocked(ledger, *activeSigner);
            return ledger;
        },
        *env_);
}

bool LedgerFile::tryUpdate(const Change& change) const {
    try {
        update(0.0, change);
        return true;
    } catch (const LedgerError& error) {
        if (error.kind() == LedgerError::Kind::lockTimeout) {
            return false;
        }
        throw;
    }
}

void LedgerFile::replace(const HashLedger& ledger, std::chrono::system_clock::time_point now,
                         double waitSeconds) const {
    const auto activeSigner = signer();
    withLockFile(
        lockPath_, waitSeconds,
        [&] {
            if (readWith(*activeSigner).isCorrupt()) {
                const auto seconds =
                    std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
                const std::string aside = path_ + ".corrupt-" + std::to_string(seconds);
                if (env_->rename(path_.c_str(), aside.c_str()) != 0 && errno != ENOENT) {
                    throw LedgerError::io("cannot move the damaged ledger aside: " + errnoText(errno));
                }
            }
            HashLedger next = ledger;
            next.generation = firstGeneration(now);
            writeLocked(next, *activeSigner);
        },
        *env_);
}

}  // namespace marnow
