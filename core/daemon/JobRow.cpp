#include "core/daemon/JobRow.hpp"

#include <cmath>

namespace marnow {
namespace {

JSONValue optionalDate(const std::optional<Date>& date) {
    return date ? JSONValue(static_cast<long long>(wireSeconds(*date))) : JSONValue();
}

JSONValue optionalText(const std::optional<std::string>& text) {
    return text ? JSONValue(*text) : JSONValue();
}

}  // namespace

std::int64_t wireSeconds(Date date) noexcept {
    const double seconds = std::trunc(date.secondsSince1970());
    if (!std::isfinite(seconds)) {
        return 0;
    }
    return static_cast<std::int64_t>(seconds);
}

JSONValue lastExitValue(const std::optional<JobRowExit>& exit) {
    if (!exit) {
        return JSONValue();
    }
    return JSONValue::object(
        {{"kind", JSONValue(exit->kind)},
         {"code", exit->code ? JSONValue(static_cast<long long>(*exit->code)) : JSONValue()},
         {"at", JSONValue(static_cast<long long>(wireSeconds(exit->at)))}});
}

JSONValue listRow(const JobRowView& view) {
    return JSONValue::object({
        {"label", JSONValue(view.label)},
        {"enabled", JSONValue(view.enabled)},
        {"runnable", JSONValue(view.runnable)},
        {"phase", JSONValue(view.phase)},
        {"pid", view.pid ? JSONValue(static_cast<long long>(*view.pid)) : JSONValue()},
        {"nextDue", optionalDate(view.nextDue)},
        {"lastStart", optionalDate(view.lastStart)},
        {"scheduleAnchor",
         view.runnable && view.hasSchedule ? optionalDate(view.scheduleAnchor) : JSONValue()},
        {"lastExit", lastExitValue(view.lastExit)},
        {"keepNative", optionalText(view.keepNative)},
        {"invalid", JSONValue(!view.invalidReasons.empty())},
        {"gate", optionalText(view.gate)},
        {"deferred", JSONValue(view.deferred)},
        {"deferKind", optionalText(view.deferKind)},
        {"deferReason", optionalText(view.deferReason)},
        {"startsAt", optionalDate(view.startsAt)},
        {"waitsForApproval", JSONValue(view.waitsForApproval)},
        {"lastSkip", optionalText(view.lastSkip)},
        {"skipCount", JSONValue(static_cast<long long>(view.skipCount))},
        {"lastSkipCount", JSONValue(static_cast<long long>(view.lastSkip ? view.lastSkipCount : 0))},
        {"runsAsRoot", JSONValue(view.runsAsRoot)},
    });
}

JSONValue statusResult(const JobRowView& view) {
    JSONValue result = listRow(view);
    auto& o = result.asObject();
    JSONValue::Array reasons;
    for (const auto& r : view.invalidReasons) {
        reasons.emplace_back(r);
    }
    o["program"] = JSONValue(view.program);
    o["stdout"] = optionalText(view.stdoutPath);
    o["stderr"] = optionalText(view.stderrPath);
    o["interval"] = view.interval ? JSONValue(static_cast<long long>(*view.interval)) : JSONValue();
    o["calendarEntries"] = JSONValue(static_cast<long long>(view.calendarEntries));
    o["keepAlive"] = JSONValue(view.keepAlive);
    o["runsAtLoad"] = JSONValue(view.runsAtLoad);
    o["keepAliveConditions"] = JSONValue(view.keepAliveConditions);
    o["startedAt"] = optionalDate(view.startedAt);
    o["held"] = JSONValue(view.held);
    o["crashLoopLevel"] = JSONValue(static_cast<long long>(view.crashLoopLevel));
    o["invalidReasons"] = JSONValue(std::move(reasons));
    o["restartPending"] = JSONValue(view.restartPending);
    return result;
}

}  // namespace marnow
