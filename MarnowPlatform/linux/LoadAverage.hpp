// LoadAverage: one sample of the machine's load for the governor's load
// gate: the one-minute load average (getloadavg, one value) and the number of
// configured processors. Thread-safe.
#pragma once

#include "core/scheduling/Governor.hpp"

namespace marnow {

// The load is absent when getloadavg does not return exactly one sample.
LoadReading currentLoadReading() noexcept;

}  // namespace marnow
