#include "core/daemon/DaemonRules.hpp"

#include <algorithm>
#include <cmath>

#include "core/text/NumberFormat.hpp"

namespace marnow::DaemonRules {

double readinessRetryDelay(std::int64_t misses, double interval, double cap) noexcept {
    const auto exponent = static_cast<int>(std::clamp<std::int64_t>(misses, 0, 16));
    return std::min(std::ldexp(1.0, exponent) * interval, cap);
}

std::optional<double> healthyRunThreshold(const Triggers& triggers, std::int64_t throttleSeconds) noexcept {
    if (!triggers.runsAtLoad() && triggers.keepAlive == KeepAlive::never()) {
        if (triggers.interval && *triggers.interval >= 1) {
            return std::max(2.0 * static_cast<double>(*triggers.interval), 3600.0);
        }
        return std::nullopt;
    }
    return throttleSeconds >= 1 ? std::max(static_cast<double>(throttleSeconds), 60.0) : 60.0;
}

double nextTickDelay(Date now, const std::vector<Date>& dueTimes, double maxInterval) noexcept {
    double delay = maxInterval;
    for (const Date due : dueTimes) {
        delay = std::min(delay, due - now);
    }
    return std::max(delay, 0.05);
}

std::string secondsText(double seconds) {
    std::string text = formatDouble(seconds);
    if (text.find_first_of(".eEn") == std::string::npos) {
        text += ".0";
    }
    return text;
}

bool SkipRecordState::shouldRecord(const std::string& reason, Date now, double interval) {
    if (recordedReason == reason && recordedAt && now - *recordedAt < interval) {
        ++suppressed;
        return false;
    }
    return true;
}

void SkipRecordState::recorded(const std::string& reason, Date now) {
    recordedReason = reason;
    recordedAt = now;
    suppressed = 0;
}

}  // namespace marnow::DaemonRules
