// PosixProcessTable: the kernel's process table, read through /proc.
//
// startTime(pid) reads field 22 of /proc/<pid>/stat (the start in clock
// ticks since boot) and gives it as seconds and microseconds since boot.
// A pid of 0 or below, a process that does not exist, or a stat line that
// cannot be read whole gives absent; nothing here throws.
//
// wallClockDate turns such a boot-relative start into a date with the
// current offset between CLOCK_REALTIME and CLOCK_BOOTTIME, so a run's start
// can be shown or recorded as a time.
//
// Stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/state/ProcessTable.hpp"
#include "core/time/Date.hpp"

namespace marnow {

class PosixProcessTable final : public ProcessTable {
  public:
    std::optional<ProcessStartTime> startTime(std::int32_t pid) const override;

    // The start time in a /proc/<pid>/stat line, with `ticksPerSecond` clock
    // ticks per second; absent when the line is not a whole stat record.
    static std::optional<ProcessStartTime> parseStatLine(std::string_view line, long ticksPerSecond) noexcept;

    // The boot-relative start as a wall-clock date, by the current offset.
    static Date wallClockDate(ProcessStartTime start) noexcept;
};

}  // namespace marnow
