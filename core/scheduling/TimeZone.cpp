#include "core/scheduling/TimeZone.hpp"

#include <cstdlib>
#include <utility>

namespace marnow {
namespace {

class FixedOffsetRules final : public TimeZoneRules {
  public:
    explicit FixedOffsetRules(std::int64_t offset) : offset_(offset), name_(nameFor(offset)) {}

    std::string identifier() const override { return name_; }
    std::int64_t offsetFromUTC(std::int64_t) const override { return offset_; }

  private:
    static std::string nameFor(std::int64_t offset) {
        if (offset == 0) {
            return "UTC";
        }
        const std::int64_t magnitude = offset < 0 ? -offset : offset;
        const std::int64_t hours = magnitude / 3600;
        const std::int64_t minutes = (magnitude % 3600) / 60;
        const std::int64_t seconds = magnitude % 60;
        auto two = [](std::int64_t v) { return (v < 10 ? "0" : "") + std::to_string(v); };
        std::string name = std::string("UTC") + (offset < 0 ? "-" : "+") + two(hours) + ":" + two(minutes);
        if (seconds != 0) {
            name += ":" + two(seconds);
        }
        return name;
    }

    std::int64_t offset_;
    std::string name_;
};

const std::shared_ptr<const TimeZoneRules>& utcRules() {
    static const std::shared_ptr<const TimeZoneRules> rules = std::make_shared<FixedOffsetRules>(0);
    return rules;
}

}  // namespace

TimeZone::TimeZone() : rules_(utcRules()) {}

TimeZone::TimeZone(std::shared_ptr<const TimeZoneRules> rules)
    : rules_(rules ? std::move(rules) : utcRules()) {}

TimeZone TimeZone::utc() {
    return TimeZone();
}

TimeZone TimeZone::fixed(std::int64_t offsetSeconds) {
    if (offsetSeconds == 0) {
        return TimeZone();
    }
    return TimeZone(std::make_shared<FixedOffsetRules>(offsetSeconds));
}

}  // namespace marnow
