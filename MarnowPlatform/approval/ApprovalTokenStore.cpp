#include "MarnowPlatform/approval/ApprovalTokenStore.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <limits>
#include <memory>

#include "MarnowPlatform/fs/AtomicWrite.hpp"
#include "MarnowPlatform/fs/PathText.hpp"
#include "MarnowPlatform/fs/UniqueFd.hpp"
#include "core/SupportLayout.hpp"
#include "core/crypto/Hex.hpp"
#include "core/json/JSON.hpp"
#include "core/ledger/LedgerError.hpp"
#include "core/ledger/LedgerHash.hpp"

namespace marnow {
namespace {

constexpr std::size_t kLabelHashDigits = 16;

std::string notRegularText() {
    return "not a regular file of at most " + std::to_string(ApprovalTokenStore::maxTokenBytes) + " bytes";
}

// Reads from `fd` to the end in chunks, at most `limit` + 1 bytes; a read
// interrupted by a signal is repeated. Gives the errno of a failed read.
int readAll(FileEnv& env, int fd, std::size_t limit, std::string& out) {
    char buffer[ApprovalTokenStore::readChunkBytes];
    for (;;) {
        const ssize_t n = env.read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        if (n == 0) {
            return 0;
        }
        out.append(buffer, static_cast<std::size_t>(n));
        if (out.size() > limit) {
            return 0;
        }
    }
}

// The text of a LockFile failure without the lock's path, as this store
// words it: "cannot open the lock: <reason>" when the file could not be
// opened, the bare system text when it could not be locked.
std::string lockFailureText(const LedgerError& error, const std::string& lockPath) {
    const std::string& message = error.message();
    const std::string openPrefix = "cannot open " + lockPath + ": ";
    const std::string lockPrefix = "cannot lock " + lockPath + ": ";
    if (message.rfind(openPrefix, 0) == 0) {
        return "cannot open the lock: " + message.substr(openPrefix.size());
    }
    if (message.rfind(lockPrefix, 0) == 0) {
        return message.substr(lockPrefix.size());
    }
    return "cannot open the lock: " + error.describe();
}

}  // namespace

ApprovalStoreError::ApprovalStoreError(Kind kind, std::string message)
    : kind_(kind), message_(std::move(message)) {
    if (kind_ == Kind::missing) {
        described_ = "missing";
    } else {
        described_ = "unreadable(";
        json::appendQuoted(described_, message_);
        described_ += ')';
    }
}

ApprovalTokenStore::ApprovalTokenStore(std::string tokenDir, std::string_view supportDir, FileEnv& env)
    : tokenDir_(std::move(tokenDir)),
      usedPath_(SupportLayout(std::string(supportDir)).approvalUsedFile()),
      lockPath_(SupportLayout(std::string(supportDir)).approvalUsedLock()),
      env_(&env) {}

std::string ApprovalTokenStore::tokenPath(std::string_view tokenDir, std::string_view label,
                                          std::string_view sha256) {
    std::string path(tokenDir);
    path += '/';
    path += LedgerHash::sha256Hex(label).substr(0, kLabelHashDigits);
    path += '.';
    path += sha256;
    path += ".json";
    return path;
}

bool ApprovalTokenStore::isTokenFileName(std::string_view name) noexcept {
    const std::size_t first = name.find('.');
    if (first == std::string_view::npos) {
        return false;
    }
    const std::size_t second = name.find('.', first + 1);
    if (second == std::string_view::npos || name.find('.', second + 1) != std::string_view::npos) {
        return false;
    }
    const std::string_view labelHash = name.substr(0, first);
    const std::string_view fileHash = name.substr(first + 1, second - first - 1);
    return labelHash.size() == kLabelHashDigits && hex::isLowerHex(labelHash) && fileHash.size() == 64 &&
           hex::isLowerHex(fileHash) && name.substr(second + 1) == "json";
}

std::string ApprovalTokenStore::read(std::string_view label, std::string_view sha256) const {
    const std::string path = tokenPath(tokenDir_, label, sha256);
    struct stat info {};
    if (env_->lstat(path.c_str(), &info) != 0) {
        if (errno == ENOENT) {
            throw ApprovalStoreError::missing();
        }
        throw ApprovalStoreError::unreadable(errnoText(errno));
    }
    if (!S_ISREG(info.st_mode) || info.st_size > static_cast<off_t>(maxTokenBytes)) {
        throw ApprovalStoreError::unreadable(notRegularText());
    }
    // O_NONBLOCK: should a FIFO be put in the file's place after the
    // inspection, opening it must not hang; the descriptor is judged again.
    const UniqueFd file(*env_, env_->open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0));
    if (file.get() < 0) {
        if (errno == ELOOP) {
            throw ApprovalStoreError::unreadable(notRegularText());
        }
        throw ApprovalStoreError::unreadable(errnoText(errno));
    }
    if (env_->fstat(file.get(), &info) != 0) {
        throw ApprovalStoreError::unreadable(errnoText(errno));
    }
    if (!S_ISREG(info.st_mode) || info.st_size > static_cast<off_t>(maxTokenBytes)) {
        throw ApprovalStoreError::unreadable(notRegularText());
    }
    std::string bytes;
    if (const int error = readAll(*env_, file.get(), maxTokenBytes, bytes); error != 0) {
        throw ApprovalStoreError::unreadable(errnoText(error));
    }
    if (bytes.size() > maxTokenBytes) {
        throw ApprovalStoreError::unreadable(notRegularText());  // it grew while being read
    }
    return bytes;
}

std::set<std::string> ApprovalTokenStore::usedNonces() const {
    std::string bytes;
    {
        const UniqueFd file(*env_, env_->open(usedPath_.c_str(), O_RDONLY | O_CLOEXEC, 0));
        if (file.get() < 0) {
            const int openError = errno;
            struct stat info {};
            // Nothing at the path (not even a dangling link): no nonce was
            // ever spent. Anything else that cannot be opened fails closed.
            if (openError == ENOENT && env_->lstat(usedPath_.c_str(), &info) != 0 && errno == ENOENT) {
                return {};
            }
            throw ApprovalStoreError::unreadable(std::string(usedFileName));
        }
        if (readAll(*env_, file.get(), std::numeric_limits<std::size_t>::max() - 1, bytes) != 0) {
            throw ApprovalStoreError::unreadable(std::string(usedFileName));
        }
    }
    const std::string notAList = std::string(usedFileName) + " is not a list";
    const json::ParseResult parsed = json::parse(bytes);
    const JSONValue::Array* array = parsed ? parsed.value().ifArray() : nullptr;
    if (array == nullptr) {
        throw ApprovalStoreError::unreadable(notAList);
    }
    std::set<std::string> nonces;
    for (const JSONValue& element : *array) {
        if (!element.isString()) {
            throw ApprovalStoreError::unreadable(notAList);
        }
        nonces.insert(element.asString());
    }
    return nonces;
}

LockFile ApprovalTokenStore::lock() const {
    // The lock lives in the support directory, which this store never
    // creates: a missing folder is reported as the lock file not opening.
    const std::string folder = parentFolder(lockPath_);
    struct stat info {};
    if (env_->lstat(folder.c_str(), &info) != 0) {
        throw ApprovalStoreError::unreadable("cannot open the lock: " + errnoText(errno));
    }
    try {
        return LockFile::acquire(lockPath_, std::numeric_limits<double>::infinity(), *env_);
    } catch (const LedgerError& error) {
        throw ApprovalStoreError::unreadable(lockFailureText(error, lockPath_));
    }
}

void ApprovalTokenStore::addNonceLocked(std::string_view nonce) const {
    const std::set<std::string> present = usedNonces();
    JSONValue::Array list;
    list.reserve(present.size() + 1);
    for (const std::string& old : present) {  // ascending
        list.emplace_back(old);
    }
    if (present.count(std::string(nonce)) == 0) {
        list.emplace_back(nonce);
    }
    try {
        atomicWrite(json::canonical(JSONValue(std::move(list))), usedPath_, *env_);
    } catch (const LedgerError& error) {
        throw ApprovalStoreError::unreadable("cannot write " + std::string(usedFileName) + ": " +
                                             error.describe());
    }
}

void ApprovalTokenStore::consume(std::string_view nonce) const {
    const LockFile held = lock();
    addNonceLocked(nonce);
}

ApprovalTokenDecision ApprovalTokenStore::consumeIfValid(std::string_view label, std::string_view sha256,
                                                         std::int64_t now,
                                                         const ApprovalSignatureChecker& checker) const {
    const LockFile held = lock();
    const std::string bytes = read(label, sha256);
    const auto token = ApprovalTokens::parse(bytes);
    if (!token) {
        return ApprovalTokenDecision::refused(std::string(malformedRefusal));
    }
    ApprovalTokenDecision decision = ApprovalTokens::check(*token, label, sha256, now, usedNonces(), checker);
    if (decision.isValid()) {
        addNonceLocked(decision.nonce());
    }
    return decision;
}

std::size_t ApprovalTokenStore::sweepOrphanedTokens() const {
    const int fd = env_->open(tokenDir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (fd < 0) {
        return 0;
    }
    DIR* raw = ::fdopendir(fd);
    if (raw == nullptr) {
        env_->close(fd);
        return 0;
    }
    const std::unique_ptr<DIR, int (*)(DIR*)> folder(raw, &::closedir);
    std::size_t removed = 0;
    while (const dirent* entry = ::readdir(folder.get())) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == ".." || isTokenFileName(name)) {
            continue;
        }
        const std::string path = tokenDir_ + "/" + std::string(name);
        struct stat info {};
        if (env_->lstat(path.c_str(), &info) != 0) {
            continue;
        }
        if ((S_ISREG(info.st_mode) || S_ISLNK(info.st_mode)) && env_->unlink(path.c_str()) == 0) {
            ++removed;
        }
    }
    return removed;
}

}  // namespace marnow
