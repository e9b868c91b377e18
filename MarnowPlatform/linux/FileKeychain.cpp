#include "MarnowPlatform/linux/FileKeychain.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <variant>

#include "MarnowPlatform/fs/AtomicWrite.hpp"
#include "MarnowPlatform/fs/LockFile.hpp"
#include "MarnowPlatform/fs/PathText.hpp"
#include "MarnowPlatform/fs/UniqueFd.hpp"
#include "MarnowPlatform/util/SecureBytes.hpp"
#include "core/ledger/LedgerError.hpp"

namespace marnow {
namespace {

constexpr double kLockWaitSeconds = 10.0;

void setProblem(std::string* problem, std::string text) {
    if (problem != nullptr) {
        *problem = std::move(text);
    }
}

// Wipes a string that held item data.
void wipe(std::string& text) {
    secureErase(text.data(), text.size());
    text.clear();
}

OSStatus checkFolder(const std::string& folder, uid_t owner, std::string* problem) {
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0) {
        const int error = errno;
        setProblem(problem, "cannot inspect " + folder + ": " + errnoText(error));
        return error == ENOENT ? KeychainStatus::noSuchKeychain : KeychainStatus::ioError;
    }
    if (!S_ISDIR(info.st_mode)) {
        setProblem(problem, folder + " is not a real folder (a symbolic link or a file)");
        return KeychainStatus::invalidKeychain;
    }
    if (info.st_uid != owner) {
        setProblem(problem, folder + " is owned by uid " + std::to_string(info.st_uid) + ", not " +
                                std::to_string(owner));
        return KeychainStatus::invalidKeychain;
    }
    if ((info.st_mode & 077) != 0) {
        setProblem(problem, folder + " is open to group or other; fix it with chmod 700");
        return KeychainStatus::invalidKeychain;
    }
    return KeychainStatus::success;
}

OSStatus readChecked(const std::string& path, uid_t owner, KeychainContent& content, std::string* problem) {
    const OSStatus folderStatus = checkFolder(parentFolder(path), owner, problem);
    if (folderStatus != KeychainStatus::success) {
        return folderStatus;
    }
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) {
        const int error = errno;
        if (error == ENOENT) {
            setProblem(problem, path + " does not exist");
            return KeychainStatus::noSuchKeychain;
        }
        if (error == ELOOP) {
            setProblem(problem, path + " is a symbolic link");
            return KeychainStatus::invalidKeychain;
        }
        setProblem(problem, "cannot open " + path + ": " + errnoText(error));
        return KeychainStatus::ioError;
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) {
        setProblem(problem, "cannot inspect " + path + ": " + errnoText(errno));
        return KeychainStatus::ioError;
    }
    if (!S_ISREG(info.st_mode)) {
        setProblem(problem, path + " is not a regular file");
        return KeychainStatus::invalidKeychain;
    }
    if (info.st_uid != owner) {
        setProblem(problem, path + " is owned by uid " + std::to_string(info.st_uid) + ", not " +
                                std::to_string(owner));
        return KeychainStatus::invalidKeychain;
    }
    if ((info.st_mode & 077) != 0) {
        setProblem(problem, path + " is open to group or other; fix it with chmod 600");
        return KeychainStatus::invalidKeychain;
    }
    if (info.st_size > FileKeychain::kMaxSize) {
        setProblem(problem, path + " is larger than 4 MiB");
        return KeychainStatus::invalidKeychain;
    }
    std::string bytes;
    bytes.resize(static_cast<std::size_t>(FileKeychain::kMaxSize) + 1);
    std::size_t have = 0;
    while (have < bytes.size()) {
        const ssize_t n = ::read(fd.get(), bytes.data() + have, bytes.size() - have);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            const int error = errno;
            wipe(bytes);
            setProblem(problem, "cannot read " + path + ": " + errnoText(error));
            return KeychainStatus::ioError;
        }
        if (n == 0) {
            break;
        }
        have += static_cast<std::size_t>(n);
    }
    if (have > static_cast<std::size_t>(FileKeychain::kMaxSize)) {
        wipe(bytes);
        setProblem(problem, path + " is larger than 4 MiB");
        return KeychainStatus::invalidKeychain;
    }
    bytes.resize(have);
    auto decoded = KeychainContent::decode(bytes);
    wipe(bytes);
    if (auto* error = std::get_if<std::string>(&decoded)) {
        setProblem(problem, path + " is not a keychain: " + *error);
        return KeychainStatus::invalidKeychain;
    }
    content = std::move(std::get<KeychainContent>(decoded));
    return KeychainStatus::success;
}

void wipe(KeychainContent& content) {
    for (auto& item : content.items) {
        wipe(item.data);
    }
}

}  // namespace

OSStatus FileKeychain::read(KeychainContent& content, std::string* problem) const {
    return readChecked(path_, ownerUid_, content, problem);
}

bool FileKeychain::isUnlocked() const {
    KeychainContent content;
    const bool unlocked = read(content) == KeychainStatus::success && !content.locked;
    wipe(content);
    return unlocked;
}

OSStatus FileKeychain::update(const Change& change, std::string* problem) const {
    try {
        return withLockFile(path_ + ".lock", kLockWaitSeconds, [&]() -> OSStatus {
            KeychainContent content;
            OSStatus status = read(content, problem);
            if (status == KeychainStatus::success) {
                status = change(content);
                if (status == KeychainStatus::success) {
                    std::string bytes = content.encode();
                    try {
                        atomicWrite(bytes, path_);
                    } catch (...) {
                        wipe(bytes);
                        throw;
                    }
                    wipe(bytes);
                }
            }
            wipe(content);
            return status;
        });
    } catch (const LedgerError& error) {
        setProblem(problem, error.what());
        return KeychainStatus::ioError;
    }
}

OSStatus FileKeychain::create(std::string* problem) const {
    const std::string folder = parentFolder(path_);
    // Missing folders on the way (a fresh home has no Library) are made
    // private too.
    for (std::size_t slash = folder.find('/', 1);; slash = folder.find('/', slash + 1)) {
        const std::string step = folder.substr(0, slash);
        if (::mkdir(step.c_str(), 0700) != 0 && errno != EEXIST) {
            setProblem(problem, "cannot create " + step + ": " + errnoText(errno));
            return KeychainStatus::ioError;
        }
        if (slash == std::string::npos) {
            break;
        }
    }
    const OSStatus folderStatus = checkFolder(folder, ownerUid_, problem);
    if (folderStatus != KeychainStatus::success) {
        return folderStatus;
    }
    try {
        return withLockFile(path_ + ".lock", kLockWaitSeconds, [&]() -> OSStatus {
            struct stat info {};
            if (::lstat(path_.c_str(), &info) == 0) {
                KeychainContent existing;
                const OSStatus status = read(existing, problem);
                wipe(existing);
                return status;
            }
            const std::string temporary = path_ + "." + randomUUIDText() + ".tmp";
            atomicWrite(KeychainContent{}.encode(), temporary);
            const int error = renameExclusive(temporary, path_);
            if (error != 0) {
                ::unlink(temporary.c_str());
                setProblem(problem, "cannot create " + path_ + ": " + errnoText(error));
                return KeychainStatus::ioError;
            }
            return KeychainStatus::success;
        });
    } catch (const LedgerError& error) {
        setProblem(problem, error.what());
        return KeychainStatus::ioError;
    }
}

OSStatus FileKeychain::setLocked(bool locked, std::string* problem) const {
    return update(
        [locked](KeychainContent& content) {
            content.locked = locked;
            return KeychainStatus::success;
        },
        problem);
}

OSStatus FileKeychain::copyItem(std::string_view service, std::string_view account, GenericPasswordItem& item,
                                std::string* problem) const {
    KeychainContent content;
    const OSStatus status = read(content, problem);
    if (status != KeychainStatus::success) {
        return status;
    }
    const GenericPasswordItem* found = content.find(service, account);
    if (found == nullptr) {
        wipe(content);
        setProblem(problem, "no such item");
        return KeychainStatus::itemNotFound;
    }
    item = GenericPasswordItem{found->service, found->account, found->label, {}, found->access};
    wipe(content);
    return KeychainStatus::success;
}

OSStatus FileKeychain::copyData(std::string_view service, std::string_view account,
                                const std::optional<std::string>& callerIdentity, std::string& data,
                                std::string* problem) const {
    KeychainContent content;
    const OSStatus status = read(content, problem);
    if (status != KeychainStatus::success) {
        return status;
    }
    OSStatus result = KeychainStatus::success;
    const GenericPasswordItem* found = content.find(service, account);
    if (found == nullptr) {
        setProblem(problem, "no such item");
        result = KeychainStatus::itemNotFound;
    } else if (content.locked) {
        setProblem(problem, "the keychain is locked");
        result = KeychainStatus::interactionNotAllowed;
    } else if (!found->access.allowsRead(callerIdentity)) {
        setProblem(problem,
                   "the item's access list does not trust " + callerIdentity.value_or("this program"));
        result = KeychainStatus::interactionNotAllowed;
    } else {
        data = found->data;
    }
    wipe(content);
    return result;
}

OSStatus FileKeychain::add(const GenericPasswordItem& item, std::string* problem) const {
    return update(
        [&](KeychainContent& content) {
            if (content.locked) {
                setProblem(problem, "the keychain is locked");
                return KeychainStatus::interactionNotAllowed;
            }
            if (content.find(item.service, item.account) != nullptr) {
                setProblem(problem, "an item with this service and account exists");
                return KeychainStatus::duplicateItem;
            }
            content.items.push_back(item);
            return KeychainStatus::success;
        },
        problem);
}

OSStatus FileKeychain::remove(std::string_view service, std::string_view account,
                              std::string* problem) const {
    return update(
        [&](KeychainContent& content) {
            if (content.locked) {
                setProblem(problem, "the keychain is locked");
                return KeychainStatus::interactionNotAllowed;
            }
            if (!content.remove(service, account)) {
                setProblem(problem, "no such item");
                return KeychainStatus::itemNotFound;
            }
            return KeychainStatus::success;
        },
        problem);
}

std::string keychainStatusText(OSStatus status) {
    return std::string(keychainStatusMeaning(status)) + " (" + std::to_string(status) + ")";
}

}  // namespace marnow
