// marnowd: the per-user daemon. Reads its command line, builds the daemon's
// configuration and dependencies, installs the ledger signer, constructs the
// engine, starts it and gives the main thread to the engine's executor for
// the life of the process.
//
// Signals: SIGTERM, SIGINT and SIGCHLD are blocked before any thread exists
// (every thread inherits the mask), so each reaches the process only through
// a signalfd on the executor: SIGTERM and SIGINT through the one here, which
// stops the engine without signalling running jobs (the next daemon adopts
// them); SIGCHLD through the engine's own (ChildSignalSource), which reaps
// its children. SIGPIPE is ignored.
//
// Exit statuses: 64 for a refused command line, 1 when the engine fails to
// start (or its watchdog fires), 0 after a stop by SIGTERM or SIGINT, and 0
// after printing the usage (-h, --help) or the version (--version). The
// process always leaves through _exit after flushing, so worker threads that
// may be blocked in a system call never hold it up.
#include <malloc.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "MarnowPlatform/daemon/Daemon.hpp"
#include "MarnowPlatform/daemon/DaemonConfig.hpp"
#include "MarnowPlatform/daemon/DaemonDependencies.hpp"
#include "MarnowPlatform/fs/WriteAll.hpp"
#include "MarnowPlatform/helper/RootAllowlistStore.hpp"
#include "MarnowPlatform/helper/UnixHelperClient.hpp"
#include "MarnowPlatform/keychain/KeychainLedgerKey.hpp"
#include "MarnowPlatform/keychain/LoginKeychain.hpp"
#include "MarnowPlatform/ledger/KeychainLedgerSigner.hpp"
#include "MarnowPlatform/log/TesselLog.hpp"
#include "programs/marnowd/DaemonOptions.hpp"

namespace {

using namespace marnow;

// How long one exchange with the privileged helper may take.
constexpr double kHelperTimeoutSeconds = 5.0;

[[noreturn]] void leave(int status) {
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(status);
}

// One line on standard error, in one write.
void writeLine(const std::string& text) {
    writeAll(STDERR_FILENO, text + "\n");
}

std::string errorText(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

// What a failed start says. A daemon that already serves the support folder
// is named as such: it runs (perhaps without answering), and starting another
// would not mend that.
std::string startFailureText(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const ControlServerError& e) {
        if (e.kind() == ControlServerError::Kind::alreadyRunning) {
            return "another marnowd is already running for this support folder (it listens at " + e.text() +
                   "). 'marnowctl health' asks it how it is; if it does not answer, end that process and "
                   "start "
                   "marnowd again";
        }
        return e.what();
    } catch (...) {
        return errorText(std::current_exception());
    }
}

std::optional<std::string> resolved(const std::string& path) {
    char buffer[PATH_MAX];
    if (path.empty() || ::realpath(path.c_str(), buffer) == nullptr) {
        return std::nullopt;
    }
    return std::string(buffer);
}

// marnow-exec beside the link-resolved running marnowd: its path from
// /proc/self/exe, else the first argument, else the installed folder.
std::string defaultShimPath(const char* argv0) {
    std::optional<std::string> executable = KeychainLedgerSigner::currentExecutable();
    if (!executable && argv0 != nullptr) {
        executable = resolved(argv0);
    }
    if (executable) {
        if (const auto real = resolved(*executable)) {
            executable = real;
        }
        const auto slash = executable->rfind('/');
        if (slash != std::string::npos) {
            return executable->substr(0, slash) + "/marnow-exec";
        }
    }
    return KeychainLedgerKey::installedExecutablesFolder() + "/marnow-exec";
}

// The user's home: the password database's, else $HOME.
std::string homeFolder() {
    if (auto home = LoginKeychain::passwdHome()) {
        return *home;
    }
    const char* env = std::getenv("HOME");
    return env != nullptr ? std::string(env) : std::string("/");
}

// Reads the signalfd on the executor for as long as the process lives.
class SignalReader : public std::enable_shared_from_this<SignalReader> {
  public:
    SignalReader(asio::io_context& io, int fd, std::shared_ptr<Daemon> daemon)
        : descriptor_(io, fd), daemon_(std::move(daemon)) {}

    void arm() {
        auto self = shared_from_this();
        descriptor_.async_wait(asio::posix::stream_descriptor::wait_read,
                               [self](const asio::error_code& error) {
                                   if (error) {
                                       return;
                                   }
                                   self->drain();
                                   self->arm();
                               });
    }

  private:
    void drain() {
        signalfd_siginfo info{};
        while (true) {
            const ssize_t n = ::read(descriptor_.native_handle(), &info, sizeof info);
            if (n != static_cast<ssize_t>(sizeof info)) {
                return;  // EAGAIN: nothing more pending
            }
            // SIGTERM or SIGINT: a stop; a second signal starts a second
            // stop, which returns at once, and whichever ends first exits.
            asio::co_spawn(descriptor_.get_executor(), daemon_->stop(false),
                           [](const std::exception_ptr&) { leave(0); });
        }
    }

    asio::posix::stream_descriptor descriptor_;
    std::shared_ptr<Daemon> daemon_;
};

}  // namespace

int main(int argc, char** argv) {
    const TesselLog log = makeModuleLogger("main");

    // One malloc arena for every thread: the engine runs on one executor and
    // the pool threads do little, so arenas of their own would only keep
    // freed memory resident beside the main heap (which the trim after
    // start-up gives back).
    ::mallopt(M_ARENA_MAX, 1);

    // Before any thread exists: every thread inherits this mask, so the
    // three signals reach the process only through signalfds.
    ::signal(SIGPIPE, SIG_IGN);
    sigset_t handled;
    sigemptyset(&handled);
    sigaddset(&handled, SIGTERM);
    sigaddset(&handled, SIGINT);
    sigaddset(&handled, SIGCHLD);
    ::sigprocmask(SIG_BLOCK, &handled, nullptr);

    std::vector<std::string> arguments;
    for (int i = 1; i < argc; ++i) {
        arguments.emplace_back(argv[i]);
    }
    const auto parsed = parseOptions(arguments);
    if (const auto* error = std::get_if<DaemonOptionError>(&parsed)) {
        writeLine("marnowd: " + error->text());
        leave(64);
    }
    const auto& options = std::get<DaemonOptions>(parsed);
    if (options.request != DaemonOptions::Request::run) {
        writeAll(STDOUT_FILENO,
                 options.request == DaemonOptions::Request::help ? usageText() : versionText());
        leave(0);
    }

    const std::string shimPath = options.shim ? *options.shim : defaultShimPath(argc > 0 ? argv[0] : nullptr);
    DaemonConfig config = DaemonConfig::production(shimPath, homeFolder());
    if (options.supportDir) {
        config.supportDir = *options.supportDir;
    }
    if (options.agentsDir) {
        config.agentsDir = *options.agentsDir;
    }
    if (options.daemonsDir) {
        config.daemonsDir = *options.daemonsDir;
    }
    if (options.watchdogSeconds) {
        config.watchdogSeconds = *options.watchdogSeconds;
    }

    // The live record leaves the privileged-helper client empty. Only the
    // daemon of the real support folder reaches the helper: one started on
    // another support folder runs no root jobs.
    DaemonDependencies dependencies = DaemonDependencies::live(config);
    if (!options.supportDir) {
        dependencies.rootHelper = std::make_shared<UnixHelperClient>(RootHelperPaths::production().socketPath,
                                                                     kHelperTimeoutSeconds);
    }

    // The signer loads its key on first use; nothing is read here.
    (void)installKeychainLedgerSigner();

    sigset_t stopping;
    sigemptyset(&stopping);
    sigaddset(&stopping, SIGTERM);
    sigaddset(&stopping, SIGINT);
    const int fd = ::signalfd(-1, &stopping, SFD_CLOEXEC | SFD_NONBLOCK);
    if (fd < 0) {
        const std::string text = std::string("signalfd: ") + std::strerror(errno);
        log.error("daemon.start.failed", {{"error", text}});
        writeLine("marnowd: could not start: " + text);
        leave(1);
    }

    asio::io_context io(1);
    const std::shared_ptr<Daemon> daemon = Daemon::create(io, config, std::move(dependencies));
    auto signals = std::make_shared<SignalReader>(io, fd, daemon);
    signals->arm();

    asio::co_spawn(io, daemon->start(), [log](const std::exception_ptr& error) {
        if (!error) {
            // Start-up reads and checks every job file and the ledger; the
            // heap it freed stays mapped in glibc's arena unless given back
            // here (with 1,000 jobs about 2.5 MiB of a 14 MiB peak). The
            // engine runs on by itself.
            ::malloc_trim(0);
            return;
        }
        log.error("daemon.start.failed", {{"error", errorText(error)}});
        writeLine("marnowd: could not start: " + startFailureText(error));
        leave(1);
    });

    // The executor never runs out of work while the signalfd is armed.
    while (true) {
        try {
            io.run();
        } catch (const std::exception& e) {
            log.error("daemon.executor.error", {{"error", e.what()}});
        }
        io.restart();
    }
}
