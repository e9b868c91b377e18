#include "programs/marnow-helper/HelperOptions.hpp"

namespace marnow {

std::optional<HelperOptions> HelperOptions::parse(const std::vector<std::string>& arguments) {
    HelperOptions options;
    for (std::size_t i = 0; i < arguments.size(); i += 2) {
        if (arguments[i] == "-h" || arguments[i] == "--help") {
            options.help = true;
            return options;
        }
        if (i + 1 >= arguments.size()) {
            return std::nullopt;
        }
        if (arguments[i] == "--data-dir") {
            options.dataDir = arguments[i + 1];
        } else if (arguments[i] == "--socket") {
            options.socket = arguments[i + 1];
        } else {
            return std::nullopt;
        }
    }
    return options;
}

std::string HelperOptions::helpText(const std::string& dataDir, const std::string& socket,
                                    const std::string& startCommand) {
    return "marnow-helper - the privileged helper of Marnow: it runs your root jobs\n"
           "\n"
           "usage: marnow-helper [--data-dir DIR --socket PATH]\n"
           "\n"
           "A system service that runs as root. For the app, marnowd and marnowctl of the user at the "
           "console "
           "it starts,\n"
           "stops, approves and revokes root jobs over its socket, and takes an administrator's name and "
           "password for an\n"
           "approval on the authority socket beside it. It stays in the foreground until SIGTERM or SIGINT; "
           "running root\n"
           "jobs keep running and the next helper adopts them.\n"
           "\n"
           "It is not started by hand where systemd runs: 'sudo marnowctl helper register' installs and "
           "starts "
           "the unit\n"
           "com.tandry.quillon.helper.service. Without systemd that only records the registration; start it "
           "yourself, as\n"
           "root, in the background with its log, and again after each restart of the machine:\n"
           "  " +
           startCommand +
           "\n"
           "\n"
           "options:\n"
           "  --data-dir DIR   the helper's data folder (default: " +
           dataDir +
           ")\n"
           "  --socket PATH    the helper's socket (default: " +
           socket +
           ")\n"
           "                   A user other than root may run a trial with both; it refuses every approval.\n"
           "  -h, --help       print this text and exit\n"
           "\n"
           "Exit status: 0 after a stop by SIGTERM or SIGINT, 64 for a wrong command line, 70, 73 or 78 when "
           "the start fails.\n";
}

}  // namespace marnow
