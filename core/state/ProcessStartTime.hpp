// ProcessStartTime: when a process started, as the kernel reports it. With
// its pid it identifies one process, so a pid the kernel handed to another
// process is recognised.
//
// On Linux the value counts from the machine's boot (seconds and microseconds
// since boot, from /proc/<pid>/stat), not from 1970: a stepped wall clock
// never changes it, and two values are only comparable within one boot. It is
// an identity, compared exactly; turn it into a date only through the
// platform's current boot-to-wall-clock offset (PosixProcessTable::wallClockDate),
// never the other way round.
//
// Plain value; thread-safe.
#pragma once

#include <cmath>
#include <cstdint>

namespace marnow {

struct ProcessStartTime {
    std::int64_t seconds = 0;
    std::int32_t microseconds = 0;

    // From a time in seconds as a double: whole seconds rounded down, the
    // rest in microseconds rounded half away from zero, carried into the
    // seconds when it comes to a whole second.
    static ProcessStartTime fromSeconds(double t) noexcept {
        double whole = std::floor(t);
        auto micros = static_cast<std::int64_t>(std::llround((t - whole) * 1'000'000.0));
        auto secs = static_cast<std::int64_t>(whole);
        if (micros >= 1'000'000) {
            secs += 1;
            micros = 0;
        }
        return ProcessStartTime{secs, static_cast<std::int32_t>(micros)};
    }

    // seconds + microseconds / 1,000,000.
    double asSeconds() const noexcept {
        return static_cast<double>(seconds) + static_cast<double>(microseconds) / 1'000'000.0;
    }

    friend bool operator==(const ProcessStartTime&, const ProcessStartTime&) = default;
};

}  // namespace marnow
