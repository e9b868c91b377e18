/*
 * Keeps each job as one JSON file in the jobs folder, beside a hash ledger that says which bytes
 * the owner approved. Writers check the folders, validate and encode the job, write a hidden
 * temporary file and then, with the ledger held, link or rename it into place. A swap first
 * compares the file with the identity read earlier, and goes back when the ledger cannot be
 * written. Removal moves a file to the trash with a proof of its approval, and restore uses that
 * proof to approve the same bytes again.
 */
#include "MarnowPlatform/store/JobStore.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>

#include "MarnowPlatform/fs/AtomicWrite.hpp"
#include "MarnowPlatform/fs/FolderNames.hpp"
#include "MarnowPlatform/fs/LockFile.hpp"
#include "MarnowPlatform/fs/ReadFile.hpp"
#include "MarnowPlatform/fs/ReplaceFile.hpp"
#include "MarnowPlatform/fs/StatIdentity.hpp"
#include "MarnowPlatform/fs/UniqueFd.hpp"
#include "MarnowPlatform/state/LocalStateFileSystem.hpp"
#include "core/Product.hpp"
#include "core/SupportLayout.hpp"
#include "core/ledger/LedgerHash.hpp"
#include "core/ledger/TrashRemovalTime.hpp"
#include "core/settings/RunnerSettings.hpp"

namespace marnow {
namespace {

constexpr double kSecondsPerDay = 86400.0;

std::string errorText(int error) {
    return std::strerror(error);
}

// dev_t differs in width and sign between platforms, so device numbers are widened to one type
// before they are compared with a stored one.
std::int64_t widenedDevice(dev_t device) {
    return static_cast<std::int64_t>(device);
}

FileIdentity identityOf(const struct stat& info, std::string sha256) {
    return statIdentity(info, std::move(sha256));
}

double secondsSinceEpoch(JobStore::Clock::time_point now) {
    return std::chrono::duration<double>(now.time_since_epoch()).count();
}

// The result becomes part of a trash file name, from which the removal time is read again later;
// 1700000000.9 gives 1700000000.
std::int64_t wholeSecondsSinceEpoch(JobStore::Clock::time_point now) {
    // duration_cast truncates toward zero.
    return std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
}

// The bytes of a regular file at `path`, opened without following a link;
// nothing when it cannot be opened, is not a regular file, is larger than
// the job-file limit or cannot be read.
std::optional<std::string> readJobBytes(FileEnv& files, const std::string& path) {
    FileRead file = readRegularFile(path, JobStore::kMaxJobFileBytes, Links::refuse, files);
    if (!file) {
        return std::nullopt;
    }
    return std::move(file.bytes);
}

// The names in a folder, sorted; nothing when it cannot be listed.
std::optional<std::set<std::string, std::less<>>> listFolder(const std::string& path) {
    auto names = folderNames(path);
    if (!names) {
        return std::nullopt;
    }
    return std::set<std::string, std::less<>>(std::make_move_iterator(names->begin()),
                                              std::make_move_iterator(names->end()));
}

// The first `count` characters of UTF-8 text, never cutting a character.
std::string firstCharacters(std::string_view text, std::size_t count) {
    // A byte of the form 10xxxxxx continues the character before it. For "é1" and a count of 1,
    // the byte C3 starts the character, A9 matches 0x80 under the mask and is taken along, and the
    // cut falls after two bytes.
    std::size_t end = 0;
    std::size_t characters = 0;
    while (end < text.size() && characters < count) {
        ++end;
        while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
            ++end;
        }
        ++characters;
    }
    return std::string(text.substr(0, end));
}

// Whole seconds as an integer, others with their fraction: 10 -> "10".
std::string secondsText(double seconds) {
    if (seconds == static_cast<double>(static_cast<std::int64_t>(seconds))) {
        return std::to_string(static_cast<std::int64_t>(seconds));
    }
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%g", seconds);
    return buffer;
}

std::string ledgerUnusable(std::string_view what) {
    return "the hash ledger is unusable (" + std::string(what) +
           "); nothing was written. Rebuild it with 'marnowctl ledger rebuild --yes'";
}

}  // namespace

// The folder paths are built from supportDir_, since the parameter has been moved from by then.
// supportDir_ must therefore be declared before them, and files_ before ledger_, which is handed
// *files_. Without a FileEnv in the seams, the system one serves.
JobStore::JobStore(std::string supportDir, double trashRetention, Hook beforeRename, Hook beforeCreate,
                   Seams seams)
    : supportDir_(std::move(supportDir)),
      jobsDir_(SupportLayout(supportDir_).jobsFolder()),
      trashDir_(SupportLayout(supportDir_).trashFolder()),
      trashRetention_(trashRetention),
      beforeRename_(std::move(beforeRename)),
      beforeCreate_(std::move(beforeCreate)),
      files_(seams.files != nullptr ? seams.files : &FileEnv::system()),
      ledger_(supportDir_, std::move(seams.signer), *files_),
      log_(makeModuleLogger("jobstore")) {}

JobStore JobStore::configured(std::string supportDir, Hook beforeRename, Hook beforeCreate, Seams seams) {
    // Read as the daemon reads it: a refused value of another key leaves
    // only that key out; an unreadable, oversized or non-object file gives
    // the default.
    std::int64_t days = RunnerSettings::defaults().trashRetentionDays;
    try {
        const std::optional<std::string> bytes = LocalStateFileSystem().readAtMost(
            SupportLayout(supportDir).settingsFile(), RunnerSettings::maxFileBytes);
        // readAtMost may return one byte more than the limit, which is how an oversized file
        // shows; it is ignored, not parsed with its end cut off.
        if (bytes && bytes->size() <= RunnerSettings::maxFileBytes) {
            days = RunnerSettings::read(*bytes).settings.trashRetentionDays;
        }
    } catch (const std::exception&) {
        // The default applies.
    }
    // A setting of 30 days becomes 2,592,000 seconds, the unit in which restore and pruning
    // compare ages.
    return JobStore(std::move(supportDir), static_cast<double>(days) * kSecondsPerDay,
                    std::move(beforeRename), std::move(beforeCreate), std::move(seams));
}

std::string JobStore::path(std::string_view label) const {
    std::string result = jobsDir_;
    result += '/';
    result += label;
    result += ".json";
    return result;
}

std::optional<std::int64_t> JobStore::removalTime(std::string_view trashName) noexcept {
    return trashRemovalTime(trashName);
}

// ---------------------------------------------------------------- folders

void JobStore::checkFolders() const {
    // Both folders must be real directories of this user that nobody else can write to; otherwise
    // another user could exchange job files between a check and the use of its result. lstat looks
    // at a link itself, so a linked folder is refused and not followed.
    const uid_t me = ::getuid();
    for (const std::string* folder : {&supportDir_, &jobsDir_}) {
        struct stat info {};
        if (files_->lstat(folder->c_str(), &info) != 0) {
            const int error = errno;
            // A missing folder passes, as it holds nothing to check and ensureJobsDir can create
            // it. Without the support folder there is no jobs folder under it either, hence return
            // and not continue.
            if (error == ENOENT) {
                return;
            }
            throw JobStoreError::io("cannot inspect " + *folder + ": " + errorText(error));
        }
        if (!S_ISDIR(info.st_mode)) {
            throw JobStoreError::io(*folder + " is not a real directory (a symlink or a file)");
        }
        if (info.st_uid != me) {
            throw JobStoreError::io(*folder + " is not owned by you");
        }
        // 022 is the write permission of group and others: 0755 & 022 is 0 and passes, 0775 & 022
        // is 020 and is refused.
        if ((info.st_mode & 022) != 0) {
            throw JobStoreError::io(*folder + " is writable by others; fix it with chmod go-w");
        }
    }
}

void JobStore::ensureJobsDir() const {
    checkFolders();
    // The support directory's missing parents first: on this platform the
    // "Library/Application Support" folders of a home may not exist yet.
    std::vector<std::string> parents;
    // For /a/b/c this collects /a/b and then /a, deepest first, and stops at the leading slash.
    // The test slash > 0 also keeps slash - 1 from wrapping around.
    for (auto slash = supportDir_.rfind('/'); slash != std::string::npos && slash > 0;
         slash = supportDir_.rfind('/', slash - 1)) {
        parents.push_back(supportDir_.substr(0, slash));
    }
    // Walked in reverse, so that a parent exists before its child is made. EEXIST means that
    // another process created the folder after the lstat, which serves as well. An lstat failure
    // other than ENOENT is left to the checks of the support folder below.
    for (auto it = parents.rbegin(); it != parents.rend(); ++it) {
        struct stat info {};
        if (files_->lstat(it->c_str(), &info) != 0 && errno == ENOENT) {
            if (files_->mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) {
                const int error = errno;
                throw JobStoreError::io("cannot create " + *it + ": " + errorText(error));
            }
        }
    }
    for (const std::string* folder : {&supportDir_, &jobsDir_}) {
        struct stat info {};
        if (files_->lstat(folder->c_str(), &info) == 0) {
            if (!S_ISDIR(info.st_mode)) {
                throw JobStoreError::io(*folder + " is not a directory");
            }
            continue;
        }
        int error = errno;
        if (error == ENOENT) {
            if (files_->mkdir(folder->c_str(), 0700) == 0) {
                continue;
            }
            error = errno;
            if (error == EEXIST) {
                continue;
            }
        }
        throw JobStoreError::io("cannot create " + *folder + ": " + errorText(error));
    }
}

void JobStore::syncJobsDir() const {
    // Best effort: callers have already changed the folder when they sync it, so a failure here
    // must not look like a failed write. Without the sync, a power loss could still undo the new
    // name.
    const int fd = files_->open(jobsDir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (fd < 0) {
        return;
    }
    files_->fsync(fd);
    files_->close(fd);
}

// ---------------------------------------------------------------- reading

bool JobStore::exists(std::string_view label) const {
    // lstat makes a link count as existing even when it points nowhere, so writeNew and restore do
    // not take its name for a free one.
    struct stat info {};
    return files_->lstat(path(label).c_str(), &info) == 0;
}

JobStore::BytesRead JobStore::readBytesWithIdentity(std::string_view label) const {
    checkFolders();
    const std::string file = path(label);
    const std::string limitText = " is larger than " + std::to_string(kMaxJobFileBytes) + " bytes";

    // The file is looked at twice. This lstat gives a plain answer without opening anything; the
    // read below judges the file once more, because it may have changed in between, and maps
    // absence, kind and size to the same errors.
    struct stat info {};
    if (files_->lstat(file.c_str(), &info) != 0) {
        const int error = errno;
        if (error == ENOENT) {
            throw JobStoreError::notFound(std::string(label));
        }
        throw JobStoreError::io("cannot read " + file + ": " + errorText(error));
    }
    if (!S_ISREG(info.st_mode)) {
        throw JobStoreError::invalid({file + " is not a regular file"});
    }
    if (info.st_size > kMaxJobFileBytes) {
        throw JobStoreError::invalid({file + limitText});
    }

    // The identity comes from the descriptor actually read: a file swapped
    // in after the lstat above is judged as what it is.
    FileRead read = readRegularFile(file, kMaxJobFileBytes, Links::refuse, *files_);
    if (read.error) {
        const FileError& error = *read.error;
        if (error.missing()) {
            throw JobStoreError::notFound(std::string(label));
        }
        // A link that took the file's place after the lstat makes the open fail with ELOOP; it is
        // reported like other things that are not regular files.
        if (error.problem == FileProblem::notRegularFile ||
            (error.call == FileCall::open && error.error == ELOOP)) {
            throw JobStoreError::invalid({file + " is not a regular file"});
        }
        if (error.problem == FileProblem::overCap) {
            throw JobStoreError::invalid({file + limitText});
        }
        throw JobStoreError::io("cannot read " + file + ": " + errorText(error.error));
    }
    // The hash comes from the bytes just read and the rest from the stat of that same read, so the
    // identity describes one file. Callers hand it back later as the file they expect to replace
    // or approve.
    FileIdentity identity = identityOf(read.info, LedgerHash::sha256Hex(read.bytes));
    return BytesRead{std::move(read.bytes), std::move(identity)};
}

JobStore::ReadResult JobStore::readWithIdentity(std::string_view label) const {
    BytesRead read = readBytesWithIdentity(label);
    try {
        return ReadResult{JobDefinition::decode(read.bytes), std::move(read.identity)};
    } catch (const std::exception& e) {
        throw JobStoreError::invalid(
            {path(label) + " is not valid JSON for a job (" + firstCharacters(e.what(), 120) + ")"});
    }
}

JobDefinition JobStore::read(std::string_view label) const {
    return readWithIdentity(label).job;
}

// ---------------------------------------------------------------- writing

std::string JobStore::encodeForWrite(const JobDefinition& job) const {
    // Validation comes before encoding, and callers write their temporary file only afterwards, so
    // a refused job leaves none behind. Issues that are not errors do not stop the write and are
    // left out of the message, whose first line names the file.
    const auto issues = job.validate();
    if (ValidationIssue::containsError(issues)) {
        std::vector<std::string> lines{"file " + path(job.label)};
        for (const auto& issue : issues) {
            if (issue.isError()) {
                lines.push_back(issue.summary());
            }
        }
        throw JobStoreError::invalid(std::move(lines));
    }
    try {
        return job.encoded();
    } catch (const std::exception& e) {
        throw JobStoreError::io(std::string("cannot encode the job: ") + e.what());
    }
}

std::string JobStore::bytesFor(const JobDefinition& job) const {
    return encodeForWrite(job);
}

// The temporary file sits in the jobs folder itself because link and rename work only within one
// file system. The caller owns the returned name and must move or unlink it.
std::string JobStore::writeTemporary(std::string_view label, std::string_view bytes) const {
    ReplaceOptions options;
    options.temporary = TemporaryName::hidden;  // ".<label>.json.<UUID>.tmp": never taken for a job file
    options.links = Links::follow;
    Replaced written =
        writeTemporaryFile(bytes, jobsDir_ + "/" + std::string(label) + ".json", options, *files_);
    if (written.error) {
        const FileError& error = *written.error;
        const char* verb = error.call == FileCall::create  ? "cannot create "
                           : error.call == FileCall::fsync ? "cannot sync "
                           : error.call == FileCall::close ? "cannot close "
                                                           : "cannot write ";
        throw JobStoreError::io(verb + written.temporary + ": " + errorText(error.error));
    }
    return std::move(written.temporary);
}

// Works on a copy, so the waiting time of this store stays as it is.
JobStore JobStore::withLedgerWait(double seconds) const {
    JobStore copy = *this;
    copy.ledgerWait_ = seconds;
    return copy;
}

// Returns the error for the caller to throw. A lock timeout becomes ledgerBusy, which is worth
// another try, with nothingText saying what was left undone; the other kinds become an io error
// that advises a rebuild. With a wait of 10 the text ends in "for 10 s", with a wait of 0 it names
// no time.
JobStoreError JobStore::ledgerFailure(const LedgerError& error, std::string_view nothingText) const {
    if (error.kind() == LedgerError::Kind::lockTimeout) {
        std::string text = ledgerWait_ > 0 ? "the hash ledger stayed locked by another writer for " +
                                                 secondsText(ledgerWait_) + " s"
                                           : std::string("the hash ledger is locked by another writer");
        return JobStoreError::ledgerBusy(text + "; " + std::string(nothingText) + ", try again in a moment");
    }
    return JobStoreError::io(ledgerUnusable(error.describe()));
}

// Holds the ledger's lock while body runs, without reading or writing the ledger itself. The lock
// object lives until this method is left, also when body throws. An exception from body arises
// outside the try block and reaches the caller unchanged.
void JobStore::withLedgerLock(std::string_view nothingText, const std::function<void()>& body) const {
    std::optional<LockFile> lock;
    try {
        lock.emplace(LockFile::acquire(ledger_.lockPath(), ledgerWait_, *files_));
    } catch (const LedgerError& e) {
        if (e.kind() == LedgerError::Kind::lockTimeout) {
            throw ledgerFailure(e, nothingText);
        }
        throw JobStoreError::io(e.message().empty() ? e.describe() : e.message());
    }
    body();
}

// Runs change on the ledger, or on a scratch one when the real ledger cannot be read, so that
// files can still be moved then. Absent means that the move and the ledger are both done; a text
// means that the move is done and the ledger is not written. A JobStoreError thrown by change goes
// straight to the caller.
std::optional<std::string> JobStore::changeOrMoveOnly(const LedgerFile::Change& change) const {
    // Tells a ledger that failed before change ran from one that failed after it. Without this
    // flag the fallback could run change twice and look for a file that has already been moved.
    bool ran = false;
    try {
        ledger_.update(ledgerWait_, [&](HashLedger& ledger) {
            ran = true;
            change(ledger);
        });
        return std::nullopt;
    } catch (const LedgerError& e) {
        if (e.kind() == LedgerError::Kind::lockTimeout) {
            throw ledgerFailure(e, "nothing was moved");
        }
        if (ran) {
            return e.describe();  // the change is done; only the ledger was not written
        }
        // The ledger cannot be read: the move alone, under the lock.
        withLedgerLock("nothing was moved", [&] {
            HashLedger scratch;
            change(scratch);
        });
        return e.describe();
    }
}

// Creates a job file only where none stands. The exists test gives an early answer, but the link
// under the lock decides: link fails with EEXIST where rename would overwrite a file written in
// between. No approval is recorded here.
void JobStore::writeNew(const JobDefinition& job) const {
    ensureJobsDir();
    const std::string bytes = encodeForWrite(job);
    const std::string target = path(job.label);
    if (exists(job.label)) {
        throw JobStoreError::exists(job.label);
    }
    const std::string temporary = writeTemporary(job.label, bytes);
    if (beforeCreate_) {
        beforeCreate_();
    }
    try {
        withLedgerLock("nothing was written", [&] {
            if (files_->link(temporary.c_str(), target.c_str()) != 0) {
                const int error = errno;
                if (error == EEXIST) {
                    throw JobStoreError::exists(job.label);
                }
                throw JobStoreError::io("cannot create " + target + ": " + errorText(error));
            }
        });
    } catch (...) {
        files_->unlink(temporary.c_str());
        throw;
    }
    // Temporary and target are now two names of one file, so removing the temporary name leaves
    // the job in place.
    syncJobsDir();
    files_->unlink(temporary.c_str());
}

std::string JobStore::unapprovedMessage(std::string_view label) const {
    return path(label) +
           " is not approved (its hash is not in the ledger); review it with 'marnowctl approve --list' and "
           "approve it with 'marnowctl approve " +
           std::string(label) + " --sha256 <hash>' first; nothing was written";
}

// Reads the file again inside the caller's ledger update and returns its bytes if it is still the
// one the caller knew. A difference is a conflict and not an io error, because the caller can read
// the file again and decide anew.
std::string JobStore::requireIdentity(std::string_view label, const FileIdentity& expecting,
                                      std::string_view whileText, std::string_view nothingText) const {
    const std::string target = path(label);
    FileRead read = readRegularFile(target, kMaxJobFileBytes, Links::refuse, *files_);
    if (read.error && read.error->missing()) {
        throw JobStoreError::conflict(std::string(label) + " was removed " + std::string(whileText) + "; " +
                                      std::string(nothingText));
    }
    // An identity read without its bytes (no hash) is compared as a file.
    const FileIdentity found = identityOf(read.info, LedgerHash::sha256Hex(read.bytes));
    const bool same = expecting.sha256.empty() ? found.sameFile(expecting) : found == expecting;
    // After a failed read the bytes may be incomplete and found says nothing, so read.error
    // refuses by itself, whatever the comparison gave.
    if (read.error || !same) {
        throw JobStoreError::conflict(target + " changed " + std::string(whileText) +
                                      " (the daemon or another command wrote it); " +
                                      std::string(nothingText));
    }
    return std::move(read.bytes);
}

// Must pass before a file is moved; otherwise an approval that cannot be signed would come to
// light only when the ledger is written. A seal that failed throws LedgerError, which callers
// report as an unusable ledger, while a missing or powerless signer gives an io error.
void JobStore::requireSigner(const HashLedger& ledger, std::string_view nothingText) const {
    if (ledger.sealState == SealState::failed) {
        throw LedgerError::corrupt(
            "the ledger seal does not verify (an edit outside the runner, or no usable ledger key)");
    }
    const auto signer = ledger_.signer();
    if (!signer || !signer->sign("").has_value()) {
        throw JobStoreError::io(
            "cannot record the approval: this process cannot sign ledger entries (no runner ledger key it is "
            "trusted to read); " +
            std::string(nothingText));
    }
}

// Takes back the rename made by swapIn. moved is the identity of the new file, and the old one
// returns only while that new file still stands at the path; a file from another writer is left
// alone. Returns the reason when the old bytes could not go back, and nothing when they did.
std::optional<std::string> JobStore::putBack(std::string_view label, const std::string& kept,
                                             const FileIdentity& moved) const {
    const std::string target = path(label);
    struct stat info {};
    if (files_->lstat(target.c_str(), &info) != 0) {
        const int error = errno;
        return "cannot inspect " + target + ": " + errorText(error);
    }
    if (widenedDevice(info.st_dev) != moved.device ||
        static_cast<std::uint64_t>(info.st_ino) != moved.inode) {
        return target + " was replaced by another writer meanwhile";
    }
    if (files_->rename(kept.c_str(), target.c_str()) != 0) {
        const int error = errno;
        return "cannot move " + kept + " back: " + errorText(error);
    }
    syncJobsDir();
    return std::nullopt;
}

// Shared by the methods that replace a job file. In one ledger update it checks that the file is
// still the expected one, lets decide refuse by throwing or choose whether the new hash is
// recorded, keeps a second link to the old file and renames the new one over the path. The rename
// is atomic, so a reader opens either the old file or the new one. The temporary file is used up:
// it ends renamed or unlinked.
void JobStore::swapIn(std::string_view label, const std::string& temporary, const std::string& newHash,
                      const FileIdentity& expecting, std::string_view whileText,
                      const Decision& decide) const {
    const std::string target = path(label);
    // The old file stays reachable under this name until the ledger is
    // written, so that a failed write can put it back as it was.
    const std::string kept = temporary + ".old";
    auto discard = [&] {
        files_->unlink(temporary.c_str());
        files_->unlink(kept.c_str());
    };
    struct stat written {};
    if (files_->lstat(temporary.c_str(), &written) != 0) {
        const int error = errno;
        discard();
        throw JobStoreError::io("cannot inspect " + temporary + ": " + errorText(error));
    }
    // Taken before the rename, which keeps device and inode, so that putBack can recognise this
    // very file at the target.
    const FileIdentity moved = identityOf(written, newHash);

    bool inPlace = false;
    // The ledger could not be written: before the move nothing was, after it
    // the old file goes back.
    auto ledgerFailed = [&](const std::optional<LedgerError>& error, const std::string& why) {
        // Each path through this lambda throws, so the lines after the catch blocks run only when
        // the ledger was written.
        if (!inPlace) {
            discard();
            if (error) {
                throw ledgerFailure(*error, "nothing was written");
            }
            throw JobStoreError::io(ledgerUnusable(why));
        }
        const std::optional<std::string> stuck = putBack(label, kept, moved);
        if (stuck) {
            // The old bytes stay where they were kept, for the owner.
            log_.error("jobstore.putback.failed",
                       {{"label", std::string(label)}, {"error", *stuck}, {"kept", kept}});
            throw JobStoreError::io(
                "the hash ledger could not be written (" + why + ") and the old bytes of " + target +
                " could not be put back (" + *stuck +
                "); it holds the new bytes, which are not approved; the old bytes are in " + kept);
        }
        discard();
        throw JobStoreError::io("the hash ledger could not be written (" + why +
                                "); the job file was put back as it was; nothing was written");
    };
    try {
        ledger_.update(ledgerWait_, [&](HashLedger& ledger) {
            // The identity check comes first, so decide judges the file that the caller read and
            // not a later one.
            const std::string current = requireIdentity(label, expecting, whileText, "nothing was written");
            const bool record = decide(ledger, current);
            if (record) {
                requireSigner(ledger, "nothing was written");
            }
            // link gives the old file a second name, and the rename below takes away only its
            // first. If the ledger write then fails, the same file goes back, not a copy of it.
            if (files_->link(target.c_str(), kept.c_str()) != 0) {
                const int error = errno;
                throw JobStoreError::io("cannot keep the old bytes of " + target + ": " + errorText(error));
            }
            if (files_->rename(temporary.c_str(), target.c_str()) != 0) {
                const int error = errno;
                throw JobStoreError::io("cannot replace " + target + ": " + errorText(error));
            }
            // Set only after the rename: before this point unlinking the two extra names is enough
            // to undo everything, after it putBack is needed.
            inPlace = true;
            if (record) {
                ledger.recordSha256(label, newHash);
            }
        });
    } catch (const JobStoreError&) {
        // These errors come from the checks, the link or the rename in the callback, so the target
        // still has its old content.
        discard();
        throw;
    } catch (const LedgerError& e) {
        ledgerFailed(e, e.describe());
    } catch (const std::exception& e) {
        ledgerFailed(std::nullopt, e.what());
    }
    files_->unlink(kept.c_str());
    syncJobsDir();
}

namespace {

// `job` is `onDisk` switched off, and nothing else changed.
bool switchesOff(const JobDefinition& onDisk, const JobDefinition& job) {
    if (!onDisk.enabled || job.enabled) {
        return false;
    }
    // Comparing a copy with enabled forced to false covers the other fields without naming them,
    // as far as operator== compares them.
    JobDefinition off = onDisk;
    off.enabled = false;
    return off == job;
}

std::optional<JobDefinition> decoded(const std::string& bytes) {
    try {
        return JobDefinition::decode(bytes);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// An empty hash stands for an identity read without its bytes, so it never counts as approved,
// whatever the ledger holds.
bool approvesHash(const HashLedger& ledger, std::string_view label, const std::string& sha256) {
    const auto found = ledger.jobs.find(label);
    return !sha256.empty() && found != ledger.jobs.end() && found->second == sha256;
}

}  // namespace

void JobStore::replace(const JobDefinition& job, const FileIdentity& expecting) const {
    checkFolders();
    const std::string bytes = encodeForWrite(job);
    const std::string newHash = LedgerHash::sha256Hex(bytes);
    const std::string temporary = writeTemporary(job.label, bytes);
    if (beforeRename_) {
        beforeRename_();
    }
    swapIn(job.label, temporary, newHash, expecting, "while you edited it",
           [&](const HashLedger& ledger, const std::string& current) {
               // There are three outcomes. The same job over an approved file is recorded, as its
               // bytes may differ in layout though the job does not. Another job over an approved
               // file, or an unapproved job that is only switched off, is written without being
               // recorded: the ledger keeps the old hash and does not approve the new bytes. What
               // is left, an unapproved file with other changes or with none, is refused.
               const std::optional<JobDefinition> onDisk = decoded(current);
               const bool approved = approvesHash(ledger, job.label, expecting.sha256);
               if (onDisk && *onDisk == job) {
                   // The same job written again keeps its approval.
                   if (approved) {
                       return true;
                   }
               } else if (approved || (onDisk && switchesOff(*onDisk, job))) {
                   return false;
               }
               throw JobStoreError::unapproved(unapprovedMessage(job.label));
           });
}

// ---------------------------------------------------------------- approved by the owner

void JobStore::replaceApproved(const JobDefinition& job, const FileIdentity& expecting,
                               std::string_view approvedSha256) const {
    checkFolders();
    const std::string bytes = encodeForWrite(job);
    const std::string newHash = LedgerHash::sha256Hex(bytes);
    const std::string target = path(job.label);
    // An approval covers exact bytes, so the job must encode to the very hash that was approved.
    // The test comes before the temporary file is made and leaves nothing to clean up.
    if (newHash != approvedSha256) {
        throw JobStoreError::conflict(target +
                                      " would not hold the bytes that were approved; nothing was written");
    }
    const std::string temporary = writeTemporary(job.label, bytes);
    if (beforeRename_) {
        beforeRename_();
    }
    // The hash was matched above, so the callback has nothing left to judge and asks for it to be
    // recorded; swapIn still checks the identity and the signer.
    swapIn(job.label, temporary, newHash, expecting, "while you edited it",
           [](const HashLedger&, const std::string&) { return true; });
}

// Changes the ledger and not the job file. The identity check and the recording share one update,
// so bytes that replaced the ones the owner read are not approved in their stead.
void JobStore::approveAsRead(std::string_view label, const FileIdentity& expecting) const {
    checkFolders();
    try {
        ledger_.update(ledgerWait_, [&](HashLedger& ledger) {
            requireSigner(ledger, "nothing was approved");
            // With an empty hash requireIdentity would compare the file without its content, and
            // the empty text would be recorded as the approved hash.
            if (expecting.sha256.empty()) {
                throw JobStoreError::conflict(path(label) +
                                              " was not read before its approval; nothing was approved");
            }
            requireIdentity(label, expecting, "while you reviewed it", "nothing was approved");
            ledger.recordSha256(label, expecting.sha256);
        });
    } catch (const JobStoreError&) {
        throw;
    } catch (const LedgerError& e) {
        throw ledgerFailure(e, "nothing was approved");
    } catch (const std::exception& e) {
        throw JobStoreError::io(ledgerUnusable(e.what()));
    }
}

// ---------------------------------------------------------------- the owner's switch

std::string JobStore::rewriteEnabled(const JobDefinition& job) const {
    checkFolders();
    // The identity is read here and not passed in. The callback below then shows that this file is
    // approved and equals job in everything but enabled, which is what allows the approval to move
    // on to the new bytes.
    const BytesRead read = readBytesWithIdentity(job.label);
    const std::string bytes = encodeForWrite(job);
    const std::string newHash = LedgerHash::sha256Hex(bytes);
    const std::string temporary = writeTemporary(job.label, bytes);
    swapIn(job.label, temporary, newHash, read.identity, "while it was being switched",
           [&](const HashLedger& ledger, const std::string& current) {
               std::optional<JobDefinition> onDisk = decoded(current);
               if (!approvesHash(ledger, job.label, read.identity.sha256)) {
                   throw JobStoreError::conflict(path(job.label) +
                                                 " is not the approved file; nothing was written");
               }
               JobDefinition wanted = job;
               if (onDisk) {
                   // With enabled true on disk and false in wanted, both are false after this
                   // line, so a difference that remains lies in another field.
                   onDisk->enabled = wanted.enabled;
               }
               if (!onDisk || !(*onDisk == wanted)) {
                   throw JobStoreError::conflict(
                       path(job.label) + " holds another job than the one switched; nothing was written");
               }
               return true;
           });
    return bytes;
}

// For a file on disk that differs from the approved version: the file goes to the trash, and the
// approved definition is written in its place with its hash recorded. Returns the new bytes and
// the path of the file set aside. Between the move and the link the job has no file at its path;
// both steps run in one ledger update.
JobStore::SetAside JobStore::setAside(const JobDefinition& approved, std::string_view approvedSha256,
                                      Clock::time_point now) const {
    checkFolders();
    const std::string& label = approved.label;
    const std::string target = path(label);
    const std::string nothing = "nothing was written";
    std::optional<BytesRead> read;
    try {
        read.emplace(readBytesWithIdentity(label));
    } catch (const JobStoreError& e) {
        if (e.kind() == JobStoreError::Kind::notFound) {
            throw JobStoreError::conflict(label + " has no job file to set aside; " + nothing);
        }
        // invalid means that something stands there which is no usable job file, such as a link or
        // a file over the limit. It can still be moved aside, so read stays empty and the callback
        // skips the identity check.
        if (e.kind() != JobStoreError::Kind::invalid) {
            throw;
        }
    }
    ensureTrashDir();
    const std::string bytes = encodeForWrite(approved);
    const std::string newHash = LedgerHash::sha256Hex(bytes);
    // Written before the ledger update, so that the old file is moved only when its replacement is
    // complete.
    const std::string temporary = writeTemporary(label, bytes);
    struct stat written {};
    if (files_->lstat(temporary.c_str(), &written) != 0) {
        const int error = errno;
        files_->unlink(temporary.c_str());
        throw JobStoreError::io("cannot inspect " + temporary + ": " + errorText(error));
    }
    const std::int64_t removedAt = wholeSecondsSinceEpoch(now);

    std::string destination;
    bool inPlace = false;
    // After a failed ledger write: the new file goes and the one set aside
    // comes back; why not when it cannot.
    auto undo = [&]() -> std::optional<std::string> {
        struct stat info {};
        // Only the file written here is unlinked, known by device and inode. One that another
        // writer put there stays, and renameExclusive then fails instead of overwriting it.
        if (files_->lstat(target.c_str(), &info) == 0 && info.st_dev == written.st_dev &&
            info.st_ino == written.st_ino) {
            files_->unlink(target.c_str());
        }
        if (const int error = renameExclusive(destination, target, *files_); error != 0) {
            return "cannot move " + destination + " back: " + errorText(error);
        }
        syncJobsDir();
        return std::nullopt;
    };
    try {
        ledger_.update(ledgerWait_, [&](HashLedger& ledger) {
            if (!approvesHash(ledger, label, std::string(approvedSha256))) {
                throw JobStoreError::conflict("the hash ledger no longer approves the version of " + label +
                                              " that runs; " + nothing);
            }
            // What stands at the path now: the file read above, or, for one
            // that could not be read as a job file, whatever is there.
            struct stat info {};
            if (files_->lstat(target.c_str(), &info) != 0) {
                throw JobStoreError::conflict(label + " was removed while it was being switched off; " +
                                              nothing);
            }
            if (read) {
                requireIdentity(label, read->identity, "while it was being switched off", nothing);
                if (read->identity.sha256 == approvedSha256) {
                    throw JobStoreError::conflict(target + " is the approved file; " + nothing);
                }
            }
            requireSigner(ledger, nothing);
            // Each pass tries another name for the same second: sequence 0 first, then 1 when that
            // name is taken, up to the limit. The call that finds the name free also moves the
            // file, so no other process can take the name in between. Errors other than EEXIST end
            // the loop.
            for (int sequence = 0; destination.empty(); ++sequence) {
                if (sequence > kMaxTrashSequence) {
                    throw JobStoreError::io("too many trashed copies of " + label + " in " + trashDir_ +
                                            "; " + nothing);
                }
                const std::string candidate = trashDir_ + "/" + trashFileName(label, removedAt, sequence);
                const int error = renameExclusive(target, candidate, *files_);
                if (error == 0) {
                    destination = candidate;
                } else if (error != EEXIST) {
                    throw JobStoreError::io("cannot move " + target + " to the trash: " + errorText(error) +
                                            "; " + nothing);
                }
            }
            if (files_->link(temporary.c_str(), target.c_str()) != 0) {
                const int error = errno;
                if (error == EEXIST) {
                    // Someone wrote a new file meanwhile: it stays, and so
                    // does the one set aside, where the owner can find it.
                    throw JobStoreError::conflict(target +
                                                  " was written while it was being switched off; the file "
                                                  "that stood there is in " +
                                                  destination + "; nothing else was written");
                }
                const std::optional<std::string> stuck = undo();
                throw JobStoreError::io("cannot write " + target + ": " + errorText(error) + "; " +
                                        (stuck ? *stuck : nothing));
            }
            inPlace = true;
            // Unlike trash, this keeps no proof for the file set aside, since that one was not the
            // approved file.
            ledger.recordSha256(label, newHash);
        });
    } catch (const JobStoreError&) {
        files_->unlink(temporary.c_str());
        throw;
    } catch (const std::exception& e) {
        files_->unlink(temporary.c_str());
        const std::string why = dynamic_cast<const LedgerError*>(&e) != nullptr
                                    ? static_cast<const LedgerError&>(e).describe()
                                    : std::string(e.what());
        if (!inPlace) {
            if (const auto* ledgerError = dynamic_cast<const LedgerError*>(&e)) {
                throw ledgerFailure(*ledgerError, nothing);
            }
            throw JobStoreError::io(ledgerUnusable(why));
        }
        if (const std::optional<std::string> stuck = undo()) {
            log_.error("jobstore.setaside.undo.failed",
                       {{"label", label}, {"error", *stuck}, {"aside", destination}});
            throw JobStoreError::io("the hash ledger could not be written (" + why + ") and " + *stuck +
                                    "; " + target + " holds the approved job, which is not recorded");
        }
        throw JobStoreError::io("the hash ledger could not be written (" + why +
                                "); the job file was put back as it was; nothing was written");
    }
    files_->unlink(temporary.c_str());
    syncJobsDir();
    return SetAside{bytes, destination};
}

// ---------------------------------------------------------------- trash

void JobStore::checkTrashPrivate(bool mayCreate) const {
    const std::string notPrivate =
        trashDir_ + " is not a private directory of yours (a symlink, someone else's, or not 0700)";
    struct stat info {};
    if (files_->lstat(trashDir_.c_str(), &info) != 0) {
        const int error = errno;
        // A caller that only reads has nothing to load from a missing folder, so it gets the same
        // refusal as for one that is not private.
        if (!mayCreate) {
            throw JobStoreError::io(notPrivate);
        }
        if (error != ENOENT) {
            throw JobStoreError::io("cannot create " + trashDir_ + ": " + errorText(error));
        }
        // EEXIST means that another process made the folder first; the lstat that follows puts it
        // through the same test of owner and mode.
        if (files_->mkdir(trashDir_.c_str(), 0700) != 0 && errno != EEXIST) {
            const int mkdirError = errno;
            throw JobStoreError::io("cannot create " + trashDir_ + ": " + errorText(mkdirError));
        }
        if (files_->lstat(trashDir_.c_str(), &info) != 0) {
            throw JobStoreError::io("cannot inspect " + trashDir_);
        }
    }
    // 077 covers the permissions of group and others: 0700 & 077 is 0 and passes, 0750 & 077 is
    // 050 and is refused. The mode is not corrected here.
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::getuid() || (info.st_mode & 077) != 0) {
        throw JobStoreError::io(notPrivate);
    }
}

void JobStore::ensureTrashDir() const {
    checkTrashPrivate(true);
}

// Moves the job file to the trash and, in the same ledger update, turns its approval into a proof
// stored under the trash file name, which restore asks for later. When the ledger cannot be read
// the file is still moved, but without a proof.
std::string JobStore::trash(std::string_view label, Clock::time_point now) const {
    checkFolders();
    if (!exists(label)) {
        throw JobStoreError::notFound(std::string(label));
    }
    ensureTrashDir();
    const std::int64_t removedAt = wholeSecondsSinceEpoch(now);
    const std::string source = path(label);

    std::string destination;
    std::string fileName;
    const std::optional<std::string> unrecorded = changeOrMoveOnly([&](HashLedger& ledger) {
        // Read under the lock: these are the bytes that move.
        const std::optional<std::string> bytes = readJobBytes(*files_, source);
        destination.clear();
        // Label, removal time and sequence number make up the name, so two removals of one label
        // within a second get different files. renameExclusive answers a taken name with EEXIST
        // and leaves the file there alone.
        for (int sequence = 0; destination.empty(); ++sequence) {
            if (sequence > kMaxTrashSequence) {
                throw JobStoreError::io("too many trashed copies of " + std::string(label) + " in " +
                                        trashDir_);
            }
            fileName = trashFileName(label, removedAt, sequence);
            const std::string candidate = trashDir_ + "/" + fileName;
            const int error = renameExclusive(source, candidate, *files_);
            if (error == 0) {
                destination = candidate;
            } else if (error == ENOENT) {
                throw JobStoreError::notFound(std::string(label));
            } else if (error != EEXIST) {
                throw JobStoreError::io("cannot move " + source + " to the trash: " + errorText(error));
            }
        }
        syncJobsDir();

        // Clears entries whose file has left the trash, for example one deleted by hand. The names
        // are gathered first, because erasing while looping over the same table could invalidate
        // the iterator. When the folder cannot be listed nothing is dropped, as each entry would
        // look gone.
        if (const auto listing = listFolder(trashDir_)) {
            std::vector<std::string> gone;
            for (const auto& [name, hash] : ledger.trashed) {
                if (!listing->contains(name)) {
                    gone.push_back(name);
                }
            }
            for (const auto& [name, entry] : ledger.unverifiedTrashed) {
                if (!listing->contains(name)) {
                    gone.push_back(name);
                }
            }
            for (const auto& name : gone) {
                ledger.forgetTrashed(name);
            }
        }
        // The approval of the bytes moved goes with them, and so does an
        // approval of bytes no longer on disk: bytes moved back by hand wait
        // for the owner again, and only the proof brings the approval back,
        // through restore. An approval of a file that stands at the path
        // again is not this removal's to drop.
        const bool approved = bytes && ledger.approves(label, *bytes);
        struct stat info {};
        if (approved || files_->lstat(source.c_str(), &info) != 0) {
            ledger.remove(label);
        }
        // The proof ties the trash file name to these bytes, so a copy that is edited in the trash
        // does not pass for the approved one.
        if (approved) {
            ledger.recordTrashed(fileName, *bytes);
        }
    });
    // The file is in the trash by now, so a ledger failure is logged and not thrown, and the
    // caller still gets the path.
    if (unrecorded) {
        log_.error("trash.proof.unrecorded", {{"file", fileName}, {"error", *unrecorded}});
    }
    return destination;
}

// Without a label the copies of all jobs are returned. Names that do not parse as trash names are
// passed over, and a folder that is missing or cannot be listed gives an empty result.
// trashedBefore sets the final order, not the listing.
std::vector<TrashedJob> JobStore::trashedCopies(std::optional<std::string_view> label) const {
    std::vector<TrashedJob> copies;
    const auto listing = listFolder(trashDir_);
    if (!listing) {
        return copies;
    }
    for (const auto& name : *listing) {
        auto copy = parseTrashName(name, trashDir_);
        if (!copy || (label && copy->label != *label)) {
            continue;
        }
        copies.push_back(std::move(*copy));
    }
    std::sort(copies.begin(), copies.end(), trashedBefore);
    return copies;
}

// Reads and checks a trash file without moving it. The bytes, device and inode come from one
// descriptor, so restore can tell later whether the file it moved is the one that was read here.
JobStore::LoadedTrash JobStore::loadTrashed(const TrashedJob& copy) const {
    checkFolders();
    const std::string& name = copy.fileName;
    // The name is appended to the trash folder's path: a slash could lead out of that folder, and
    // a zero byte would end the path early in c_str().
    if (name.find('/') != std::string::npos || name.find('\0') != std::string::npos ||
        name.starts_with('.')) {
        throw JobStoreError::invalid({name + " is not a trash file name"});
    }
    checkTrashPrivate(false);

    const std::string file = trashDir_ + "/" + name;
    // O_NOFOLLOW refuses a link, and O_NONBLOCK keeps the open from waiting on a FIFO, which the
    // test for a regular file then turns away.
    const int fd = files_->open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0);
    if (fd < 0) {
        const int error = errno;
        if (error == ENOENT) {
            throw JobStoreError::notFound(copy.label);
        }
        throw JobStoreError::io("cannot open " + file + ": " + errorText(error));
    }
    UniqueFd guard(*files_, fd);
    struct stat info {};
    if (files_->fstat(fd, &info) != 0) {
        throw JobStoreError::io("cannot inspect " + file);
    }
    if (!S_ISREG(info.st_mode) || info.st_size > kMaxJobFileBytes) {
        throw JobStoreError::invalid({file + " is not a regular file of reasonable size"});
    }
    std::string data(static_cast<std::size_t>(info.st_size), '\0');
    std::size_t got = 0;
    // read may return fewer bytes than asked for, so the loop runs until the size given by fstat
    // is reached. An interrupted call is repeated. An end of file before that size means that the
    // file shrank, and is an error.
    while (got < data.size()) {
        const ssize_t n = files_->read(fd, data.data() + got, data.size() - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            throw JobStoreError::io("cannot read " + file);
        }
        got += static_cast<std::size_t>(n);
    }

    std::optional<JobDefinition> job;
    try {
        job = JobDefinition::decode(data);
    } catch (const std::exception&) {
        throw JobStoreError::invalid({file + " is not valid JSON for a job"});
    }
    // The copy is chosen by the label in its name, but restore takes the target path from the
    // label in its content, so the two must agree.
    if (job->label != copy.label) {
        throw JobStoreError::invalid(
            {file + " holds the job '" + job->label + "', not '" + copy.label + "'"});
    }
    const auto issues = job->validate();
    if (ValidationIssue::containsError(issues)) {
        std::vector<std::string> lines{file};
        for (const auto& issue : issues) {
            if (issue.isError()) {
                lines.push_back(issue.summary());
            }
        }
        throw JobStoreError::invalid(std::move(lines));
    }
    return LoadedTrash{std::move(*job), std::move(data), widenedDevice(info.st_dev),
                       static_cast<std::uint64_t>(info.st_ino)};
}

JobDefinition JobStore::readTrashed(const TrashedJob& copy) const {
    return loadTrashed(copy).job;
}

// Moves a trashed copy back and says whether it is approved. A missing or expired proof does not
// stop the move: the file returns unapproved, together with the reason. A label that already has a
// file is refused, first by the exists test and finally by the exclusive rename.
JobStore::RestoreOutcome JobStore::restore(const TrashedJob& copy, Clock::time_point now) const {
    LoadedTrash loaded = loadTrashed(copy);
    const std::string& label = loaded.job.label;
    if (exists(label)) {
        throw JobStoreError::exists(label);
    }
    ensureJobsDir();

    const std::string loadedHash = LedgerHash::sha256Hex(loaded.data);
    if (beforeCreate_) {
        beforeCreate_();
    }
    const std::string source = trashDir_ + "/" + copy.fileName;
    const std::string target = path(label);
    std::optional<RestoreOutcome> outcome;
    const std::optional<std::string> unrecorded = changeOrMoveOnly([&](HashLedger& ledger) {
        // What the proof allows, judged before the move.
        std::optional<RestoreOutcome> refused;
        if (!ledger.trashedProof(copy.fileName, loaded.data)) {
            refused = RestoreOutcome::unapproved(
                "these bytes were not approved when " + label +
                " was removed (edited or added in the trash, or unapproved then); review and approve with "
                "'marnowctl approve'");
        } else if (secondsSinceEpoch(now) - static_cast<double>(copy.removedAt) > trashRetention_) {
            // The comparison is strict: with a retention of 30 days, an age of exactly 2,592,000
            // seconds still counts, and one second more does not. The text gives whole days, so a
            // retention of 36 hours reads as 1.
            const auto days = static_cast<std::int64_t>(trashRetention_ / kSecondsPerDay);
            refused = RestoreOutcome::unapproved("the approval proof for " + copy.fileName +
                                                 " expired (retention " + std::to_string(days) +
                                                 " days); review and approve with 'marnowctl approve'");
        }
        if (const int error = renameExclusive(source, target, *files_); error != 0) {
            if (error == EEXIST) {
                throw JobStoreError::exists(label);
            }
            throw JobStoreError::io("cannot restore " + copy.fileName + ": " + errorText(error));
        }
        syncJobsDir();
        // Dropped after a refusal too, since the trash no longer holds a file of this name.
        ledger.forgetTrashed(copy.fileName);
        if (refused) {
            outcome = std::move(refused);
            return;
        }
        // The file moved must be the one whose proof was checked.
        struct stat info {};
        // loadTrashed read the file before the ledger was held, so what arrived at the target is
        // checked once more. The bytes decide whether the hash is recorded; device and inode only
        // decide what the owner is told.
        const bool sameFile = files_->lstat(target.c_str(), &info) == 0 &&
                              widenedDevice(info.st_dev) == loaded.device &&
                              static_cast<std::uint64_t>(info.st_ino) == loaded.inode;
        const auto bytes = readJobBytes(*files_, target);
        const bool sameBytes = bytes && LedgerHash::sha256Hex(*bytes) == loadedHash;
        if (!sameBytes) {
            outcome = RestoreOutcome::unapproved(
                "the file in the trash changed while it was being restored; review and approve with "
                "'marnowctl approve'");
        } else if (!sameFile) {
            // Those bytes hold a valid proof, whichever file carries them:
            // they stay approved, but the owner is told to look.
            ledger.recordSha256(label, loadedHash);
            outcome = RestoreOutcome::unapproved(
                "a different file with the same bytes replaced the trashed one while it was being restored; "
                "review and approve with 'marnowctl approve'");
        } else {
            ledger.recordSha256(label, loadedHash);
            outcome = RestoreOutcome::approved();
        }
    });
    if (unrecorded) {
        log_.error("trash.proof.unforgotten", {{"file", copy.fileName}, {"error", *unrecorded}});
        // An approval that did not reach the ledger does not count, so the outcome becomes
        // unapproved, although the file has been moved back.
        if (outcome && outcome->isApproved()) {
            outcome = RestoreOutcome::unapproved("the approval could not be recorded (" + *unrecorded +
                                                 "); review and approve with 'marnowctl approve'");
        }
    }
    return outcome.value_or(RestoreOutcome::unapproved("review and approve with 'marnowctl approve'"));
}

// Drops proofs that are too old for restore or whose file is gone; the trash files themselves are
// not touched. Returns the number dropped. A failed update is logged and gives 0, so a caller need
// not handle it.
int JobStore::pruneExpiredTrashProofs(Clock::time_point now) const {
    const auto first = ledger_.read();
    const HashLedger* seen = first.ifOk();
    // A ledger that is not sealed is left alone. The update below tests this again, because the
    // ledger may have changed since this read.
    if (seen == nullptr || seen->sealState != SealState::sealed || seen->trashed.empty()) {
        return 0;
    }
    const auto listing = listFolder(trashDir_);
    const double nowSeconds = secondsSinceEpoch(now);
    // A name that gives no removal time is due only when its file is gone. When the folder cannot
    // be listed the age alone decides; otherwise one failed listing would drop proofs that still
    // count.
    auto due = [&](const std::string& name) {
        if (listing && !listing->contains(name)) {
            return true;
        }
        const auto removedAt = trashRemovalTime(name);
        return removedAt && nowSeconds - static_cast<double>(*removedAt) > trashRetention_;
    };
    if (std::none_of(seen->trashed.begin(), seen->trashed.end(),
                     [&](const auto& entry) { return due(entry.first); })) {
        return 0;
    }

    int count = 0;
    try {
        ledger_.update(ledgerWait_, [&](HashLedger& ledger) {
            count = 0;
            if (ledger.sealState != SealState::sealed) {
                return;
            }
            std::vector<std::string> dropping;
            // Judged anew on the ledger as it stands inside the update, not on the copy read
            // above. The names are gathered first so that the loop does not erase under its own
            // iterator.
            for (const auto& [name, hash] : ledger.trashed) {
                if (due(name)) {
                    dropping.push_back(name);
                }
            }
            for (const auto& name : dropping) {
                ledger.forgetTrashed(name);
            }
            count = static_cast<int>(dropping.size());
        });
    } catch (const std::exception& e) {
        log_.error("trash.prune.failed", {{"error", e.what()}});
        return 0;
    }
    return count;
}

// ---------------------------------------------------------------- review survey

OnDisk JobStore::onDisk(std::string_view label, const HashLedger* ledger) const {
    checkFolders();
    const std::string file = path(label);
    struct stat info {};
    if (files_->lstat(file.c_str(), &info) != 0) {
        const int error = errno;
        if (error == ENOENT) {
            throw JobStoreError::notFound(std::string(label));
        }
        throw JobStoreError::io("cannot read " + file + ": " + errorText(error));
    }
    // Built once because two places refuse with it: the test on the lstat result, and the read,
    // which may find another file by then.
    const JobStoreError unreasonable =
        JobStoreError::invalid({"file " + file, "not a regular file of reasonable size"});
    if (!S_ISREG(info.st_mode) || info.st_size > kMaxJobFileBytes) {
        throw unreasonable;
    }
    const FileRead read = readRegularFile(file, kMaxJobFileBytes, Links::refuse, *files_);
    if (read.error) {
        const FileError& error = *read.error;
        if (error.missing()) {
            throw JobStoreError::notFound(std::string(label));
        }
        if (error.problem == FileProblem::system) {
            throw JobStoreError::io("cannot read " + file);
        }
        throw unreasonable;
    }
    const std::string& data = read.bytes;
    return summarizeJobFile(label, data, ledger);
}

// One bad file does not end the survey: it goes to unapprovable with its reason, and the loop
// carries on. When the folders themselves fail their check, a single entry stands for all of them
// and no job file is read.
Survey JobStore::survey(const HashLedger* ledger) const {
    Survey result;
    try {
        checkFolders();
    } catch (const JobStoreError& e) {
        result.unapprovable.push_back({"(jobs directory)", reviewReason(e)});
        return result;
    }
    for (const auto& label : labelsOnDisk()) {
        try {
            result.files.push_back(onDisk(label, ledger));
        } catch (const std::exception& e) {
            result.unapprovable.push_back({label, reviewReason(e)});
        }
    }
    return result;
}

std::vector<std::string> JobStore::labelsOnDisk() const {
    std::vector<std::string> labels;
    const auto listing = listFolder(jobsDir_);
    if (!listing) {
        return labels;
    }
    for (const auto& name : *listing) {
        // Temporary files and the .old links of a swap start with a dot and are left out here.
        if (name.ends_with(".json") && !name.starts_with('.')) {
            labels.push_back(name.substr(0, name.size() - 5));
        }
    }
    // The listing was sorted with the endings on, where "a-b.json" comes before "a.json" because
    // '-' sorts before '.'. Without the endings "a" belongs before "a-b", so the labels are sorted
    // again.
    std::sort(labels.begin(), labels.end());
    return labels;
}

}  // namespace marnow
