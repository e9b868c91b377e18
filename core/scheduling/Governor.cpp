/*
 * Moves each start from queue_ to counted_ or exempt_, where its label stays until release().
 * admit() appends an entry and runs dispatch(), which empties outbox_ and then takes entries for
 * as long as nextEligible() finds one. That search walks queueOrder() and applies the network
 * hold, the cap and the load gate. deferReason() repeats these tests to word the answer, so a
 * change to one needs the same change in the other. Freeing a slot or changing the settings starts
 * nothing by itself: waiting entries move at the next dispatch() or admit().
 */
#include "core/scheduling/Governor.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <utility>

namespace marnow {
namespace {

// A non-finite or negative interval counts as 0.
double nonNegative(double seconds) {
    return std::isfinite(seconds) && seconds > 0 ? seconds : 0;
}

// to_chars ignores the locale, so the decimal mark is always a point: 1.5 gives "1.50".
std::string twoDecimals(double value) {
    std::array<char, 64> buffer{};
    const auto result =
        std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed, 2);
    if (result.ec != std::errc()) {
        return "nan";
    }
    return std::string(buffer.data(), result.ptr);
}

std::int64_t clampNice(std::int64_t v) {
    return std::clamp<std::int64_t>(v, -20, 20);
}

}  // namespace

std::optional<double> LoadReading::perCpu() const noexcept {
    if (!loadAverage1m) {
        return std::nullopt;
    }
    return *loadAverage1m / static_cast<double>(std::max<std::int64_t>(cpuCount, 1));
}

std::int64_t Admission::queuedMs() const noexcept {
    // For example, 0.0625 s is 62.5 ms and becomes 63.
    const double ms = std::round(queued * 1000.0);  // halves away from zero
    if (!std::isfinite(ms)) {
        return 0;
    }
    // 9.2e18 lies just below the largest int64 (about 9.223e18), so the cast below stays in range.
    if (ms >= 9.2e18) {
        return INT64_MAX;
    }
    return static_cast<std::int64_t>(ms);
}

// For example, 2.5 gives "3s" and -4 gives "0s".
std::string Governor::ageText(double seconds) {
    const double rounded = std::round(nonNegative(seconds));
    if (rounded >= 9.2e18) {
        return std::to_string(INT64_MAX) + "s";
    }
    return std::to_string(static_cast<std::int64_t>(rounded)) + "s";
}

// A job without a class ranks as standard. Rank 0 does more than sort first: networkHolds() and
// loadHolds() let it pass by testing for that number.
std::int64_t Governor::rank(std::optional<QoS> qos) noexcept {
    if (!qos)
        return 1;
    switch (*qos) {
        case QoS::interactive:
            return 0;
        case QoS::standard:
            return 1;
        case QoS::adaptive:
            return 2;
        case QoS::background:
            return 3;
    }
    return 1;
}

bool Governor::countsAgainstCap(const JobDefinition& job) noexcept {
    return job.policy.countsAgainstCap && !job.triggers.keepAlive.isActive();
}

ExecKnobs Governor::knobs(const Limits& limits, const GovernorSettings& settings) noexcept {
    ExecKnobs knobs;
    const std::int64_t jobNice = limits.nice ? clampNice(*limits.nice) : 0;
    const std::int64_t floor = settings.niceFloor ? clampNice(*settings.niceFloor) : -20;
    // The floor is the lowest nice value a job may get: with a floor of 0, a job asking for -5
    // gets 0 and one asking for 10 keeps 10. Without a floor, -20 leaves the job's clamped value
    // as it is.
    knobs.nice = std::max(jobNice, floor);
    knobs.qosClass = QoSClass::defaultClass;
    if (limits.qos) {
        switch (*limits.qos) {
            case QoS::interactive:
                knobs.qosClass = QoSClass::userInitiated;
                break;
            case QoS::standard:
                knobs.qosClass = QoSClass::defaultClass;
                break;
            case QoS::adaptive:
                knobs.qosClass = QoSClass::utility;
                break;
            case QoS::background:
                knobs.qosClass = QoSClass::background;
                break;
        }
    }
    knobs.ioPolicy = limits.lowPriorityIO ? IOPolicy::throttle : IOPolicy::standard;
    return knobs;
}

std::vector<std::string> Governor::queuedLabels() const {
    std::vector<std::string> labels;
    labels.reserve(queue_.size());
    for (const Entry& e : queue_)
        labels.push_back(e.label);
    return labels;
}

// Ageing beats rank: with maxPriorityWait at 600, a background start queued for 700 s goes before
// an interactive one queued for 10 s. Among aged entries rank and due date no longer matter, just
// who was queued first. The label settles ties, and admit() keeps labels unique in the queue, so
// the order does not depend on how entries are stored.
bool Governor::precedes(const Entry& a, const Entry& b, Date now) const {
    const bool agedA = (now - a.enqueuedAt) >= settings.maxPriorityWait;
    const bool agedB = (now - b.enqueuedAt) >= settings.maxPriorityWait;
    if (agedA != agedB)
        return agedA;
    if (agedA) {
        if (a.enqueuedAt != b.enqueuedAt)
            return a.enqueuedAt < b.enqueuedAt;
        return a.label < b.label;
    }
    if (a.rank != b.rank)
        return a.rank < b.rank;
    if (a.due != b.due)
        return a.due < b.due;
    return a.label < b.label;
}

// Sorts indices, not entries, so queue_ keeps its insertion order. The indices are valid until
// queue_ next changes.
std::vector<std::size_t> Governor::queueOrder(Date now) const {
    std::vector<std::size_t> order(queue_.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return precedes(queue_[a], queue_[b], now); });
    return order;
}

bool Governor::capOpen() const noexcept {
    const std::optional<std::int64_t> cap = settings.effectiveCap();
    // adopt() can push the count above the cap; the cap then stays closed until enough runs are
    // released to bring the count below it.
    return !cap || runningCounted() < *cap;
}

bool Governor::networkHolds(const Entry& entry, Date now) const {
    return networkHeldUntil && now < *networkHeldUntil && entry.rank != 0 &&
           !settings.networkWaitExempt.contains(entry.label);
}

bool Governor::loadHolds(const Entry& entry, Date now, const LoadReading& load) const {
    if (entry.rank == 0 || !settings.maxLoadPerCpu)
        return false;
    const std::optional<double> perCpu = load.perCpu();
    // Written as a negated >= so that a NaN load holds nothing. A load of 6 on 4 processors is 1.5
    // and is held by a limit of 1.5.
    if (!perCpu || !(*perCpu >= *settings.maxLoadPerCpu))
        return false;
    // Without maxLoadDeferral the hold lasts as long as the load stays high.
    return !settings.maxLoadDeferral || (now - entry.enqueuedAt) < *settings.maxLoadDeferral;
}

std::optional<std::size_t> Governor::nextEligible(Date now, const LoadReading& load) const {
    const bool open = capOpen();
    for (std::size_t i : queueOrder(now)) {
        const Entry& entry = queue_[i];
        // This test comes before the one on counts, so an entry exempt from the cap waits for the
        // network too; past it, such an entry skips both the cap and the load gate.
        if (networkHolds(entry, now))
            continue;
        if (!entry.counts)
            return i;
        // Goes on instead of stopping, because an entry further back may not count against the cap
        // and can still start.
        if (!open)
            continue;
        if (loadHolds(entry, now, load))
            continue;
        return i;
    }
    return std::nullopt;
}

std::vector<Admission> Governor::dispatch(Date now, const LoadReading& load) {
    std::vector<Admission> result = std::move(outbox_);
    // The labels in the outbox joined counted_ or exempt_ when they were admitted, so they are not
    // inserted again. A moved-from vector has no guaranteed content, hence the clear.
    outbox_.clear();
    // The search starts afresh each turn, because the last admission changed the running count and
    // shifted the indices. With a cap of 2, nothing running and three counted entries that nothing
    // else holds, two come out and the third stays. Each turn removes an entry, so the loop ends.
    while (const std::optional<std::size_t> next = nextEligible(now, load)) {
        Entry entry = std::move(queue_[*next]);
        queue_.erase(queue_.begin() + static_cast<std::ptrdiff_t>(*next));
        (entry.counts ? counted_ : exempt_).insert(entry.label);
        result.push_back(Admission{entry.label, nonNegative(now - entry.enqueuedAt), entry.counts});
    }
    return result;
}

GovernorDecision Governor::admit(const JobDefinition& job, std::optional<Date> due, Date now,
                                 const LoadReading& load) {
    const std::string& label = job.label;
    // This also catches a start still waiting in the outbox, since its label is already in one of
    // the sets.
    if (counted_.contains(label) || exempt_.contains(label)) {
        return DeferReason{DeferReason::Kind::alreadyRunning, 0, "already running"};
    }
    for (const Entry& e : queue_) {
        if (e.label == label) {
            const double age = now - e.enqueuedAt;
            return DeferReason{DeferReason::Kind::alreadyQueued, age, "already queued " + ageText(age)};
        }
    }
    queue_.push_back(Entry{label, rank(job.limits.qos), due.value_or(now), now, countsAgainstCap(job)});
    std::vector<Admission> admitted = dispatch(now, load);
    std::optional<Admission> mine;
    // dispatch() has emptied the outbox and may have admitted other jobs. Those admissions already
    // hold their places, so they go back into the outbox; dropped here, they would never start and
    // their cap slots would stay taken.
    for (Admission& a : admitted) {
        if (!mine && a.label == label) {
            mine = std::move(a);
        } else {
            outbox_.push_back(std::move(a));
        }
    }
    if (mine) {
        return *mine;
    }
    return deferReason(label, now, load);
}

std::optional<DeferReason> Governor::waitReason(std::string_view label, Date now,
                                                const LoadReading& load) const {
    // deferReason() answers "behind higher-priority queued jobs" even for a label that is not
    // queued, so that case is sorted out first.
    const bool queued =
        std::any_of(queue_.begin(), queue_.end(), [&](const Entry& e) { return e.label == label; });
    if (!queued) {
        return std::nullopt;
    }
    return deferReason(label, now, load);
}

DeferReason Governor::deferReason(std::string_view label, Date now, const LoadReading& load) const {
    const std::vector<std::size_t> order = queueOrder(now);
    std::size_t position = 0;
    const Entry* entry = nullptr;
    for (std::size_t p = 0; p < order.size(); ++p) {
        if (queue_[order[p]].label == label) {
            // Counted from 1 in queue order, not in the order of arrival. The text ends up like
            // "queued 5s, position 1 of 3".
            position = p + 1;
            entry = &queue_[order[p]];
            break;
        }
    }
    if (entry == nullptr) {  // not queued: nothing to explain but the queue
        return DeferReason{DeferReason::Kind::behindQueue, 0, "behind higher-priority queued jobs"};
    }
    const double age = now - entry->enqueuedAt;
    const std::string positionText = "queued " + ageText(age) + ", position " + std::to_string(position) +
                                     " of " + std::to_string(order.size());
    // networkHolds() is true just when networkHeldUntil is set, so it can be dereferenced below.
    if (networkHolds(*entry, now)) {
        return DeferReason{DeferReason::Kind::network, age,
                           "waiting for the network at daemon start, at most " +
                               ageText(*networkHeldUntil - now) + " more; " + positionText};
    }
    if (const std::optional<std::int64_t> cap = settings.effectiveCap(); cap && runningCounted() >= *cap) {
        return DeferReason{DeferReason::Kind::cap, age,
                           "cap " + std::to_string(runningCounted()) + "/" + std::to_string(*cap) +
                               " running; " + positionText};
    }
    // loadHolds() returns true just when both the load and the limit are present, which the two
    // dereferences below rely on.
    if (entry->counts && loadHolds(*entry, now, load)) {
        return DeferReason{DeferReason::Kind::load, age,
                           "load " + twoDecimals(*load.perCpu()) +
                               "/cpu >= " + twoDecimals(*settings.maxLoadPerCpu) + "/cpu; " + positionText};
    }
    return DeferReason{DeferReason::Kind::behindQueue, age,
                       "behind higher-priority queued jobs; " + positionText};
}

// Looks in both sets, so the caller need not know how the run was counted; an unknown label
// changes nothing.
void Governor::release(std::string_view label) {
    if (auto it = counted_.find(label); it != counted_.end())
        counted_.erase(it);
    if (auto it = exempt_.find(label); it != exempt_.end())
        exempt_.erase(it);
}

// A run whose admission was already handed out keeps its place here; release() ends it.
void Governor::cancel(std::string_view label) {
    std::erase_if(queue_, [&](const Entry& e) { return e.label == label; });
    const auto dropped = std::erase_if(outbox_, [&](const Admission& a) { return a.label == label; });
    if (dropped > 0) {
        // The dropped admission held a cap slot (or an exempt place) that no
        // run will ever release.
        release(label);
    }
}

// The run already exists, so neither the cap nor a hold is consulted. Removing the queued entry
// keeps dispatch() from starting the job a second time beside it.
void Governor::adopt(const JobDefinition& job) {
    (countsAgainstCap(job) ? counted_ : exempt_).insert(job.label);
    std::erase_if(queue_, [&](const Entry& e) { return e.label == job.label; });
}

}  // namespace marnow
