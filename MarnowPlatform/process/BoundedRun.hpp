// Running one outside program to completion under hard limits: the way the
// script side runs syntax checkers and git.
//
// runBounded spawns the program (posix_spawn, the path used exactly as given)
// with standard input on /dev/null and standard output and error in one pipe
// (or, when asked, standard error in a pipe of its own),
// as the leader of a new process group, with an empty signal mask, every
// signal at its default action, only descriptors 0 to 2 open, the working
// directory and exactly the environment given. It captures up to 64 KiB of
// output, kills the run at the time limit or when the output reaches 64 KiB,
// sends SIGKILL to the whole group once the program is done (so helpers it
// left behind die with it) while the program is still unreaped, and then
// reaps it within a bounded grace. A program someone else reaped gets no
// signal at all: its group id may already be another's. It never throws;
// every outcome is a field of the result.
//
// Blocks the calling thread for up to the time limit plus the reap grace,
// polling every 20 ms. Installs no signal handler, does not use SIGCHLD and
// waits only for its own child, so other children of the process are never
// reaped here. Several runs may proceed at once on different threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace marnow {

struct BoundedRun {
    static constexpr std::size_t outputCap = 65536;
    static constexpr std::size_t readBufferSize = 8192;
    static constexpr std::chrono::milliseconds pollInterval{20};
    static constexpr std::chrono::milliseconds reapGrace{3000};
    static constexpr std::chrono::milliseconds reapRetryPause{2};

    // The exit status (0 to 255), 128 + the signal that ended the program, or
    // -1 when it never started or could not be reaped.
    std::int32_t status = -1;
    // Standard output and error interleaved as written, decoded as UTF-8 with
    // each invalid sequence replaced by U+FFFD; empty when it never started.
    // With standard error kept apart: standard output only.
    std::string output;
    // The time limit was reached and the run was killed.
    bool timedOut = false;
    // The output reached outputCap bytes and the run was killed.
    bool outputTooLarge = false;
    // Why the program could not be started or reaped: "cannot create a pipe:
    // <reason>", the bare strerror text of posix_spawn's error (the chdir to a
    // missing working directory included), or "the child could not be
    // reaped".
    std::optional<std::string> launchError;
    // Standard error, decoded the same way, when it was kept apart (capped
    // at outputCap bytes of its own); empty otherwise.
    std::string errorOutput;

    bool operator==(const BoundedRun&) const = default;
};

// The clock that limits a run: a monotonic time. Tests pass one that jumps,
// so that no test waits for a real limit.
using BoundedRunClock = std::function<std::chrono::nanoseconds()>;

// The process's monotonic clock (CLOCK_MONOTONIC), unaffected by changes of
// the wall clock.
std::chrono::nanoseconds monotonicNow() noexcept;

// Runs `executable` with `arguments` (without the program name) in
// `workingDirectory` with exactly `environment`, for at most
// `timeLimitSeconds` (a negative or NaN limit counts as zero). With
// `separateStandardError`, standard error goes to errorOutput instead of
// being interleaved with standard output.
BoundedRun runBounded(const std::string& executable, const std::vector<std::string>& arguments,
                      const std::map<std::string, std::string>& environment,
                      const std::string& workingDirectory, double timeLimitSeconds,
                      const BoundedRunClock& clock = monotonicNow, bool separateStandardError = false);

}  // namespace marnow
