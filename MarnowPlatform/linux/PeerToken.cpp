#include "MarnowPlatform/linux/PeerToken.hpp"

#include <limits.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "MarnowPlatform/process/PosixProcessTable.hpp"

namespace marnow {
namespace {

constexpr std::string_view kDeletedSuffix = " (deleted)";

template <typename T>
void put(std::string& out, std::size_t at, T value) {
    std::memcpy(out.data() + at, &value, sizeof value);
}

template <typename T>
T get(std::string_view in, std::size_t at) {
    T value{};
    std::memcpy(&value, in.data() + at, sizeof value);
    return value;
}

std::string procPath(std::int32_t pid, std::string_view leaf) {
    return "/proc/" + std::to_string(pid) + "/" + std::string(leaf);
}

std::optional<std::string> readLink(const std::string& path) {
    std::string buffer(PATH_MAX, '\0');
    const ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= buffer.size()) {
        return std::nullopt;
    }
    buffer.resize(static_cast<std::size_t>(n));
    return buffer;
}

std::optional<struct ucred> peerUcred(int fd) noexcept {
    struct ucred credentials {};
    socklen_t length = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
        length != sizeof credentials || credentials.pid <= 0) {
        return std::nullopt;
    }
    return credentials;
}

}  // namespace

std::string PeerToken::bytes() const {
    std::string out(size, '\0');
    put(out, 0, pid);
    put(out, 4, uid);
    put(out, 8, startMicroseconds);
    put(out, 16, device);
    put(out, 24, inode);
    return out;
}

std::optional<PeerToken> PeerToken::fromBytes(std::string_view bytes) noexcept {
    if (bytes.size() != size) {
        return std::nullopt;
    }
    PeerToken token;
    token.pid = get<std::int32_t>(bytes, 0);
    token.uid = get<std::uint32_t>(bytes, 4);
    token.startMicroseconds = get<std::int64_t>(bytes, 8);
    token.device = get<std::uint64_t>(bytes, 16);
    token.inode = get<std::uint64_t>(bytes, 24);
    return token;
}

int PeerToken::systemStat(const std::string& path, struct stat& out) noexcept {
    return ::stat(path.c_str(), &out) == 0 ? 0 : errno;
}

std::optional<PeerToken> PeerToken::read(int fd, const FileStat& stat) noexcept {
    const auto credentials = peerUcred(fd);
    if (!credentials) {
        return std::nullopt;
    }
    return ofProcess(static_cast<std::int32_t>(credentials->pid),
                     static_cast<std::uint32_t>(credentials->uid), stat);
}

std::optional<std::string> PeerToken::executableName(int fd) noexcept {
    try {
        const auto credentials = peerUcred(fd);
        if (!credentials) {
            return std::nullopt;
        }
        // readlink of the magic link gives the kernel's name for the file it
        // holds; the file system the file lies on is not asked.
        return readLink(procPath(static_cast<std::int32_t>(credentials->pid), "exe"));
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<PeerToken> PeerToken::ofProcess(std::int32_t pid, std::uint32_t uid,
                                              const FileStat& stat) noexcept {
    try {
        if (pid <= 0) {
            return std::nullopt;
        }
        const auto start = PosixProcessTable().startTime(pid);
        if (!start) {
            return std::nullopt;
        }
        // stat follows the magic link to the executed file itself, even
        // when that file has been removed or replaced since.
        struct stat file {};
        if (stat(procPath(pid, "exe"), file) != 0) {
            return std::nullopt;
        }
        PeerToken token;
        token.pid = pid;
        token.uid = uid;
        token.startMicroseconds = start->seconds * 1'000'000 + start->microseconds;
        token.device = static_cast<std::uint64_t>(file.st_dev);
        token.inode = static_cast<std::uint64_t>(file.st_ino);
        // The start again: the process read above is still the one whose
        // executable was looked at.
        const auto again = PosixProcessTable().startTime(pid);
        if (!again || *again != *start) {
            return std::nullopt;
        }
        return token;
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<std::string> PeerToken::executablePath(const PeerToken& token, const FileStat& stat) {
    const auto link = readLink(procPath(token.pid, "exe"));
    if (!link || link->empty() || link->front() != '/' ||
        (link->size() >= kDeletedSuffix.size() &&
         link->compare(link->size() - kDeletedSuffix.size(), kDeletedSuffix.size(), kDeletedSuffix) == 0)) {
        return std::nullopt;
    }
    const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(link->c_str(), nullptr),
                                                               &std::free);
    if (!resolved) {
        return std::nullopt;
    }
    struct stat file {};
    if (stat(resolved.get(), file) != 0 || static_cast<std::uint64_t>(file.st_dev) != token.device ||
        static_cast<std::uint64_t>(file.st_ino) != token.inode) {
        return std::nullopt;
    }
    // The same process still runs that file: a pid reused or an exec since
    // the token was read changes the start or the file.
    const auto now = ofProcess(token.pid, token.uid, stat);
    if (!now || *now != token) {
        return std::nullopt;
    }
    return std::string(resolved.get());
}

}  // namespace marnow
