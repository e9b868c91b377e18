// What launchd has loaded, read from launchctl's text output, and the path of
// launchctl itself.
//
//   LaunchctlLoadedLabels::parse           the text of `launchctl list`
//   LaunchctlLoadedLabels::read            runs `launchctl list`: the labels
//                                          loaded in the caller's domain
//   LaunchctlLoadedLabels::isSystemLoaded  runs `launchctl print system/<label>`
//   LaunchctlDisabledLabels::parse         the text of `print-disabled`
//                                          (forwards to LaunchdText)
//
// Every reader answers nothing when the state is unknown (launchctl could not
// be started, ran past its time-out, failed, or printed something not in the
// expected form), never an empty set: callers tell the two apart. Nothing is
// thrown or logged here.
//
// launchctlExecutable() is fixed when the product is built: development and
// test builds use the launchctl stand-in of tools/, installed builds
// /bin/launchctl.
//
// The readers block their calling thread (the daemon calls them on a worker
// pool); many may run at once.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "MarnowPlatform/process/BoundedRun.hpp"

namespace marnow {

// The launchctl this build runs.
const std::string& launchctlExecutable();

struct LaunchctlLoadedLabels {
    // The labels of `launchctl list` output: lines of exactly three
    // tab-separated fields, the third being the label; the header line
    // (third field "Label") must appear somewhere, else nothing. No lines at
    // all: nothing.
    static std::optional<std::set<std::string>> parse(std::string_view text);

    // `launchctl list` with the time-out, parsed.
    static std::optional<std::set<std::string>> read(double timeoutSeconds,
                                                     const std::string& executable = launchctlExecutable(),
                                                     const BoundedRunClock& clock = monotonicNow);

    // Whether the label is loaded in the system domain: exit status 0 true,
    // 113 (no such service) false, anything else nothing. A label that is not
    // a valid job label gives nothing without running launchctl.
    static std::optional<bool> isSystemLoaded(const std::string& label, double timeoutSeconds,
                                              const std::string& executable = launchctlExecutable(),
                                              const BoundedRunClock& clock = monotonicNow);
};

struct LaunchctlDisabledLabels {
    static std::optional<std::set<std::string>> parse(std::string_view text);
};

}  // namespace marnow
