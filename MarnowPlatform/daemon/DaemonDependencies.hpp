// DaemonDependencies: every service through which the daemon reaches the
// world outside its own state. The daemon calls nothing of the kind
// directly; tests build the record from fakes so the whole engine runs
// without launchd, a keychain, sockets or real processes.
//
// Every function may be called from any thread, concurrently, and must not
// touch the daemon's state. The ones marked "blocking" may take long; the
// daemon only calls them on its worker pools, never on its executor.
#pragma once

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "MarnowPlatform/control/ControlServer.hpp"
#include "MarnowPlatform/daemon/DaemonConfig.hpp"
#include "MarnowPlatform/daemon/DaemonWatch.hpp"
#include "MarnowPlatform/daemon/LogTailReader.hpp"
#include "MarnowPlatform/helper/RootHelperClient.hpp"
#include "MarnowPlatform/launch/SpawnLauncher.hpp"
#include "MarnowPlatform/linux/MountTable.hpp"
#include "MarnowPlatform/linux/PidfdExitWatcher.hpp"
#include "MarnowPlatform/watch/JobsDirWatcher.hpp"
#include "core/daemon/FullDiskAccessStatus.hpp"
#include "core/daemon/OwnedLabelState.hpp"
#include "core/job/JobDefinition.hpp"
#include "core/job/TCPEndpoint.hpp"
#include "core/ledger/LedgerSigner.hpp"
#include "core/safety/LaunchPermissionPolicy.hpp"
#include "core/scheduling/Governor.hpp"
#include "core/state/ProcessTable.hpp"
#include "core/time/Date.hpp"

namespace marnow {

// What a Keychain resolution of one job environment found: the values read
// (variable name to secret) and the names of the variables that failed.
struct KeychainLookup {
    std::map<std::string, std::string> values;
    std::set<std::string> failed;
};

// What a non-blocking wait for one child found.
struct ChildWait {
    enum class State { running, exited, noChild };
    State state = State::running;
    // The wait status of an exited child (as waitpid gives it).
    int status = 0;
};

struct DaemonDependencies {
    using Environment = std::map<std::string, std::string>;

    // Spawns jobs through the exec shim and signals their process groups
    // (blocking: launch runs on the launch pool).
    std::shared_ptr<ProcessLauncher> launcher;
    // Reads the Keychain references of a job environment (blocking, may never
    // return: runs on the Keychain pool). Never throws; each failure is
    // logged by the reader, without the secret.
    std::function<KeychainLookup(const JobEnvironment&)> resolveKeychain;
    // A non-blocking wait for one of the daemon's own children
    // (waitpid with WNOHANG; an error other than ECHILD counts as running).
    std::function<ChildWait(std::int32_t pid)> waitChild;
    // The same look without reaping (waitid with WNOWAIT): an ended child
    // stays a zombie, its pid and process group still its own, until
    // waitChild reaps it. Empty: ends are seen by reaping them.
    std::function<ChildWait(std::int32_t pid)> peekChild;
    // The start time of a process by pid.
    std::shared_ptr<const ProcessTable> processTable;
    // Labels loaded in the user's launchd domain; nothing when unknown
    // (blocking).
    std::function<std::optional<std::set<std::string>>()> loadedLabels;
    // Whether a label is loaded in launchd's system domain; nothing when
    // unknown (blocking).
    std::function<std::optional<bool>(const std::string&)> systemLabelLoaded;
    // The wall clock.
    std::function<Date()> now;
    // A process start time (boot-relative) as a wall-clock date, with the
    // current boot-to-wall-clock offset.
    std::function<Date(ProcessStartTime)> startDate;
    // The one-minute load and the processor count.
    std::function<LoadReading()> load;
    ControlServer::PeerCheck peerCheck = ControlServer::systemPeerCheck;
    ControlServer::AppPeerCheck appPeerCheck = [](int) { return false; };
    // The clock of the control server's limits (a manual one in tests).
    std::shared_ptr<ControlClock> controlClock = SystemControlClock::shared();
    // Called once when the watchdog fires.
    std::function<void(double)> onWatchdogStuck;
    // The environment every job environment is built on.
    Environment runnerEnvironment;
    // The launch-permission check (job, home, environment); nothing when the
    // launch may go ahead (blocking: runs on the launch pool).
    std::function<std::optional<UnsafePermission>(const JobDefinition&, const std::string&,
                                                  const Environment&)>
        launchPermissions;
    // ---- Adopted children, root jobs and Full Disk Access ----
    // Makes the watcher that reports the exits of adopted children, on the
    // daemon's io_context. Empty, or throwing: no watcher, and adopted
    // children are polled on every tick.
    std::function<std::unique_ptr<ProcessExitWatcher>(asio::io_context&, ProcessExitWatcher::ExitCallback)>
        makeExitWatcher;
    // The privileged helper's client; null: root jobs cannot run.
    std::shared_ptr<RootHelperClient> rootHelper;
    // The helper's socket, as the texts about an unreachable helper name it.
    std::string rootHelperSocket;
    // Whether the helper's program is at its installed path (blocking);
    // asked only when there is no socket. Empty: it counts as installed.
    std::function<bool()> rootHelperInstalled;
    // Whether the program this daemon runs was replaced on disk since it
    // started (blocking); asked only when the helper refuses this daemon.
    // Empty: it counts as not replaced.
    std::function<bool()> ownProgramReplaced;
    // One Full Disk Access probe of a home folder (blocking).
    std::function<FullDiskAccessStatus(const std::string&)> fullDiskAccess;
    // The signer of every ledger file the daemon opens; null: the
    // process-wide one.
    std::shared_ptr<const LedgerSigner> ledgerSigner;
    // Whether the network counts as ready (blocking).
    std::function<bool()> networkReachable;
    // Whether a TCP connection to the endpoint succeeds (blocking).
    std::function<bool(const TCPEndpoint&)> tcpReachable;

    // ---- Job paths ----
    // stat of a job's path, links followed: 0, or the errno of the failure.
    // Required paths, quit sentinels, keep-alive and watched paths go through
    // it (blocking: on a volume that stopped answering it may never return).
    std::function<int(const std::string&, struct stat&)> statPath =
        [](const std::string& path, struct stat& out) { return ::stat(path.c_str(), &out) == 0 ? 0 : errno; };

    // The mount table the volume calls judge a silent volume by; null: this
    // process's (tests give one that names their stand-in volume).
    std::shared_ptr<MountTable> mounts;

    // The last lines of a log for tail (LogTailReader.hpp; blocking: a log
    // on a volume that stopped answering may never answer).
    std::function<LogTailRead(const std::string&, std::size_t)> readLog =
        [](const std::string& path, std::size_t lines) { return readLogTail(path, lines); };

    // ---- File-system watchers ----
    // Make the watchers of keep-alive and watch paths, and of the jobs and
    // launchd folders (DaemonWatch.hpp); the system's by default.
    PathWatchFactory makePathWatcher = systemPathWatchFactory();
    FolderWatchFactory makeFolderWatcher = systemFolderWatchFactory();

    // The production record: the spawn launcher with config.shimPath, the
    // /proc process table, the system clock and load, the real network and
    // TCP probes, the launch-permission probe for this user, the pidfd exit
    // watcher and the Full Disk Access probe. The loaded-label queries run
    // this build's launchctl (launchctlExecutable(), 5-second limit); where it
    // does not exist they answer "readable, nothing loaded" (an unknown answer
    // would hold imported jobs for ever); there is no helper client; the app
    // peer is the Marnow program of the app bundle that holds this daemon
    // (SecurityPeerVerifier::signedAppPeerCheck), none when the daemon runs
    // outside one. The helper's socket is its production path, its program
    // marnow-helper in the trusted program folder; this daemon's program
    // counts as replaced when the file it runs is no longer the one at its
    // path (as the helper judges its peers). Starts nothing and cannot fail.
    static DaemonDependencies live(const DaemonConfig& config);
};

}  // namespace marnow
