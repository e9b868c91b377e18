// SystemClock: the production ScheduleClock. `now` is the system's wall
// clock (CLOCK_REALTIME) at each read; `timeZone` is the system's current
// time zone, chosen as the C library does:
//   1. TZ set and not empty: a zone name (a leading ':' is dropped; a path
//      inside the zoneinfo folder gives the name after it) or a POSIX TZ
//      rule such as "EST5EDT,M3.2.0,M11.1.0"; anything else is UTC;
//   2. TZ set but empty: UTC;
//   3. TZ unset: the zone /etc/localtime links to; when it is a copy rather
//      than a link, the name in /etc/timezone; UTC when neither helps.
// Changes are noticed: each read compares TZ and the link's target, inode,
// size and change time with the last read and resolves the zone again only
// when one of them differs.
//
// Thread-safe: the cached zone is guarded by a mutex. Reading TZ races with
// a thread that calls setenv, as every getenv does.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "MarnowPlatform/util/ThreadAnnotations.hpp"
#include "core/scheduling/ScheduleClock.hpp"

namespace marnow {

class SystemClock final : public ScheduleClock {
  public:
    struct Sources {
        std::string localtimePath = "/etc/localtime";
        std::string timezoneNamePath = "/etc/timezone";
        // Reads TZ; absent when unset.
        std::function<std::optional<std::string>()> tzVariable;
    };

    SystemClock();
    // For tests: other files and another TZ source.
    explicit SystemClock(Sources sources);

    Date now() const override;
    TimeZone timeZone() const override EXCLUDES(mutex_);

    // The zone a TZ value names (step 1 above), or absent.
    static std::optional<TimeZone> zoneForTZ(const std::string& value);

  private:
    struct Key {
        std::optional<std::string> tz;
        std::string linkTarget;
        unsigned long long inode = 0;
        long long size = -1;
        long long changeSeconds = 0;
        long long changeNanoseconds = 0;
        bool operator==(const Key&) const = default;
    };

    Key currentKey() const;
    TimeZone resolve(const Key& key) const;

    Sources sources_;
    mutable Mutex mutex_;
    mutable std::optional<Key> cachedKey_ GUARDED_BY(mutex_);
    mutable TimeZone cachedZone_ GUARDED_BY(mutex_);
};

}  // namespace marnow
