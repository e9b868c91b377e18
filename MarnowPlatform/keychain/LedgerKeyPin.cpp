#include "MarnowPlatform/keychain/LedgerKeyPin.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "MarnowPlatform/fs/UniqueFd.hpp"
#include "MarnowPlatform/safety/RootOwnedPath.hpp"
#include "core/Product.hpp"
#include "core/ledger/LedgerHash.hpp"

namespace marnow {
namespace {

constexpr std::size_t kMaxPinSize = 65;

std::optional<std::string> readPinned(const LedgerKeyPin& pin) {
    const UniqueFd file(::open(pin.path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    const int fd = file.get();
    if (fd < 0) {
        return std::nullopt;
    }
    std::optional<std::string> result;
    struct stat info {};
    char buffer[kMaxPinSize + 1];
    if (!RootOwnedPath::inspectOpened(fd, pin.path, pin.ownerUid, true) && ::fstat(fd, &info) == 0 &&
        S_ISREG(info.st_mode) && info.st_size <= static_cast<off_t>(kMaxPinSize)) {
        ssize_t n = -1;
        do {
            n = ::read(fd, buffer, sizeof buffer);
        } while (n < 0 && errno == EINTR);
        if (n >= 0 && static_cast<std::size_t>(n) <= kMaxPinSize) {
            std::string_view text(buffer, static_cast<std::size_t>(n));
            if (!text.empty() && text.back() == '\n') {
                text.remove_suffix(1);
            }
            if (LedgerHash::isSha256Hex(text)) {
                result = std::string(text);
            }
        }
    }
    return result;
}

}  // namespace

LedgerKeyPin LedgerKeyPin::forUser(std::uint32_t uid) {
    return LedgerKeyPin("/Library/Application Support/" + std::string(Product::supportDirName) +
                            "/pins/ledger-key-" + std::to_string(uid) + ".sha256",
                        0, "/");
}

const LedgerKeyPin& LedgerKeyPin::production() {
    static const LedgerKeyPin pin = forUser(::getuid());
    return pin;
}

std::string LedgerKeyPin::fingerprint(std::string_view key) {
    return LedgerHash::sha256Hex(key);
}

LedgerKeyPinState LedgerKeyPin::check(std::string_view key) const noexcept {
    try {
        const auto verdict = RootOwnedPath::judge(path, ownerUid, stopAt);
        if (verdict.isMissing()) {
            return LedgerKeyPinState::absent;
        }
        if (verdict.isViolation()) {
            return LedgerKeyPinState::untrusted;
        }
        const auto pinned = readPinned(*this);
        if (!pinned) {
            return LedgerKeyPinState::untrusted;
        }
        return *pinned == fingerprint(key) ? LedgerKeyPinState::match : LedgerKeyPinState::mismatch;
    } catch (...) {
        return LedgerKeyPinState::untrusted;
    }
}

}  // namespace marnow
