#include "MarnowPlatform/daemon/DaemonDependencies.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <cstdlib>

#include "MarnowPlatform/daemon/FullDiskAccess.hpp"
#include "MarnowPlatform/helper/PeerVerifier.hpp"
#include "MarnowPlatform/helper/RootAllowlistStore.hpp"
#include "MarnowPlatform/helper/RootHelperRegistration.hpp"
#include "MarnowPlatform/keychain/KeychainEnv.hpp"
#include "MarnowPlatform/keychain/KeychainLedgerKey.hpp"
#include "MarnowPlatform/launchd/LaunchctlLoadedLabels.hpp"
#include "MarnowPlatform/launchd/PlistFile.hpp"
#include "MarnowPlatform/linux/LoadAverage.hpp"
#include "MarnowPlatform/linux/PeerToken.hpp"
#include "MarnowPlatform/net/NetworkReachability.hpp"
#include "MarnowPlatform/net/TCPProbe.hpp"
#include "MarnowPlatform/process/PosixProcessTable.hpp"
#include "MarnowPlatform/safety/LaunchPermissionProbe.hpp"
#include "core/Product.hpp"
#include "core/ipc/IPCCodec.hpp"

extern char** environ;

namespace marnow {

namespace {
constexpr double kLaunchctlTimeout = 5;
}  // namespace

DaemonDependencies DaemonDependencies::live(const DaemonConfig& config) {
    DaemonDependencies deps;
    deps.launcher = std::make_shared<SpawnLauncher>(config.shimPath);
    auto keychain = std::make_shared<const KeychainEnv>(std::make_shared<const SecurityKeychainStore>(),
                                                        std::string(Product::bundleId));
    deps.resolveKeychain = [keychain](const JobEnvironment& env) {
        auto resolved = keychain->resolveAll(env);
        KeychainLookup lookup;
        lookup.values.insert(resolved.values.begin(), resolved.values.end());
        for (const auto& [name, failure] : resolved.failures) {
            lookup.failed.insert(name);
        }
        return lookup;
    };
    deps.waitChild = [](std::int32_t pid) {
        int status = 0;
        const pid_t result = ::waitpid(pid, &status, WNOHANG);
        if (result == pid) {
            return ChildWait{ChildWait::State::exited, status};
        }
        if (result < 0 && errno == ECHILD) {
            return ChildWait{ChildWait::State::noChild, 0};
        }
        return ChildWait{};
    };
    deps.peekChild = [](std::int32_t pid) {
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
            return errno == ECHILD ? ChildWait{ChildWait::State::noChild, 0} : ChildWait{};
        }
        if (info.si_pid != pid) {
            return ChildWait{};
        }
        // The wait status waitpid would give.
        int status = 0;
        if (info.si_code == CLD_EXITED) {
            status = (info.si_status & 0xff) << 8;
        } else if (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED) {
            status = (info.si_status & 0x7f) | (info.si_code == CLD_DUMPED ? 0x80 : 0);
        } else {
            return ChildWait{};  // stopped or continued: still running
        }
        return ChildWait{ChildWait::State::exited, status};
    };
    deps.processTable = std::make_shared<PosixProcessTable>();
    // launchctl with a 5-second limit. Where this build's launchctl does not
    // exist (Linux has no launchd) nothing counts as loaded: an unknown
    // answer would hold imported jobs for ever.
    deps.loadedLabels = []() -> std::optional<std::set<std::string>> {
        if (!anythingExistsAt(launchctlExecutable())) {
            return std::set<std::string>{};
        }
        return LaunchctlLoadedLabels::read(kLaunchctlTimeout);
    };
    deps.systemLabelLoaded = [](const std::string& label) -> std::optional<bool> {
        if (!IPCCodec::isValidLabel(label)) {
            return std::nullopt;
        }
        if (!anythingExistsAt(launchctlExecutable())) {
            return false;
        }
        return LaunchctlLoadedLabels::isSystemLoaded(label, kLaunchctlTimeout);
    };
    deps.now = [] {
        timespec ts{};
        ::clock_gettime(CLOCK_REALTIME, &ts);
        return Date(static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9);
    };
    deps.startDate = [](ProcessStartTime start) { return PosixProcessTable::wallClockDate(start); };
    deps.load = [] { return currentLoadReading(); };
    deps.onWatchdogStuck = [](double) { ::_exit(1); };
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string text(*entry);
        const auto equals = text.find('=');
        if (equals != std::string::npos) {
            deps.runnerEnvironment.emplace(text.substr(0, equals), text.substr(equals + 1));
        }
    }
    const auto uid = static_cast<std::uint32_t>(::geteuid());
    deps.launchPermissions = [uid](const JobDefinition& job, const std::string& home,
                                   const Environment& environment) {
        return LaunchPermissionProbe::check(job, home, environment, uid);
    };
    deps.makeExitWatcher = [](asio::io_context& io, ProcessExitWatcher::ExitCallback onExit) {
        return std::make_unique<ProcessExitWatcher>(io, std::move(onExit), 50, 0.1);
    };
    // The app of the bundle this daemon runs from gets the control server's
    // reserved places.
    deps.appPeerCheck = SecurityPeerVerifier::signedAppPeerCheck(
        RootHelperRegistration::enclosingBundle(std::string("/proc/self/exe")));
    deps.rootHelperSocket = RootHelperPaths::production().socketPath;
    deps.rootHelperInstalled = [] {
        struct stat st {};
        return ::stat((KeychainLedgerKey::installedExecutablesFolder() + "/marnow-helper").c_str(), &st) ==
                   0 &&
               S_ISREG(st.st_mode);
    };
    deps.ownProgramReplaced = [] {
        const auto self = PeerToken::ofProcess(static_cast<std::int32_t>(::getpid()),
                                               static_cast<std::uint32_t>(::geteuid()));
        return self.has_value() && !PeerToken::executablePath(*self).has_value();
    };
    deps.fullDiskAccess = [](const std::string& home) { return FullDiskAccess::probe(home); };
    deps.networkReachable = [] { return NetworkReachability::check(3.0); };
    deps.tcpReachable = [](const TCPEndpoint& endpoint) {
        return TCPProbe::reachable(endpoint.host, endpoint.port, 3.0);
    };
    return deps;
}

}  // namespace marnow
