// CtlRunner: executes one parsed command for ctlMain. The ten verbs that are
// one daemon request each (list, status, kickstart, run-now, stop, enable,
// disable, reload, tail, notices) and health are carried out here: request,
// send, then the rendered text or, with --json, the result as one JSON line.
// Everything that fails is thrown as a CtlFailure; run prints nothing on
// failure.
//
// Verbs whose subsystems this build does not have yet (add, remove, import,
// edit-schedule, approve, ledger, migrate, rollback, helper, mcp) are parsed
// in full and then refused with status 1, code "notAvailable" and the message
// "'<verb>' is not available in this build".
//
// A runner is used on one thread; it keeps no state between commands.
#pragma once

#include <string>

#include "cli/CtlClient.hpp"
#include "cli/CtlCommand.hpp"
#include "cli/CtlEnvironment.hpp"
#include "core/json/JSONValue.hpp"

namespace marnow {

struct CtlRunner {
    CtlEnvironment env;
    bool json = false;
    std::string supportDir;

    // The daemon's control socket: supportDir + "/run/control.sock".
    std::string socketPath() const;

    // Throws CtlFailure (or passes on an unexpected error of a verb).
    void run(const CtlCommand& command) const;

    // Asks the daemon to rescan its job files; one retry after 1.2 s when
    // the first answer is rateLimited. Prints nothing.
    CtlReloadOutcome requestReload() const;

    // The daemon's health with the migration alerts added; prints it.
    void health(const CtlClock& clock) const;

    // Alerts that health adds from the migration ledger. Empty until the
    // migration ledger exists in this build.
    std::vector<std::string> migrationLedgerAlerts() const;

    // The request id of this process: "ctl-" and the process id.
    static std::string requestId();

  private:
    // One request to the daemon; the result (JSON null when absent), or a
    // thrown CtlFailure for every transport failure and daemon error.
    JSONValue exchange(const IPCRequest& request) const;
    void print(const JSONValue& result, const std::string& text) const;
};

}  // namespace marnow
