// Time from the call that starts a job to the job's first instruction (a
// constructor of the probe program that reads CLOCK_MONOTONIC before main),
// through the spawn launcher and the exec shim, beside a bare posix_spawn of
// the same program in the same run. Manual time: each iteration counts only
// that span, not the wait for the exit.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "MarnowPlatform/launch/SpawnLauncher.hpp"
#include "MarnowPlatform/log/LogSink.hpp"
#include "core/launch/SpawnRecord.hpp"

// Compares two ways of starting the same probe program: a plain posix_spawn that returns the
// probe's output through a pipe, and SpawnLauncher with the shim, which sends it to a log file.
// Both read the monotonic clock just before the start, wait for the probe to end, and take the
// time it printed after "started=". The difference of the two readings is handed to the library as
// the iteration's time, so pipe, file and wait costs after the stamp stay out of the result.
extern char** environ;

namespace {

std::string buildFolder() {
    char exe[4096];
    // readlink writes no terminating zero, so the string is built from the returned length; a
    // failure gives an empty path.
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    std::string path(exe, n > 0 ? static_cast<std::size_t>(n) : 0);
    path = path.substr(0, path.rfind('/'));  // .../build/bench
    return path.substr(0, path.rfind('/'));  // .../build
}

// Derived from the running program's own place: /x/build/bench/tool gives
// /x/build/programs/marnow-exec. The two paths below are built from this one, so it has to be
// defined first.
const std::string kPrograms = buildFolder() + "/programs/marnow-exec";
const std::string kShim = kPrograms + "/marnow-exec";
const std::string kProbe = kPrograms + "/marnow-launch-probe";

// Keeps the launcher's per-spawn log lines out of the measurement's output.
class DiscardingSink final : public marnow::LogSink {
  public:
    bool enabled(marnow::LogLevel) const noexcept override { return false; }
    void write(std::string_view, std::string_view, marnow::LogLevel, std::string_view) noexcept override {}
};

long long monotonicNanos() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    // Seconds are widened before multiplying: 2 s and 5 ns give 2000000005. The clock is shared by
    // all processes on the system, so the probe's reading can be subtracted from one taken here.
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

long long startedAt(const std::string& text) {
    // Takes the last marker in the text. The 8 below is the length of "started=", and stoll stops
    // at the first character that is not a digit, such as a newline.
    const auto at = text.rfind("started=");
    return at == std::string::npos ? -1 : std::stoll(text.substr(at + 8));
}

void BM_BarePosixSpawn(benchmark::State& state) {
    char* argv[] = {const_cast<char*>(kProbe.c_str()), const_cast<char*>("--stamp"), nullptr};
    for (auto _ : state) {
        int out[2];
        // Close-on-exec keeps both pipe ends out of the probe; the copy that adddup2 puts on
        // descriptor 1 does not carry the flag and stays open as its stdout.
        if (::pipe2(out, O_CLOEXEC) != 0) {
            state.SkipWithError("pipe");
            break;
        }
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        pid_t pid = -1;
        const long long before = monotonicNanos();
        const int error = ::posix_spawn(&pid, kProbe.c_str(), &actions, nullptr, argv, environ);
        ::posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        std::string text;
        char chunk[256];
        // Reads until the probe's stdout closes. This ends only because the parent has already
        // closed its own write end above.
        for (ssize_t n; (n = ::read(out[0], chunk, sizeof chunk)) > 0;) {
            text.append(chunk, static_cast<std::size_t>(n));
        }
        ::close(out[0]);
        // Checked after the read, so the pipe is closed on both paths; with no child started, the
        // read ends at once with no text.
        if (error != 0) {
            state.SkipWithError("posix_spawn failed");
            break;
        }
        ::waitpid(pid, nullptr, 0);
        // Nanoseconds become the seconds that SetIterationTime expects: 250000 ns is 0.00025 s.
        state.SetIterationTime(static_cast<double>(startedAt(text) - before) / 1e9);
    }
}
BENCHMARK(BM_BarePosixSpawn)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_LaunchThroughShim(benchmark::State& state) {
    char folder[] = "/tmp/marnow-launch-bench-XXXXXX";
    if (::mkdtemp(folder) == nullptr) {
        state.SkipWithError("mkdtemp");
        return;
    }
    marnow::LaunchRequest request;
    request.label = "com.example.bench";
    request.argv = {kProbe, "--stamp"};
    request.environment = {{"PATH", "/usr/bin:/bin"}};
    request.stdoutPath = std::string(folder) + "/out.log";
    request.stderrPath = request.stdoutPath;
    // The spawn record is kept below this folder, in state/spawn. The clean-up at the end goes
    // from the inside out, because rmdir removes only empty folders.
    request.stateRoot = folder;
    marnow::SpawnLauncher launcher(kShim);
    const marnow::ScopedLogSink quiet(std::make_shared<DiscardingSink>());
    for (auto _ : state) {
        ::unlink(request.stdoutPath.c_str());
        // Read after the old output file is removed, so that removal is not timed and an earlier
        // stamp cannot be taken for this one.
        const long long before = monotonicNanos();
        const marnow::LaunchedProcess launched = launcher.launch(request);
        ::waitpid(launched.pid, nullptr, 0);
        // Opened only after waitpid has returned, when the probe has ended and its stamp has been
        // written.
        std::ifstream in(request.stdoutPath);
        std::stringstream text;
        text << in.rdbuf();
        state.SetIterationTime(static_cast<double>(startedAt(text.str()) - before) / 1e9);
    }
    ::unlink(request.stdoutPath.c_str());
    ::unlink(marnow::SpawnRecord::path(folder, request.label).c_str());
    ::rmdir((std::string(folder) + "/state/spawn").c_str());
    ::rmdir((std::string(folder) + "/state").c_str());
    ::rmdir(folder);
}
// Uses the same manual timing and unit as the bare spawn, so the two results can be subtracted to
// see what launcher and shim add.
BENCHMARK(BM_LaunchThroughShim)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
