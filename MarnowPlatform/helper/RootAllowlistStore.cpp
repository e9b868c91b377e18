/*
 * Answers whether a root job may run, and changes that answer, from two files that must agree: the
 * list of job specs and the ledger of their hashes. The load methods turn a failure into an empty
 * optional plus a reason, so decide() can give the gate a null pointer and an explanation. Changes
 * throw RootHelperStoreError instead: they judge the data folder, load the list, edit the copy in
 * memory, then write both files, in opposite orders for approve() and revoke(). Nothing is cached
 * between calls, so each one sees what is on disk at that moment.
 */
#include "MarnowPlatform/helper/RootAllowlistStore.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "MarnowPlatform/fs/AtomicWrite.hpp"
#include "MarnowPlatform/fs/UniqueFd.hpp"
#include "MarnowPlatform/ledger/RootOwnedLedgerSigner.hpp"
#include "core/Product.hpp"
#include "core/json/JSON.hpp"

namespace marnow {
namespace {

using Kind = RootHelperStoreError::Kind;

constexpr std::string_view kUnsafeAllowlist =
    "not a regular file of the helper's account, or writable by others";

// Without a default label, a compiler that checks switches can point out a new Kind that has no
// name here. The return after the switch covers a value outside the enum.
const char* kindName(Kind kind) noexcept {
    switch (kind) {
        case Kind::unsafeDirectory:
            return "unsafeDirectory";
        case Kind::allowlistUnusable:
            return "allowlistUnusable";
        case Kind::ledgerUnusable:
            return "ledgerUnusable";
        case Kind::invalid:
            return "invalid";
        case Kind::io:
            return "io";
    }
    return "io";
}

// 022 holds the write bits of group and others: 0644 & 022 is 0 and passes, 0664 & 022 is 020 and
// fails. Taking a stat result rather than a path lets the same rule judge the path before the open
// and the descriptor after it.
bool isFileOfTheHelper(const struct stat& info) noexcept {
    return S_ISREG(info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & 022) == 0;
}

// Runs a ledger change and turns its failures into the store's: a corrupt
// ledger is unusable, anything else (a lock time-out, a write) is io.
template <typename Change>
void updateLedger(const LedgerFile& ledger, Change change) {
    try {
        ledger.update(RootAllowlistStore::kLedgerWaitSeconds, change);
    } catch (const LedgerError& e) {
        if (e.kind() == LedgerError::Kind::corrupt) {
            throw RootHelperStoreError(Kind::ledgerUnusable, e.message());
        }
        throw RootHelperStoreError(Kind::io, e.describe());
    } catch (const std::exception& e) {
        throw RootHelperStoreError(Kind::io, e.what());
    }
}

}  // namespace

RootHelperPaths RootHelperPaths::production() {
    return RootHelperPaths{"/Library/Application Support/" + std::string(Product::supportDirName),
                           "/var/run/" + std::string(Product::helperLabel) + ".sock"};
}

std::string RootHelperPaths::socketDirectory() const {
    // "/var/run/x.sock" gives "/var/run". "/x.sock" has its last slash at 0, where the substring
    // would be empty, so it gives "/". "x.sock" has no slash and gives the current folder.
    const std::size_t slash = socketPath.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? std::string("/") : socketPath.substr(0, slash);
}

std::string RootHelperPaths::authoritySocketPath() const {
    const std::string folder = socketDirectory();
    // The root folder becomes an empty string, because "/" joined with "/" would start the path
    // with two slashes.
    return (folder == "/" ? std::string() : folder) + "/" + std::string(Product::helperLabel) +
           ".authority.sock";
}

RootHelperStoreError::RootHelperStoreError(Kind kind, std::string message)
    : kind_(kind), message_(std::move(message)) {
    // The text is built once, here, because describe() and what() are noexcept and hand out a
    // reference and a pointer into it.
    described_ = std::string(kindName(kind_)) + "(";
    json::appendQuoted(described_, message_);
    described_ += ")";
}

// ledger_ is built from the member paths_, since the parameter has been moved from by then. This
// relies on paths_ being declared before ledger_ in the class. env is kept as a pointer, so it
// must outlive the store.
RootAllowlistStore::RootAllowlistStore(RootHelperPaths paths, FileEnv& env)
    : paths_(std::move(paths)),
      env_(&env),
      ledger_(paths_.dataDir, std::make_shared<RootOwnedLedgerSigner>(paths_.ledgerKeyPath()), env) {}

void RootAllowlistStore::prepare() const {
    const std::string& path = paths_.dataDir;
    struct stat info {};
    if (env_->lstat(path.c_str(), &info) != 0) {
        // Only a missing folder leads to mkdir. Any other lstat failure leaves open what is there,
        // so it ends the call.
        if (errno != ENOENT) {
            throw RootHelperStoreError(Kind::io, "lstat " + path + ": " + std::strerror(errno));
        }
        if (env_->mkdir(path.c_str(), 0755) != 0) {
            throw RootHelperStoreError(Kind::io, "mkdir " + path + ": " + std::strerror(errno));
        }
        // A new folder goes through the same checks as an old one, with its real owner and mode;
        // the umask may have taken bits away from 0755. If another process creates the folder
        // between the first lstat and mkdir, mkdir fails and the result is io.
        if (env_->lstat(path.c_str(), &info) != 0) {
            throw RootHelperStoreError(Kind::io, "lstat " + path + ": " + std::strerror(errno));
        }
    }
    // lstat describes a link itself and not its target, so a symbolic link to a proper folder
    // fails here too.
    if (!S_ISDIR(info.st_mode)) {
        throw RootHelperStoreError(Kind::unsafeDirectory,
                                   path + " is not a directory (a symlink is refused)");
    }
    if (info.st_uid != ::geteuid()) {
        throw RootHelperStoreError(
            Kind::unsafeDirectory,
            path + " is owned by uid " + std::to_string(info.st_uid) + ", not by the helper's account");
    }
    if ((info.st_mode & 022) != 0) {
        throw RootHelperStoreError(Kind::unsafeDirectory, path + " is group- or other-writable");
    }
}

RootAllowlistStore::LoadedAllowlist RootAllowlistStore::loadAllowlist() const noexcept {
    try {
        const std::string path = paths_.allowlistPath();
        struct stat info {};
        if (env_->lstat(path.c_str(), &info) != 0) {
            // This is the one failure that counts as an empty list, so the first approve() can
            // start without a file. The others return no list, which makes approve() and revoke()
            // refuse instead of overwriting a file they could not examine.
            if (errno == ENOENT) {
                return {RootAllowlist{}, {}};
            }
            return {std::nullopt, std::string("cannot inspect: ") + std::strerror(errno)};
        }
        if (!isFileOfTheHelper(info)) {
            return {std::nullopt, std::string(kUnsafeAllowlist)};
        }
        // O_NOFOLLOW makes the open fail if a symbolic link has taken the file's place since
        // lstat, and O_NONBLOCK keeps a FIFO put there from blocking the helper.
        const UniqueFd file(*env_,
                            env_->open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0));
        if (file.get() < 0) {
            return {std::nullopt, std::string("cannot open: ") + std::strerror(errno)};
        }
        // What was opened must be what was judged.
        struct stat opened {};
        // The path can be replaced between lstat and open, so device and inode must match. Owner
        // and mode are tested again because they can change on the same inode.
        if (::fstat(file.get(), &opened) != 0 || opened.st_dev != info.st_dev ||
            opened.st_ino != info.st_ino || !isFileOfTheHelper(opened)) {
            return {std::nullopt, std::string(kUnsafeAllowlist)};
        }
        std::string data;
        std::vector<char> chunk(kReadChunk);
        // The size is tested before each read, so data can end up to one chunk past maxBytes. An
        // oversized file therefore reaches parse() as more than the limit, not as a prefix cut to
        // fit.
        while (data.size() <= RootAllowlist::maxBytes) {
            const ssize_t n = env_->read(file.get(), chunk.data(), chunk.size());
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                break;  // end of file, or a read error: what was read is judged
            }
            data.append(chunk.data(), static_cast<std::size_t>(n));
        }
        RootAllowlistParseResult parsed = RootAllowlist::parse(data);
        if (!parsed.ok()) {
            return {std::nullopt, parsed.error().text()};
        }
        return {std::move(parsed).list(), {}};
    } catch (const std::exception& e) {
        return {std::nullopt, e.what()};
    }
}

RootAllowlistStore::LoadedLedger RootAllowlistStore::loadLedger() const noexcept {
    try {
        HashLedger::LoadResult read = ledger_.read();
        if (read.isMissing()) {
            return {HashLedger(), {}};
        }
        if (const std::string* problem = read.ifCorrupt()) {
            return {std::nullopt, *problem};
        }
        HashLedger ledger = std::move(*read.ifOk());
        // Entries from before signing never carried a signature; they still
        // approve. An entry whose signature failed does not.
        for (auto it = ledger.unverifiedJobs.begin(); it != ledger.unverifiedJobs.end();) {
            if (!it->second.sig) {
                // The entry is copied before erase() destroys it, and erase() returns the next
                // element; advancing the old iterator afterwards would be undefined.
                ledger.jobs.insert_or_assign(it->first, it->second.sha256);
                it = ledger.unverifiedJobs.erase(it);
            } else {
                ++it;
            }
        }
        return {std::move(ledger), {}};
    } catch (const std::exception& e) {
        return {std::nullopt, e.what()};
    }
}

RootRunDecision RootAllowlistStore::decide(std::string_view label) const {
    const LoadedAllowlist allowlist = loadAllowlist();
    const LoadedLedger ledger = loadLedger();
    // When both files are unusable, the allowlist's reason is the one passed on.
    const std::string& reason = allowlist.list ? ledger.reason : allowlist.reason;
    return RootAllowlistGate::decide(label, allowlist.list ? &*allowlist.list : nullptr,
                                     ledger.ledger ? &*ledger.ledger : nullptr, reason);
}

void RootAllowlistStore::writeAllowlist(const RootAllowlist& list) const {
    try {
        atomicWrite(list.encoded(), paths_.allowlistPath(), *env_);
    } catch (const LedgerError& e) {
        throw RootHelperStoreError(Kind::io, e.describe());
    } catch (const std::exception& e) {
        throw RootHelperStoreError(Kind::io, e.what());
    }
}

void RootAllowlistStore::approve(const RootJobSpec& spec) const {
    // Validation comes before prepare(), so an invalid spec does not even create the data folder.
    try {
        spec.validate();
    } catch (const RootJobSpecError& e) {
        throw RootHelperStoreError(Kind::invalid, e.message());
    }
    prepare();
    LoadedAllowlist loaded = loadAllowlist();
    if (!loaded.list) {
        throw RootHelperStoreError(Kind::allowlistUnusable, loaded.reason);
    }
    try {
        // Only the copy in memory changes here, so a spec refused at this step leaves both files
        // as they were.
        loaded.list->approve(spec);
    } catch (const RootJobSpecError& e) {
        throw RootHelperStoreError(Kind::invalid, e.message());
    }
    // The ledger first: should the allowlist write fail, the allowlist
    // still holds the old spec (or none), which the new hash does not
    // approve.
    const std::string bytes = spec.canonicalData();
    updateLedger(ledger_, [&](HashLedger& ledger) { ledger.record(spec.label, bytes); });
    writeAllowlist(*loaded.list);
}

// If the ledger update fails, the call throws although the list has already been rewritten.
// Calling it again repeats both steps and so clears a ledger entry left behind.
void RootAllowlistStore::revoke(std::string_view label) const {
    prepare();
    LoadedAllowlist loaded = loadAllowlist();
    if (!loaded.list) {
        throw RootHelperStoreError(Kind::allowlistUnusable, loaded.reason);
    }
    loaded.list->revoke(label);
    // The allowlist first: once it no longer lists the job, nothing runs it,
    // whatever happens to the ledger write.
    writeAllowlist(*loaded.list);
    updateLedger(ledger_, [&](HashLedger& ledger) { ledger.remove(label); });
}

}  // namespace marnow
