/*
 * Reads the wall clock and works out the current time zone from the TZ variable or from the
 * localtime and timezone files. timeZone() gathers a Key of those sources with currentKey(), then
 * under the mutex returns the cached zone if the Key is unchanged, or else runs resolve(). Zone
 * names from each source go through ZoneinfoTimeZone, and what cannot be resolved ends as UTC.
 */
#include "MarnowPlatform/time/SystemClock.hpp"

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "MarnowPlatform/time/ZoneinfoTimeZone.hpp"
#include "core/scheduling/PosixTimeZoneRule.hpp"

namespace marnow {
namespace {

// "…/zoneinfo/Europe/Berlin" → "Europe/Berlin"; also for the "posix/" and
// "right/" copies of the database.
std::optional<std::string> nameInZoneinfo(const std::string& path) {
    const std::string marker = "zoneinfo/";
    // The last match counts, so a relative link such as "../usr/share/zoneinfo/Europe/Berlin" also
    // gives "Europe/Berlin".
    const std::size_t at = path.rfind(marker);
    if (at == std::string::npos)
        return std::nullopt;
    std::string name = path.substr(at + marker.size());
    for (const char* prefix : {"posix/", "right/"}) {
        if (name.rfind(prefix, 0) == 0)
            name = name.substr(std::string(prefix).size());
    }
    if (name.empty())
        return std::nullopt;
    return name;
}

std::string trimmed(std::string text) {
    const auto notSpace = [](char c) { return c != ' ' && c != '\n' && c != '\r' && c != '\t'; };
    while (!text.empty() && !notSpace(text.back()))
        text.pop_back();
    std::size_t i = 0;
    while (i < text.size() && !notSpace(text[i]))
        ++i;
    return text.substr(i);
}

}  // namespace

SystemClock::SystemClock()
    : SystemClock(Sources{"/etc/localtime", "/etc/timezone", []() -> std::optional<std::string> {
                              const char* value = std::getenv("TZ");
                              // Unset and empty differ: absent leads on to the files, while an
                              // empty string makes the zone UTC.
                              if (value == nullptr)
                                  return std::nullopt;
                              return std::string(value);
                          }}) {}

SystemClock::SystemClock(Sources sources) : sources_(std::move(sources)) {}

Date SystemClock::now() const {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return Date(static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9);
}

std::optional<TimeZone> SystemClock::zoneForTZ(const std::string& value) {
    std::string name = value;
    if (!name.empty() && name.front() == ':')
        name.erase(0, 1);
    if (name.empty())
        return std::nullopt;
    // A path is not tried as a POSIX rule: outside a zoneinfo folder it is absent, which resolve()
    // turns into UTC.
    if (name.front() == '/') {
        if (const auto inDatabase = nameInZoneinfo(name))
            return ZoneinfoTimeZone::named(*inDatabase);
        return std::nullopt;
    }
    if (auto zone = ZoneinfoTimeZone::named(name))
        return zone;
    if (auto rule = PosixTimeZoneRule::parse(name))
        return rule->asTimeZone();
    return std::nullopt;
}

SystemClock::Key SystemClock::currentKey() const {
    Key key;
    if (sources_.tzVariable)
        key.tz = sources_.tzVariable();
    if (key.tz)
        return key;  // the files do not matter while TZ is set
    char target[4096];
    // readlink adds no terminating zero, so the length bounds the string; a regular file gives -1
    // and leaves linkTarget empty.
    const ssize_t length = readlink(sources_.localtimePath.c_str(), target, sizeof target - 1);
    if (length > 0)
        key.linkTarget.assign(target, static_cast<std::size_t>(length));
    struct stat st {};
    // stat follows the link, so these values belong to the zone file itself. On failure size stays
    // -1, and resolve() then skips the timezone name file.
    if (stat(sources_.localtimePath.c_str(), &st) == 0) {
        key.inode = st.st_ino;
        key.size = st.st_size;
        key.changeSeconds = st.st_ctim.tv_sec;
        key.changeNanoseconds = st.st_ctim.tv_nsec;
    }
    return key;
}

TimeZone SystemClock::resolve(const Key& key) const {
    if (key.tz) {
        return zoneForTZ(*key.tz).value_or(TimeZone::utc());
    }
    if (!key.linkTarget.empty()) {
        if (const auto name = nameInZoneinfo(key.linkTarget)) {
            if (auto zone = ZoneinfoTimeZone::named(*name))
                return *zone;
        }
    }
    if (key.size >= 0) {
        std::ifstream in(sources_.timezoneNamePath);
        std::string name;
        if (in && std::getline(in, name)) {
            if (auto zone = ZoneinfoTimeZone::named(trimmed(name)))
                return *zone;
        }
    }
    return TimeZone::utc();
}

TimeZone SystemClock::timeZone() const {
    const Key key = currentKey();
    const MutexLock lock(mutex_);
    if (!cachedKey_ || !(*cachedKey_ == key)) {
        // The key is stored only after resolve() returns: if that throws, the old key stays and
        // the next read tries again.
        cachedZone_ = resolve(key);
        cachedKey_ = key;
    }
    return cachedZone_;
}

}  // namespace marnow
