#include "core/daemon/JobBookkeeping.hpp"

#include <csignal>

namespace marnow {

RecordedExit JobBookkeeping::recordExit(ExitKind kind, bool restartPending, const Policy& policy, Date now) {
    RecordedExit recorded = RecordedExit::unknown(now);
    switch (kind.kind()) {
        case ExitKind::Case::status:
            recorded = RecordedExit(kind, now);
            consecutiveFailures =
                kind.value() == 0 || policy.isBenignExit(kind.value()) ? 0 : consecutiveFailures + 1;
            break;
        case ExitKind::Case::signal:
            if (restartPending && (kind.value() == SIGTERM || kind.value() == SIGKILL)) {
                recorded = RecordedExit::replacedBySignal(kind.value(), now);
            } else {
                recorded = RecordedExit(kind, now);
                consecutiveFailures += 1;
            }
            break;
        case ExitKind::Case::unknown:
            break;
    }
    lastExit = recorded;
    return recorded;
}

bool JobBookkeeping::forgiveBenignExit(const Policy& policy) {
    if (consecutiveFailures < 1 || !lastExit) {
        return false;
    }
    const auto kind = lastExit->kind();
    if (!kind || !kind->isStatus() || lastExit->exitKind != RecordedExit::Kind::status ||
        !policy.isBenignExit(kind->value())) {
        return false;
    }
    consecutiveFailures = 0;
    return true;
}

bool JobBookkeeping::clearAfterHealthyRun(Date now, const Triggers& triggers, std::int64_t throttleSeconds) {
    if (consecutiveFailures < 1 || !run) {
        return false;
    }
    const auto threshold = DaemonRules::healthyRunThreshold(triggers, throttleSeconds);
    if (!threshold || now - run->startedAt < *threshold) {
        return false;
    }
    consecutiveFailures = 0;
    return true;
}

bool JobBookkeeping::skipped(const std::string& reason, bool mayRecord, Date now, double interval) {
    lastSkipCount = lastSkip == reason ? lastSkipCount + 1 : 1;
    lastSkip = reason;
    skipCount += 1;
    return mayRecord && skipRecord.shouldRecord(reason, now, interval);
}

std::optional<std::int64_t> JobBookkeeping::skipSuppressed() const {
    return skipRecord.suppressed >= 1 ? std::optional<std::int64_t>(skipRecord.suppressed) : std::nullopt;
}

std::optional<RunRecord> JobBookkeeping::skippedStart(const std::string& label, RunTrigger trigger,
                                                      std::int64_t queuedMs, const std::string& reason,
                                                      bool mayRecord, Date now, double interval) {
    if (!skipped(reason, mayRecord, now, interval)) {
        return std::nullopt;
    }
    RunRecord record(label, trigger, now, std::nullopt, queuedMs, false, std::nullopt, reason,
                     skipSuppressed());
    skipRecorded(reason, now);
    return record;
}

}  // namespace marnow
