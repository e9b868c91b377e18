// A time zone for tests: a base offset and a list of (instant, new offset)
// transitions, so DST behaviour can be checked without the system zoneinfo.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/scheduling/ScheduleEngine.hpp"
#include "core/scheduling/TimeZone.hpp"

namespace marnow::scheduletest {

class StepTimeZoneRules final : public TimeZoneRules {
  public:
    StepTimeZoneRules(std::string name, std::int64_t baseOffset,
                      std::vector<std::pair<std::int64_t, std::int64_t>> transitions)
        : name_(std::move(name)), base_(baseOffset), transitions_(std::move(transitions)) {}

    std::string identifier() const override { return name_; }
    std::int64_t offsetFromUTC(std::int64_t at) const override {
        std::int64_t offset = base_;
        for (const auto& [instant, next] : transitions_) {
            if (at >= instant)
                offset = next;
        }
        return offset;
    }

  private:
    std::string name_;
    std::int64_t base_;
    std::vector<std::pair<std::int64_t, std::int64_t>> transitions_;
};

// Seconds since 1970 of a UTC wall-clock time.
inline std::int64_t utcSeconds(std::int64_t y, std::int64_t mo, std::int64_t d, std::int64_t h = 0,
                               std::int64_t mi = 0, std::int64_t s = 0) {
    return daysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s;
}

inline Date utcDate(std::int64_t y, std::int64_t mo, std::int64_t d, std::int64_t h = 0, std::int64_t mi = 0,
                    std::int64_t s = 0) {
    return Date(static_cast<double>(utcSeconds(y, mo, d, h, mi, s)));
}

// New York in 2024: EST, EDT from 10 March 07:00 UTC, EST again from
// 3 November 06:00 UTC.
inline TimeZone newYork2024() {
    return TimeZone(std::make_shared<StepTimeZoneRules>(
        "Test/NewYork", -18000,
        std::vector<std::pair<std::int64_t, std::int64_t>>{{utcSeconds(2024, 3, 10, 7), -14400},
                                                           {utcSeconds(2024, 11, 3, 6), -18000}}));
}

}  // namespace marnow::scheduletest
