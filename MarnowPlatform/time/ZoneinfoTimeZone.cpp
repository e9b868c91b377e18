/*
 * Builds TimeZone values from zone names by joining the date library's transition table with the
 * POSIX rule in the zone file's footer. named() checks the name, looks in a process-wide cache
 * and, on a miss, builds a ZoneinfoRules, which takes offsets from the table before its last entry
 * and from the footer after that. Without a usable footer the table answers for every instant.
 */
#include "MarnowPlatform/time/ZoneinfoTimeZone.hpp"

#include <date/tz.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <unordered_map>

#include "MarnowPlatform/util/ThreadAnnotations.hpp"
#include "core/scheduling/PosixTimeZoneRule.hpp"

namespace marnow {
namespace {

// The POSIX rule in the footer of a version 2+ TZif file: the text between
// the last two line feeds. Absent when the file cannot be read or has none.
std::optional<PosixTimeZoneRule> footerRule(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::string bytes;
    bytes.reserve(4096);
    char buffer[4096];
    // The last, short read fails the stream but still leaves gcount() bytes, so the tail of the
    // file is kept.
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        bytes.append(buffer, static_cast<std::size_t>(in.gcount()));
        if (bytes.size() > (1U << 20))
            return std::nullopt;
    }
    if (bytes.size() < 6 || bytes.compare(0, 4, "TZif") != 0 || bytes[4] < '2' || bytes.back() != '\n') {
        return std::nullopt;
    }
    // The search starts just before the final line feed. With 100 bytes and open at 80, the rule
    // is the 18 bytes at 81 to 98.
    const std::size_t open = bytes.rfind('\n', bytes.size() - 2);
    if (open == std::string::npos)
        return std::nullopt;
    return PosixTimeZoneRule::parse(std::string_view(bytes).substr(open + 1, bytes.size() - open - 2));
}

class ZoneinfoRules final : public TimeZoneRules {
  public:
    ZoneinfoRules(const date::time_zone* zone, std::optional<PosixTimeZoneRule> footer)
        : zone_(zone), footer_(std::move(footer)) {
        // The last entry of the table runs for ever; the footer rule takes
        // over from its start.
        const auto last = zone_->get_info(date::sys_seconds(std::chrono::seconds(lastTableProbe)));
        lastTableStart_ = last.begin.time_since_epoch().count();
        // The footer is kept only if this entry reaches the probe instant; otherwise its start
        // does not mark the table's last stretch.
        if (last.end.time_since_epoch().count() < lastTableProbe)
            footer_.reset();
    }

    std::string identifier() const override { return std::string(zone_->name()); }

    std::int64_t offsetFromUTC(std::int64_t at) const override {
        if (footer_ && at >= lastTableStart_) {
            return footer_->offsetFromUTC(at);
        }
        const auto info = zone_->get_info(date::sys_seconds(std::chrono::seconds(at)));
        return info.offset.count();
    }

  private:
    // An instant past every table (3000-01-01).
    static constexpr std::int64_t lastTableProbe = 32503680000;

    const date::time_zone* zone_;
    std::optional<PosixTimeZoneRule> footer_;
    std::int64_t lastTableStart_ = 0;
};

}  // namespace

std::string ZoneinfoTimeZone::databaseFolder() {
    return "/usr/share/zoneinfo";
}

std::optional<TimeZone> ZoneinfoTimeZone::named(std::string_view name) {
    // The name is joined to the database folder to open a file, so forms that could lead out of
    // that folder are refused.
    if (name.empty() || name.front() == '/' || name.find("..") != std::string_view::npos) {
        return std::nullopt;
    }
    // Every zone built so far, by name.
    struct Built {
        Mutex mutex;
        std::unordered_map<std::string, TimeZone> zones GUARDED_BY(mutex);
    };
    static Built built;
    const std::string key(name);
    // Held until the new zone is stored, so threads asking for the same name build it once.
    // Unknown names are not cached and are looked up again on each call.
    const MutexLock lock(built.mutex);
    if (auto found = built.zones.find(key); found != built.zones.end()) {
        return found->second;
    }
    const date::time_zone* zone = nullptr;
    try {
        zone = date::locate_zone(key);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    TimeZone result(std::make_shared<ZoneinfoRules>(zone, footerRule(databaseFolder() + "/" + key)));
    built.zones.emplace(key, result);
    return result;
}

}  // namespace marnow
