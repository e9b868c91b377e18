// Governor: decides, across all jobs of one daemon, when a start a job's
// supervisor asked for may really begin, and with which exec knobs.
//
// Pending starts wait in a queue and are admitted under four rules: a cap on
// concurrent runs that count against it (max(maxConcurrentRuns, 1)); a load
// gate on the one-minute load average per processor, which holds a start for
// at most maxLoadDeferral seconds; a hold on non-interactive starts while the
// daemon waits for the network at daemon start (networkHeldUntil); and a
// queue order by rank (interactive 0 ... background 3), then due date, then
// label, in which a start that has waited maxPriorityWait seconds goes ahead
// of all younger ones. Interactive starts (rank 0) pass the network hold and
// the load gate but not the cap; starts that do not count against the cap
// (keep-alive jobs, Policy.countsAgainstCap false) pass everything.
//
// Admitted labels are remembered as running (counted or exempt) until the
// caller releases them. Admissions made for other jobs while one job is
// admitted wait in an outbox that the next dispatch() hands out first.
// cancel() withdraws a job's queued start and its undelivered admission,
// and frees the cap slot such an admission had taken.
//
// A plain value with no clock of its own: the caller passes the time and a
// load reading into every call. Not synchronised: the daemon owns it and
// serialises every call. rank(), countsAgainstCap() and knobs() are pure and
// thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/job/JobDefinition.hpp"
#include "core/job/Limits.hpp"
#include "core/scheduling/ExecKnobs.hpp"
#include "core/scheduling/GovernorSettings.hpp"
#include "core/text/RawValue.hpp"
#include "core/time/Date.hpp"

namespace marnow {

// One sample of the machine's load. The platform's sampler is
// currentLoadReading() (MarnowPlatform/linux/LoadAverage).
struct LoadReading {
    std::optional<double> loadAverage1m;
    std::int64_t cpuCount = 1;

    // The load per processor (a count below 1 divides by 1); absent without
    // a load.
    std::optional<double> perCpu() const noexcept;
};

// One start the governor let through.
struct Admission {
    std::string label;
    // Seconds from enqueueing to admission, never negative.
    double queued = 0;
    bool countsAgainstCap = false;

    // queued in milliseconds, rounded half away from zero.
    std::int64_t queuedMs() const noexcept;

    friend bool operator==(const Admission&, const Admission&) = default;
};

struct DeferReason {
    enum class Kind { cap, load, network, behindQueue, alreadyQueued, alreadyRunning };

    Kind kind;
    // Seconds the start has been queued; 0 when it is not queued.
    double age = 0;
    std::string message;

    friend bool operator==(const DeferReason&, const DeferReason&) = default;
};

template <>
struct RawValues<DeferReason::Kind> {
    static constexpr std::string_view typeName = "DeferReason.Kind";
    static constexpr std::array<std::pair<DeferReason::Kind, std::string_view>, 6> cases = {{
        {DeferReason::Kind::cap, "cap"},
        {DeferReason::Kind::load, "load"},
        {DeferReason::Kind::network, "network"},
        {DeferReason::Kind::behindQueue, "behindQueue"},
        {DeferReason::Kind::alreadyQueued, "alreadyQueued"},
        {DeferReason::Kind::alreadyRunning, "alreadyRunning"},
    }};
};

// admit or defer.
using GovernorDecision = std::variant<Admission, DeferReason>;

class Governor {
  public:
    // The governor's own record of one pending start.
    struct Entry {
        std::string label;
        // 0 is the most urgent.
        std::int64_t rank = 1;
        // When the run was due.
        Date due;
        Date enqueuedAt;
        bool counts = true;

        friend bool operator==(const Entry&, const Entry&) = default;
    };

    explicit Governor(GovernorSettings settingsIn) : settings(std::move(settingsIn)) {}

    // Read at every call: a replacement takes effect at the next call, and
    // queued entries are judged by the new values.
    GovernorSettings settings;
    // End of the agent-start network hold; the hold also ends once now
    // reaches it.
    std::optional<Date> networkHeldUntil;

    // Queues the start of `job` and admits it at once when the rules allow;
    // otherwise says why it waits. A job already running or queued is
    // refused without touching the queue.
    GovernorDecision admit(const JobDefinition& job, std::optional<Date> due, Date now,
                           const LoadReading& load);
    // Every start that may begin now: first the outbox, then the queue in
    // queue order. The caller starts each one.
    std::vector<Admission> dispatch(Date now, const LoadReading& load);
    // The run admitted for the label ended (or its start was dropped).
    void release(std::string_view label);
    // Withdraws the label's queued entry and its undelivered admission,
    // whose cap slot is released with it.
    void cancel(std::string_view label);
    // A run that outlived a daemon restart: running without an admission.
    void adopt(const JobDefinition& job);

    static std::int64_t rank(std::optional<QoS> qos) noexcept;
    // Policy.countsAgainstCap, unless an active keep-alive rule exempts it.
    static bool countsAgainstCap(const JobDefinition& job) noexcept;
    static ExecKnobs knobs(const Limits& limits, const GovernorSettings& settings) noexcept;
    // Whole seconds (negatives as 0, halves away from zero) and "s".
    static std::string ageText(double seconds);

    // Why the queued start of `label` waits at `now` (network, cap, load or
    // behind other queued jobs, with the governor's message); nothing when
    // the label is not queued.
    std::optional<DeferReason> waitReason(std::string_view label, Date now, const LoadReading& load) const;

    // Read-only views.
    const std::vector<Entry>& queue() const noexcept { return queue_; }
    const std::set<std::string, std::less<>>& counted() const noexcept { return counted_; }
    const std::set<std::string, std::less<>>& exempt() const noexcept { return exempt_; }
    const std::vector<Admission>& outbox() const noexcept { return outbox_; }
    std::int64_t runningCounted() const noexcept { return static_cast<std::int64_t>(counted_.size()); }
    std::int64_t runningExempt() const noexcept { return static_cast<std::int64_t>(exempt_.size()); }
    // In the order the entries were added, not in queue order.
    std::vector<std::string> queuedLabels() const;

    // Whether a comes before b in the queue at `now`.
    bool precedes(const Entry& a, const Entry& b, Date now) const;

  private:
    // Index into queue_ of the next entry that may start, if any.
    std::optional<std::size_t> nextEligible(Date now, const LoadReading& load) const;
    DeferReason deferReason(std::string_view label, Date now, const LoadReading& load) const;
    std::vector<std::size_t> queueOrder(Date now) const;
    bool capOpen() const noexcept;
    bool networkHolds(const Entry& entry, Date now) const;
    bool loadHolds(const Entry& entry, Date now, const LoadReading& load) const;

    std::vector<Entry> queue_;
    std::set<std::string, std::less<>> counted_;
    std::set<std::string, std::less<>> exempt_;
    std::vector<Admission> outbox_;
};

}  // namespace marnow
