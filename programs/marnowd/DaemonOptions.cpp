#include "programs/marnowd/DaemonOptions.hpp"

#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "core/Product.hpp"

namespace marnow {

std::string DaemonOptionError::text() const {
    switch (kind) {
        case Kind::missing:
            return argument + " needs a value";
        case Kind::invalid:
            return argument + " has an invalid value";
        case Kind::unknown:
            return "unknown argument " + argument;
    }
    return "unknown argument " + argument;
}

namespace {

// The whole text as a double, by the standard decimal conversion; nothing
// for leading whitespace, trailing text or an empty value.
std::optional<double> wholeNumber(const std::string& text) {
    if (text.empty() || std::isspace(static_cast<unsigned char>(text.front())) != 0) {
        return std::nullopt;
    }
    errno = 0;
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    if (end != text.c_str() + text.size()) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

std::variant<DaemonOptions, DaemonOptionError> parseOptions(const std::vector<std::string>& arguments) {
    using Kind = DaemonOptionError::Kind;
    DaemonOptions options;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        const auto value = [&]() -> std::optional<std::string> {
            if (i + 1 >= arguments.size()) {
                return std::nullopt;
            }
            return arguments[++i];
        };
        if (argument == "-h" || argument == "--help" || argument == "--version") {
            options.request =
                argument == "--version" ? DaemonOptions::Request::version : DaemonOptions::Request::help;
            return options;
        }
        if (argument == "--no-agents-dir") {
            options.agentsDir = std::optional<std::string>();
            continue;
        }
        if (argument == "--no-daemons-dir") {
            options.daemonsDir = std::optional<std::string>();
            continue;
        }
        if (argument != "--support-dir" && argument != "--agents-dir" && argument != "--daemons-dir" &&
            argument != "--shim" && argument != "--watchdog-seconds") {
            return DaemonOptionError{Kind::unknown, argument};
        }
        const auto given = value();
        if (!given) {
            return DaemonOptionError{Kind::missing, argument};
        }
        if (argument == "--support-dir") {
            options.supportDir = *given;
        } else if (argument == "--agents-dir") {
            options.agentsDir = std::optional<std::string>(*given);
        } else if (argument == "--daemons-dir") {
            options.daemonsDir = std::optional<std::string>(*given);
        } else if (argument == "--shim") {
            options.shim = *given;
        } else {
            const auto seconds = wholeNumber(*given);
            if (!seconds) {
                return DaemonOptionError{Kind::invalid, argument};
            }
            options.watchdogSeconds = *seconds;
        }
    }
    return options;
}

}  // namespace marnow

namespace marnow {

std::string usageText() {
    const std::string jobs =
        "~/Library/Application Support/" + std::string(Product::supportDirName) + "/jobs";
    return "marnowd - the per-user daemon of " + std::string(Product::displayName) +
           ": it runs and supervises your jobs\n"
           "\n"
           "usage: marnowd [options]\n"
           "\n"
           "Runs the job files in your support folder (" +
           jobs +
           ")\n"
           "whose exact bytes your hash ledger approves, at their times, and answers marnowctl and the app "
           "on\n"
           "run/control.sock there. It stays in the foreground until SIGTERM or SIGINT (Ctrl-C); running "
           "jobs\n"
           "keep running and the next start adopts them. It logs daemon.started when it is ready. To run it "
           "in\n"
           "the background with its log:\n"
           "  nohup marnowd >>~/marnowd.log 2>&1 &\n"
           "\n"
           "options:\n"
           "  --support-dir DIR       use another support folder (a daemon on another folder runs no root "
           "jobs)\n"
           "  --agents-dir DIR        the user agents folder it reads launchd property lists from\n"
           "                          (default: ~/Library/LaunchAgents)\n"
           "  --no-agents-dir         read no user agents folder\n"
           "  --daemons-dir DIR       the system daemons folder it reads (default: /Library/LaunchDaemons)\n"
           "  --no-daemons-dir        read no system daemons folder\n"
           "  --shim PATH             the exec shim every job starts through (default: marnow-exec beside\n"
           "                          marnowd)\n"
           "  --watchdog-seconds N    end the daemon when its executor is stuck this long (default: 120)\n"
           "  -h, --help              print this text and exit\n"
           "  --version               print the version and exit\n"
           "\n"
           "Exit status: 0 after a stop by SIGTERM or SIGINT, 1 when the start fails, 64 for a wrong command "
           "line.\n";
}

std::string versionText() {
    return std::string("marnowd ") + MARNOW_PROJECT_VERSION + "\n";
}

}  // namespace marnow
