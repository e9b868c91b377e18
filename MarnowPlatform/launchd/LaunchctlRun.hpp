// LaunchctlRun: one bounded run of launchctl (or its stand-in), the way the
// loaded-label readers and the migration's launchctl commands run it.
//
// The program is spawned with posix_spawn (the path used exactly as given,
// no shell) with the process's environment and working folder, standard
// input on /dev/null, one stream captured through a pipe and the other on
// /dev/null, an empty signal mask, every signal at its default action and
// only descriptors 0 to 2 open. The run is polled every 20 ms. A run still
// going at the time-out gets SIGTERM and, 2 seconds later, SIGKILL; every run
// is reaped here (waitpid on its own pid only, so another owner of SIGCHLD
// never loses a status and this code never takes anyone else's). After the
// program ended, its output is collected for at most 2 more seconds.
//
// Blocks the calling thread; never throws except std::bad_alloc. Several runs
// may proceed at once on different threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "MarnowPlatform/process/BoundedRun.hpp"

namespace marnow {

struct LaunchctlRun {
    static constexpr std::chrono::milliseconds pollInterval{20};
    // From SIGTERM to SIGKILL, and the longest wait for the output after the
    // program ended.
    static constexpr std::chrono::milliseconds killGrace{2000};
    static constexpr std::chrono::milliseconds outputGrace{2000};
    // The most output kept; more makes the output incomplete.
    static constexpr std::size_t outputCap = 8u << 20;

    enum class Stream { standardOutput, standardError };
    enum class End {
        notStarted,  // posix_spawn failed; startError says why
        exited,      // `status` is the exit status
        signaled,    // `status` is the signal's number
        timedOut,    // still running at the time-out; terminated and reaped
    };

    End end = End::notStarted;
    std::int32_t status = 0;
    // The captured stream's bytes as written.
    std::string output;
    // False when the output was not all collected (the writer kept the pipe
    // open past the grace, or it passed outputCap).
    bool outputComplete = false;
    std::string startError;
};

// Runs `executable` with `arguments` (without the program name), capturing
// `captured`, for at most `timeoutSeconds` (negative or NaN: zero).
LaunchctlRun runLaunchctl(const std::string& executable, const std::vector<std::string>& arguments,
                          double timeoutSeconds, LaunchctlRun::Stream captured,
                          const BoundedRunClock& clock = monotonicNow);

// The standard output of a run that exited 0 with its output complete, as
// text (bytes that are not UTF-8 give the empty text); nothing for every
// other run.
std::optional<std::string> runLaunchctlCapturing(const std::vector<std::string>& arguments,
                                                 const std::string& executable, double timeoutSeconds,
                                                 const BoundedRunClock& clock = monotonicNow);

}  // namespace marnow
