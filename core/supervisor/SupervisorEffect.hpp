// SupervisorEffect: one action the supervisor asks the daemon to carry out,
// in list order, and SupervisorLogRecord, what one transition did (every
// transition ends with exactly one `log` effect).
//
// The supervisor never cancels a timer: a timer that fires late or in another
// phase is judged by the phase it finds.
//
// Plain values; thread-safe to read.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/supervisor/SupervisorPhase.hpp"

namespace marnow {

struct SupervisorLogRecord {
    enum class Level { debug, info, warning, error };

    Level level = Level::info;
    // The event's name.
    std::string event;
    // The phase names before and after the event.
    std::string from;
    std::string to;
    SupervisorDisposition disposition = SupervisorDisposition::handled;
    // A short text for people.
    std::string message;
    // Details ("pid", "waitSeconds", "skippedOverlap" …), sorted by key.
    std::map<std::string, std::string, std::less<>> fields;

    // "skippedOverlap": set to "true" when a start was asked for while one
    // was already queued, starting, running, stopping or waiting.
    static constexpr std::string_view skippedOverlapKey = "skippedOverlap";
    // True when `fields` holds skippedOverlapKey with exactly "true".
    bool skippedOverlap() const;

    friend bool operator==(const SupervisorLogRecord&, const SupervisorLogRecord&) = default;
};

template <>
struct RawValues<SupervisorLogRecord::Level> {
    static constexpr std::string_view typeName = "SupervisorLogRecord.Level";
    static constexpr std::array<std::pair<SupervisorLogRecord::Level, std::string_view>, 4> cases = {{
        {SupervisorLogRecord::Level::debug, "debug"},
        {SupervisorLogRecord::Level::info, "info"},
        {SupervisorLogRecord::Level::warning, "warning"},
        {SupervisorLogRecord::Level::error, "error"},
    }};
};

class SupervisorEffect {
  public:
    // Ask the governor to admit a start; it answers with `admitted` or `deferred`.
    struct RequestStart {
        StartReason reason = StartReason::manual;
        friend bool operator==(const RequestStart&, const RequestStart&) = default;
    };
    // Send the signal to the process group.
    struct Signal {
        std::int32_t pgid = 0;
        SupervisorSignal signal = SupervisorSignal::term;
        friend bool operator==(const Signal&, const Signal&) = default;
    };
    // Arm the timer; when it fires the daemon sends throttleElapsed or exitTimeoutElapsed.
    struct ScheduleTimer {
        SupervisorTimer timer = SupervisorTimer::throttle;
        double after = 0;
        friend bool operator==(const ScheduleTimer&, const ScheduleTimer&) = default;
    };
    // Write the record.
    struct Log {
        SupervisorLogRecord record;
        friend bool operator==(const Log&, const Log&) = default;
    };
    // Run the launch (gates, then the spawn); it answers with spawned,
    // spawnFailed or startSkipped.
    struct Spawn {
        friend bool operator==(const Spawn&, const Spawn&) = default;
    };
    // Withdraw the job's pending request from the governor.
    struct CancelStartRequest {
        friend bool operator==(const CancelStartRequest&, const CancelStartRequest&) = default;
    };

    using Value = std::variant<RequestStart, Signal, ScheduleTimer, Log, Spawn, CancelStartRequest>;

    SupervisorEffect(Value value) noexcept : value_(std::move(value)) {}
    // From one of the cases.
    template <typename Case>
    requires std::is_constructible_v<Value, Case&&> &&
        (!std::is_same_v<std::remove_cvref_t<Case>, Value>)SupervisorEffect(Case&& c)
        : value_(std::forward<Case>(c)) {}

    static SupervisorEffect requestStart(StartReason reason) { return RequestStart{reason}; }
    static SupervisorEffect signal(std::int32_t pgid, SupervisorSignal s) { return Signal{pgid, s}; }
    static SupervisorEffect scheduleTimer(SupervisorTimer timer, double after) {
        return ScheduleTimer{timer, after};
    }
    static SupervisorEffect log(SupervisorLogRecord record) { return Log{std::move(record)}; }
    static SupervisorEffect spawn() { return Spawn{}; }
    static SupervisorEffect cancelStartRequest() { return CancelStartRequest{}; }

    const Value& value() const noexcept { return value_; }
    template <typename T>
    const T* as() const noexcept {
        return std::get_if<T>(&value_);
    }

    friend bool operator==(const SupervisorEffect&, const SupervisorEffect&) = default;

  private:
    Value value_;
};

}  // namespace marnow
