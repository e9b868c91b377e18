// marnow-helper: the privileged helper, a system service run as root. It runs,
// stops, approves and revokes root jobs for the app, marnowd and marnowctl of
// the console user over /var/run/com.tandry.quillon.helper.sock, and trades
// an administrator's password for an authorization on the authority socket
// beside it (also for the console user alone).
//
//   marnow-helper [--data-dir DIR --socket PATH]
//   marnow-helper -h | --help      (prints what it is and how it starts; 0)
//
// As root either option may be given alone (the other keeps its default); an
// ordinary user may run a trial with both, which skips the signature checks
// of its own files, the approval right and the console user (so a trial
// refuses every approval).
//
// Start-up, in order (the numbers are the steps in main below): refuse a
// wrong command line (64) or a user without both options (78); find its own
// executable (70); judge the helper's executable and the exec shim beside it
// before anything is created (78); prepare the data folder and create the
// root ledger key when it is missing (73); install the helper's own copy of
// the shim (73); as root, write the approval right and read it back (logged
// when either fails; start-up goes on); build the service and adopt the root
// jobs an earlier helper left running; start the helper's socket and the
// authority's (1); write the pid file <socket>.pid (HelperPidFile.hpp; logged
// when it fails, start-up goes on). SIGTERM and SIGINT are blocked in every
// thread and read from a signalfd: the first one removes the pid file while
// it names this process, stops both sockets (removing them) and the process
// leaves with status 0 through _exit after flushing. Running root jobs are
// left running for the next helper to adopt.
//
// Every refusal is one line "marnow-helper: <message>" on standard error.
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "MarnowPlatform/fs/WriteAll.hpp"
#include "MarnowPlatform/helper/AdminAuthorization.hpp"
#include "MarnowPlatform/helper/AuthorityServer.hpp"
#include "MarnowPlatform/helper/HelperPidFile.hpp"
#include "MarnowPlatform/helper/HelperRegistrars.hpp"
#include "MarnowPlatform/helper/PeerVerifier.hpp"
#include "MarnowPlatform/helper/RootAllowlistStore.hpp"
#include "MarnowPlatform/helper/RootHelperBundle.hpp"
#include "MarnowPlatform/helper/RootHelperEnvironment.hpp"
#include "MarnowPlatform/helper/RootHelperServer.hpp"
#include "MarnowPlatform/helper/RootHelperService.hpp"
#include "MarnowPlatform/launch/SpawnLauncher.hpp"
#include "MarnowPlatform/ledger/LedgerFile.hpp"
#include "MarnowPlatform/ledger/RootOwnedLedgerSigner.hpp"
#include "MarnowPlatform/linux/LocalAuthority.hpp"
#include "MarnowPlatform/log/TesselLog.hpp"
#include "MarnowPlatform/process/PosixProcessTable.hpp"
#include "core/Product.hpp"
#include "programs/marnow-helper/HelperOptions.hpp"

namespace {

using namespace marnow;

constexpr int kUsage = 64;
constexpr int kSoftware = 70;
constexpr int kCannotCreate = 73;
constexpr int kConfiguration = 78;

[[noreturn]] void leave(int status) {
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(status);
}

[[noreturn]] void refuse(int status, const std::string& message) {
    (void)writeAll(2, "marnow-helper: " + message + "\n");
    leave(status);
}

std::optional<std::string> ownExecutable() {
    char resolved[PATH_MAX];
    if (::realpath("/proc/self/exe", resolved) == nullptr) {
        return std::nullopt;
    }
    return std::string(resolved);
}

Date systemNow() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return Date(static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9);
}

}  // namespace

int main(int argc, char** argv) {
    // 1, 2. The logger; SIGPIPE ignored; SIGTERM and SIGINT blocked before any
    // thread exists, so that every thread inherits the mask and only the
    // signalfd below sees them.
    const TesselLog log = makeModuleLogger("helper-main");
    ::signal(SIGPIPE, SIG_IGN);
    sigset_t stopping;
    ::sigemptyset(&stopping);
    ::sigaddset(&stopping, SIGTERM);
    ::sigaddset(&stopping, SIGINT);
    ::sigprocmask(SIG_BLOCK, &stopping, nullptr);

    // 3. The command line.
    const std::optional<HelperOptions> options =
        HelperOptions::parse(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
    if (!options) {
        refuse(kUsage, HelperOptions::usage);
    }
    const RootHelperPaths defaults = RootHelperPaths::production();
    if (options->help) {
        const std::string executable = ownExecutable().value_or(
            "/Applications/" + std::string(Product::displayName) + ".app/Contents/MacOS/marnow-helper");
        (void)writeAll(1, HelperOptions::helpText(defaults.dataDir, defaults.socketPath,
                                                  SMAppServiceHelper::manualStartCommand(executable)));
        leave(0);
    }

    // 4 to 6. The defaults; a user needs both options.
    const bool asRoot = ::geteuid() == 0;
    if (!asRoot && (!options->dataDir || !options->socket)) {
        refuse(kConfiguration,
               "must run as root (it is a system service); a trial as a user needs --data-dir and --socket");
    }
    const RootHelperPaths paths{options->dataDir.value_or(defaults.dataDir),
                                options->socket.value_or(defaults.socketPath)};

    // 7. Its own executable, links resolved, and the folder that holds it.
    const std::optional<std::string> executable = ownExecutable();
    if (!executable) {
        refuse(kSoftware, "cannot find its own executable");
    }
    const std::string folder = executable->substr(0, executable->rfind('/'));

    // 8, 9. Who may talk to the helper, and what its files must be.
    HelperPeerPolicy policy;
    policy.teamId = std::string(Product::teamId);
    policy.bundleId = std::string(Product::bundleId);
    policy.macOSDirectory = folder;
    if (asRoot) {
        policy.allowedMacOSDirectories = {"/Applications/" + std::string(Product::displayName) +
                                          ".app/Contents/MacOS"};
    }
    policy.appExecutableName = std::string(Product::displayName);
    policy.agentExecutableName = "marnowd";
    policy.ctlExecutableName = "marnowctl";
    const std::string helperRequirement = policy.requirement(std::string(Product::helperLabel));
    const std::string shimRequirement = policy.requirement(policy.shimIdentifier());
    const std::string shimSource = folder + "/marnow-exec";

    // 10, 11. The helper's executable and the shim beside it, judged before
    // anything is created.
    SignatureCheck signature = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
    if (asRoot) {
        signature = [&](const std::string& path) {
            return RootHelperShim::signatureProblem(
                path, path == *executable ? helperRequirement : shimRequirement);
        };
    }
    if (const std::optional<std::string> problem = RootHelperBundle::startupProblem(
            *executable, shimSource, ::geteuid(), AdminParentDirectory::macOSApplications(), signature)) {
        log.error("helper.bundle.untrusted", {{"why", *problem}});
        refuse(kConfiguration, "refusing to start: " + *problem +
                                   ". Install the app root-owned: install-local.sh --root-owned");
    }

    // 12, 13. The data folder, and the root ledger's key when there is none
    // yet (an existing key is never replaced; one that cannot be used leaves
    // approvals failing and runs refused).
    const RootAllowlistStore store(paths);
    try {
        store.prepare();
    } catch (const RootHelperStoreError& error) {
        refuse(kCannotCreate, "data directory refused: " + error.describe());
    }
    try {
        if (RootOwnedLedgerSigner::createKeyFile(paths.ledgerKeyPath())) {
            log.info("helper.ledger.key.created", {{"path", paths.ledgerKeyPath()}});
        }
    } catch (const std::exception& error) {
        log.error("helper.ledger.key.failed", {{"error", error.what()}});
    }

    // 14, 15. The helper's own copy of the shim, and its check before runs.
    std::string installedShim;
    try {
        installedShim = RootHelperShim::install(shimSource, paths.dataDir + "/bin");
    } catch (const RootHelperShim::InstallError& error) {
        refuse(kCannotCreate, "cannot install the exec shim: " + error.description());
    }
    const SignatureCheck shimCheck =
        RootHelperShim::systemCheck(policy.requirement(policy.shimIdentifier()), ::geteuid());

    // 16. As root: the approval right, and the console user.
    const std::string right(Product::approveRightName);
    RootHelperServer::ConsoleUid consoleUid;
    if (::geteuid() == 0) {
        if (SystemRightWriter(paths.rightsDirectory()).setRight(right, SecurityAdminRight::rule()) !=
            AuthorizationStatus::success) {
            log.error("helper.right.install.failed", {{"right", right}});
        }
        if (!SecurityAdminRight::matches(SystemRightReader(paths.rightsDirectory()).getRight(right))) {
            log.error("helper.right.not.intact", {{"right", right}});
        }
        consoleUid = [dataDir = paths.dataDir] { return RootHelperEnvironment::consoleUid(dataDir); };
    }

    // 17, 18. The service, with the jobs an earlier helper left running.
    const auto rightsReader = std::make_shared<SystemRightReader>(paths.rightsDirectory());
    const auto grants = AuthorityGrants::process();
    const auto service = std::make_shared<RootHelperService>(
        store, std::make_shared<SpawnLauncher>(installedShim), installedShim, shimCheck,
        std::make_shared<PosixProcessTable>(), RootHelperService::systemLaunchCheck(),
        RootHelperService::systemLogCheck(), RootHelperService::ChildWaiter::system(),
        std::make_shared<SecurityAdminAuthorizer>(std::make_shared<SystemAuthorizationServices>(grants)),
        std::make_shared<SecurityAdminRightGuard>(right, rightsReader), systemNow,
        RootHelperService::randomNonce);
    service->adoptSurvivors();

    // 19, 20. The two sockets.
    RootHelperServer server(
        RootHelperServerConfig(paths.socketPath), policy,
        std::make_shared<SecurityPeerVerifier>(policy, std::make_shared<SystemPeerCodeOps>()), service,
        consoleUid);
    AuthorityServer authority(
        paths.authoritySocketPath(),
        std::make_shared<LocalAuthority>(LocalAuthority::systemSeams(rightsReader), grants), consoleUid);
    try {
        server.start();
        authority.start();
    } catch (const RootHelperServerError& error) {
        server.stop();
        log.error("helper.start.failed", {{"error", error.describe()}});
        refuse(1, "could not start: " + error.describe());
    }

    // 21. The pid file beside the socket, written while the socket's lock is
    // held: a restart ends this helper alone. A helper that cannot write it
    // serves all the same.
    const HelperPidFile pidFile(HelperPidFile::pathFor(paths.socketPath), ::getpid());
    if (const auto failed = pidFile.write()) {
        log.error("helper.pidfile.failed", {{"path", pidFile.path()}, {"error", failed->text()}});
    }

    // 22, 23. Serve until SIGTERM or SIGINT.
    const int signals = ::signalfd(-1, &stopping, SFD_CLOEXEC);
    for (;;) {
        signalfd_siginfo info{};
        const ssize_t n = signals >= 0 ? ::read(signals, &info, sizeof info) : -1;
        if (n == static_cast<ssize_t>(sizeof info) || (n < 0 && errno != EINTR)) {
            if (n < 0) {
                // No signalfd: wait for the signal the old way.
                int number = 0;
                ::sigwait(&stopping, &number);
            }
            pidFile.remove();
            authority.stop();
            server.stop();
            leave(0);
        }
    }
}
