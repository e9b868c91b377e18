// ProcessTable: the one thing adoption and the launcher ask of the kernel —
// the start time of the process that has a pid now. Implemented by the
// platform's PosixProcessTable; tests pass a table of their own.
#pragma once

#include <cstdint>
#include <optional>

#include "core/state/ProcessStartTime.hpp"

namespace marnow {

class ProcessTable {
  public:
    virtual ~ProcessTable() = default;
    // The start time of the live process with this pid; absent when there is
    // no such process or it cannot be inspected.
    virtual std::optional<ProcessStartTime> startTime(std::int32_t pid) const = 0;
};

}  // namespace marnow
