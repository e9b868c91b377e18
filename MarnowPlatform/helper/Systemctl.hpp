// Systemctl: how the service-management layers (the privileged helper's
// system unit, the per-user agent's user unit) talk to systemd.
//
// A Systemctl is the program's path, the scope arguments put before every
// subcommand ("--user" for the user's own manager, none for the system
// manager), the environment it runs with and a time limit per call. Each
// call runs the program once through runBounded: standard input on
// /dev/null, standard error kept apart, working directory "/", exactly the
// environment given (no pager, no colours, LANG=C).
//
// step() runs one subcommand of a registration and throws
// HelperRegistrarError when it fails: domain "systemctl", code the exit
// status, description the first non-empty line of standard error ("cannot
// run <path>: <why>" when the program did not start, "systemctl <args> did
// not finish in time" at the time limit, "systemctl <args> failed" when it
// printed nothing).
//
// answer() runs a query (is-enabled) and gives the first non-empty line of
// its standard output, whatever the exit status; nothing when the program
// did not start or ran out of time.
//
// Immutable; calls may run from any thread at once; each blocks for at most
// the time limit plus runBounded's reap grace.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "MarnowPlatform/process/BoundedRun.hpp"

namespace marnow {

struct Systemctl {
    std::string path;
    std::vector<std::string> scopeArguments;
    std::map<std::string, std::string> environment;
    double timeoutSeconds = 20;

    // PATH, LANG=C, SYSTEMD_PAGER empty, SYSTEMD_COLORS=0.
    static std::map<std::string, std::string> baseEnvironment();
    // baseEnvironment() plus what reaches this user's manager: HOME,
    // XDG_RUNTIME_DIR (/run/user/<uid> when unset) and, when set,
    // DBUS_SESSION_BUS_ADDRESS, from this process's environment.
    static std::map<std::string, std::string> userEnvironment();

    BoundedRun run(const std::vector<std::string>& arguments) const;
    void step(const std::vector<std::string>& arguments) const;
    std::optional<std::string> answer(const std::vector<std::string>& arguments) const;
};

// The first line of `text` that is not empty once trailing blanks and
// carriage returns are dropped; empty when there is none.
std::string firstNonEmptyLine(const std::string& text);

}  // namespace marnow
