// PeerToken: the 32 bytes that name one running process at the other end of
// a Unix-domain socket, standing in for macOS's audit token.
//
//   bytes 0-3    pid, from SO_PEERCRED (the process that connected)
//   bytes 4-7    its effective uid at connect time, from SO_PEERCRED
//   bytes 8-15   its start, microseconds since boot (/proc/<pid>/stat)
//   bytes 16-23  device of the file it executes (stat of /proc/<pid>/exe)
//   bytes 24-31  inode of that file
//
// All in the host's byte order: a token never leaves the machine. Reading a
// token twice and comparing all 32 bytes tells whether the pid was reused or
// the process executed another file in between.
//
// executablePath() answers the path of the file a token's process runs, only
// while the process is still the same one (same start), still runs the same
// file (same device and inode), and that file is still at its path (a link
// text ending " (deleted)" gives nothing).
//
// Reading a token stats the peer's executable, which waits on the volume the
// file lies on: a program on a volume that stopped answering holds the
// reader for as long. Every such stat goes through a FileStat (the system's
// by default), so a test can stand in a volume that never answers.
// executableName() does not wait on that volume: it reads only the kernel's
// record of the link, for a caller that must decide before any such wait.
//
// Stateless; safe from any thread.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace marnow {

struct PeerToken {
    static constexpr std::size_t size = 32;

    // stat(2) of a path, links followed: 0, or the errno of the failure.
    using FileStat = std::function<int(const std::string& path, struct stat& out)>;
    static int systemStat(const std::string& path, struct stat& out) noexcept;

    std::int32_t pid = 0;
    std::uint32_t uid = 0;
    std::int64_t startMicroseconds = 0;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;

    std::string bytes() const;
    // Nothing unless `bytes` is exactly 32 bytes long.
    static std::optional<PeerToken> fromBytes(std::string_view bytes) noexcept;

    // The token of the peer of a connected socket; nothing when the peer's
    // credentials, start or executable cannot be read (it may have exited).
    static std::optional<PeerToken> read(int fd, const FileStat& stat = systemStat) noexcept;

    // The token of process `pid` as the kernel shows it now, with `uid` as
    // given; nothing when the process or its executable cannot be read.
    static std::optional<PeerToken> ofProcess(std::int32_t pid, std::uint32_t uid,
                                              const FileStat& stat = systemStat) noexcept;

    // The resolved path of the token's executable while the token still
    // describes the running process; nothing otherwise.
    static std::optional<std::string> executablePath(const PeerToken& token,
                                                     const FileStat& stat = systemStat);

    // The executable of the peer of a connected socket as /proc/<pid>/exe
    // names it (ending " (deleted)" when the file was removed), read from the
    // kernel's record without touching the file or its volume; nothing when
    // the peer's pid or the link cannot be read (it may have exited).
    static std::optional<std::string> executableName(int fd) noexcept;

    friend bool operator==(const PeerToken&, const PeerToken&) = default;
};

}  // namespace marnow
