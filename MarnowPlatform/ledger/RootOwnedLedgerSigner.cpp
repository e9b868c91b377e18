#include "MarnowPlatform/ledger/RootOwnedLedgerSigner.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "MarnowPlatform/fs/AtomicWrite.hpp"
#include "MarnowPlatform/fs/PathText.hpp"
#include "MarnowPlatform/fs/UniqueFd.hpp"
#include "MarnowPlatform/safety/RootOwnedPath.hpp"
#include "MarnowPlatform/util/SecureBytes.hpp"
#include "core/ledger/LedgerError.hpp"

namespace marnow {
namespace {

constexpr uid_t kRootUid = 0;

std::string octalMode(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

}  // namespace

std::shared_ptr<RootOwnedLedgerSigner> RootOwnedLedgerSigner::withKey(std::string_view key) {
    auto signer = std::make_shared<RootOwnedLedgerSigner>(std::string());
    const MutexLock lock(signer->mutex_);
    signer->signer_ = std::make_shared<const HMACLedgerSigner>(key);
    return signer;
}

RootOwnedLedgerSigner::KeyFileResult RootOwnedLedgerSigner::readKeyFile(const std::string& path) {
    KeyFileResult result;
    // The file and every folder above it, judged as the key pin is.
    const auto verdict = RootOwnedPath::judge(path, kRootUid, "/");
    if (verdict.isMissing()) {
        result.problem = verdict.text() + " is missing";
        return result;
    }
    if (verdict.isViolation()) {
        result.problem = verdict.text();
        return result;
    }

    // O_NONBLOCK keeps a FIFO put in place of the key from blocking the open.
    const UniqueFd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (file.get() < 0) {
        if (errno == ENOENT) {
            result.problem = path + " is missing";
        } else if (errno == ELOOP) {
            result.problem = path + " is a symbolic link";
        } else {
            result.problem = "cannot open " + path + ": " + errnoText(errno);
        }
        return result;
    }
    if (auto problem = RootOwnedPath::inspectOpened(file.get(), path, kRootUid, true)) {
        result.problem = std::move(*problem);
        return result;
    }
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) {
        result.problem = "cannot inspect " + path + ": " + errnoText(errno);
        return result;
    }
    if (!S_ISREG(info.st_mode)) {
        result.problem = path + " is not a regular file";
    } else if ((info.st_mode & 07777) != 0600) {
        result.problem = path + " has mode " + octalMode(info.st_mode) + ", not 0600";
    } else if (info.st_size != static_cast<off_t>(HMACLedgerSigner::kKeySize)) {
        result.problem = path + " holds " + std::to_string(info.st_size) + " bytes, not 32";
    }
    if (!result.problem.empty()) {
        return result;
    }

    std::string key(HMACLedgerSigner::kKeySize + 1, '\0');
    std::size_t have = 0;
    while (have < key.size()) {
        const ssize_t n = ::read(file.get(), key.data() + have, key.size() - have);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            secureErase(key.data(), key.size());
            result.problem = "cannot read " + path + ": " + errnoText(errno);
            return result;
        }
        if (n == 0) {
            break;
        }
        have += static_cast<std::size_t>(n);
    }
    if (have != HMACLedgerSigner::kKeySize) {
        secureErase(key.data(), key.size());
        result.problem = path + " holds " + std::to_string(have) + " bytes, not 32";
        return result;
    }
    key.resize(HMACLedgerSigner::kKeySize);
    result.key = std::move(key);
    return result;
}

bool RootOwnedLedgerSigner::createKeyFile(const std::string& path) {
    unsigned char key[HMACLedgerSigner::kKeySize];
    if (!fillRandom(key, sizeof key)) {
        throw LedgerError::io("cannot create " + path + ": no secure random bytes");
    }
    // Written beside the target, then moved into place only where no key
    // exists: two helpers starting at once keep one key.
    const std::string temporary = path + "." + randomUUIDText() + ".tmp";
    try {
        atomicWrite(std::string_view(reinterpret_cast<const char*>(key), sizeof key), temporary);
    } catch (...) {
        secureErase(key, sizeof key);
        throw;
    }
    secureErase(key, sizeof key);
    const int error = renameExclusive(temporary, path);
    if (error != 0) {
        ::unlink(temporary.c_str());
        if (error == EEXIST) {
            return false;
        }
        throw LedgerError::io("cannot create " + path + ": " + errnoText(error));
    }
    const std::string folder = parentFolder(path);
    const UniqueFd dirfd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dirfd.get() >= 0) {
        ::fsync(dirfd.get());
    }
    return true;
}

std::shared_ptr<const HMACLedgerSigner> RootOwnedLedgerSigner::loaded(std::string* problem) const {
    const MutexLock lock(mutex_);
    if (signer_) {
        return signer_;
    }
    KeyFileResult file = readKeyFile(keyPath_);
    if (!file.key) {
        if (problem != nullptr) {
            *problem = std::move(file.problem);
        }
        return nullptr;
    }
    signer_ = std::make_shared<const HMACLedgerSigner>(*file.key);
    secureErase(file.key->data(), file.key->size());
    return signer_;
}

std::optional<std::string> RootOwnedLedgerSigner::sign(std::string_view message) const {
    const auto signer = loaded(nullptr);
    return signer ? signer->sign(message) : std::nullopt;
}

bool RootOwnedLedgerSigner::verify(std::string_view signature, std::string_view message) const {
    const auto signer = loaded(nullptr);
    return signer && signer->verify(signature, message);
}

std::optional<std::string> RootOwnedLedgerSigner::keyProblem() const {
    std::string problem;
    if (loaded(&problem)) {
        return std::nullopt;
    }
    return problem;
}

}  // namespace marnow
