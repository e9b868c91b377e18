#include "MarnowPlatform/linux/LoadAverage.hpp"

#include <stdlib.h>
#include <unistd.h>

namespace marnow {

LoadReading currentLoadReading() noexcept {
    LoadReading reading;
    double sample = 0;
    if (getloadavg(&sample, 1) == 1) {
        reading.loadAverage1m = sample;
    }
    // Read once: glibc opens a sysfs file for it on every call, and the
    // governor asks before every launch.
    static const long processors = sysconf(_SC_NPROCESSORS_CONF);
    reading.cpuCount = processors > 0 ? processors : 1;
    return reading;
}

}  // namespace marnow
