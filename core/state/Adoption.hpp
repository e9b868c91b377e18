// Adoption after a restart of the daemon: for every saved runtime state,
// whether its recorded process is still the same process (adopted), whether
// its pid now belongs to another process (orphan), or whether there is no
// process to take over (gone), with each state rewritten to match.
//
// Identity is the pid plus its ProcessStartTime, compared exactly (seconds
// and microseconds). Start times count from boot on Linux, so a stepped wall
// clock never makes a live child look orphaned, and a state saved in another
// boot session is never compared at all (gone, bootChanged).
//
// `bootToWallClockOffset` turns the boot-relative start of an adopted child
// into a date (AdoptedChild::startTime): the current CLOCK_REALTIME −
// CLOCK_BOOTTIME in seconds, as the caller read it (the daemon takes it from
// the platform; tests pass any number). adopt itself reads no clock.
//
// Pure apart from the process table it is given, which it only asks for start
// times; it signals and waits for nothing. Thread-safe if the table is.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/state/JobRuntimeState.hpp"
#include "core/state/ProcessStartTime.hpp"
#include "core/state/ProcessTable.hpp"
#include "core/text/RawValue.hpp"
#include "core/time/Date.hpp"

namespace marnow {

// A recorded process found alive and unchanged.
struct AdoptedChild {
    std::string label;
    std::int32_t pid = 0;
    // The recorded start as a wall-clock date (by the given offset).
    Date startTime;
    // The recorded start as the kernel's identity, for the supervisor's
    // `adopted` event and for comparisons.
    ProcessStartTime processStartTime;
    // Rewritten for adoption: phase "running", hasRun true.
    JobRuntimeState state;

    friend bool operator==(const AdoptedChild&, const AdoptedChild&) = default;
};

// A recorded pid that now belongs to a different process.
struct OrphanedChild {
    std::string label;
    std::int32_t recordedPid = 0;
    ProcessStartTime recordedStart;
    ProcessStartTime foundStart;
    // Rewritten as not running.
    JobRuntimeState state;

    friend bool operator==(const OrphanedChild&, const OrphanedChild&) = default;
};

// A job with no process to take over.
struct GoneChild {
    enum class Reason { noChild, notRunning, bootChanged };

    std::string label;
    Reason reason = Reason::noChild;
    JobRuntimeState state;

    friend bool operator==(const GoneChild&, const GoneChild&) = default;
};

template <>
struct RawValues<GoneChild::Reason> {
    static constexpr std::string_view typeName = "GoneChild.Reason";
    static constexpr std::array<std::pair<GoneChild::Reason, std::string_view>, 3> cases = {{
        {GoneChild::Reason::noChild, "noChild"},
        {GoneChild::Reason::notRunning, "notRunning"},
        {GoneChild::Reason::bootChanged, "bootChanged"},
    }};
};

class AdoptionOutcome {
  public:
    using Value = std::variant<AdoptedChild, OrphanedChild, GoneChild>;

    AdoptionOutcome(Value value) : value_(std::move(value)) {}

    const Value& value() const noexcept { return value_; }
    template <typename T>
    const T* as() const noexcept {
        return std::get_if<T>(&value_);
    }
    const std::string& label() const noexcept;
    const JobRuntimeState& state() const noexcept;

    friend bool operator==(const AdoptionOutcome&, const AdoptionOutcome&) = default;

  private:
    Value value_;
};

// One outcome per state, in ascending order of label.
std::vector<AdoptionOutcome> adopt(std::vector<JobRuntimeState> states, const ProcessTable& processTable,
                                   const std::string& bootSessionID, Date now, double bootToWallClockOffset);

}  // namespace marnow
