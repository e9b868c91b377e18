/*
 * Finds when a process started by reading its stat record from /proc into a fixed buffer and
 * parsing the text without allocating. startTime does the reading and hands the bytes and the
 * system's tick rate to parseStatLine, which rejects a malformed or cut-off record. The result
 * counts from boot; wallClockDate separately shifts such a value onto the wall clock.
 */
#include "MarnowPlatform/process/PosixProcessTable.hpp"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <string>

#include "MarnowPlatform/fs/UniqueFd.hpp"

namespace marnow {

namespace {

// The start-time field is the 22nd of the stat line; the command name in
// field 2 is in parentheses and may itself hold spaces and parentheses, so
// counting starts after the last closing parenthesis (field 3 comes next).
constexpr int kStartTimeFieldAfterName = 22 - 2;

double clockSeconds(clockid_t clock) noexcept {
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace

std::optional<ProcessStartTime> PosixProcessTable::parseStatLine(std::string_view line,
                                                                 long ticksPerSecond) noexcept {
    // Also catches the -1 that sysconf returns on failure, and keeps the divisions below from
    // dividing by zero.
    if (ticksPerSecond <= 0)
        return std::nullopt;
    auto close = line.rfind(')');
    if (close == std::string_view::npos)
        return std::nullopt;
    std::string_view rest = line.substr(close + 1);
    int field = 0;
    std::size_t pos = 0;
    while (pos < rest.size()) {
        while (pos < rest.size() && rest[pos] == ' ')
            ++pos;
        if (pos >= rest.size())
            break;
        std::size_t end = rest.find(' ', pos);
        if (end == std::string_view::npos)
            end = rest.size();
        // Field 3 of the record makes this 1, so field 22 is reached at 20.
        ++field;
        if (field == kStartTimeFieldAfterName) {
            std::string_view token = rest.substr(pos, end - pos);
            while (!token.empty() && (token.back() == '\n'))
                token.remove_suffix(1);
            std::uint64_t ticks = 0;
            auto [ptr, ec] = std::from_chars(token.data(), token.data() + token.size(), ticks);
            // The whole token must be a number that fits 64 bits; something like "12x" is refused,
            // not read as 12.
            if (ec != std::errc() || ptr != token.data() + token.size() || token.empty())
                return std::nullopt;
            auto perSecond = static_cast<std::uint64_t>(ticksPerSecond);
            ProcessStartTime start;
            start.seconds = static_cast<std::int64_t>(ticks / perSecond);
            // With 100 ticks per second, 12345 ticks give 123 seconds and a remainder of 45, so 45
            // * 1000000 / 100 = 450000 microseconds. Multiplying first keeps the fraction that
            // integer division would drop.
            start.microseconds = static_cast<std::int32_t>((ticks % perSecond) * 1'000'000 / perSecond);
            // The record must go on past the start time to be whole.
            return end < rest.size() ? std::optional(start) : std::nullopt;
        }
        pos = end;
    }
    return std::nullopt;
}

std::optional<ProcessStartTime> PosixProcessTable::startTime(std::int32_t pid) const {
    if (pid <= 0)
        return std::nullopt;
    std::string path = "/proc/" + std::to_string(pid) + "/stat";
    const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    const int fd = file.get();
    if (fd < 0)
        return std::nullopt;
    std::array<char, 4096> buffer{};
    std::size_t used = 0;
    while (used < buffer.size()) {
        ssize_t n = ::read(fd, buffer.data() + used, buffer.size() - used);
        if (n < 0 && errno == EINTR)
            continue;
        // End of file and a read error both stop here; whatever was read still goes to the parser,
        // which decides whether it is enough.
        if (n <= 0)
            break;
        used += static_cast<std::size_t>(n);
    }
    // A full buffer may have cut the record short, so it counts as unreadable.
    if (used == 0 || used == buffer.size())
        return std::nullopt;
    return parseStatLine(std::string_view(buffer.data(), used), sysconf(_SC_CLK_TCK));
}

Date PosixProcessTable::wallClockDate(ProcessStartTime start) noexcept {
    // The difference is the wall-clock time of boot: 1700000000 minus 5000 gives 1699995000, and a
    // start of 120.5 then lands on 1699995120.5. Setting the wall clock changes the result for the
    // same process.
    double offset = clockSeconds(CLOCK_REALTIME) - clockSeconds(CLOCK_BOOTTIME);
    return Date(offset + start.asSeconds());
}

}  // namespace marnow
