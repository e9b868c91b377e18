// SocketRunnerControl: the control tool's RunnerControl. It drives the
// runner's copy of a job through the running daemon over the control socket
// (requests with the id "ctl-migrate-<pid>") and reads or edits the job file
// through the job store where the daemon need not or cannot be asked:
//
//   isReachable      one health request; false on any failure
//   isEnabled        the job file's enabled flag (the daemon is not asked)
//   enable           one enable request
//   disable          one disable request; when the daemon does not know the
//                    job, or is unreachable and no process owns the control
//                    socket (no socket file, or a connection to it is
//                    refused), the job file is rewritten disabled through
//                    JobStore::replace (a changed job is left unapproved
//                    there: the owner approves it again before enabling it).
//                    A daemon that owns the socket but does not answer (one
//                    that is stopped or stuck) makes disable fail, the file
//                    untouched: it may still be running its approved copy.
//   verifyFirstRun   starts the job (or notices a run under way), follows its
//                    status every 0.5 s until one run ended, a continuous job
//                    stayed up 3 s, the runner refused it or the time-out
//   runningPid       the pid while the status phase is "running"
//
// Failures are MigrationAdapterError ("enable <label>: <f>", "disable
// <label>: <f>", "status <label>: <f>", "unexpected status answer") and
// JobStoreError. A failure text f is "unreachable: <text>" for a daemon that
// cannot be reached, the transport's text for a broken answer, and
// "<code word>: <message>" for an error answer.
//
// Every exchange is sent once and waits at most the transport's time-out
// (15 s by default). Waits go through `sleep`; the deadline of the first-run
// check is read from `now` (a monotonic clock in seconds unless replaced).
// One thread at a time; no state is kept between calls.
#pragma once

#include <functional>
#include <string>
#include <variant>

#include "MarnowPlatform/migration/MigrationExecutor.hpp"
#include "cli/CtlClient.hpp"
#include "core/json/JSONValue.hpp"

namespace marnow {

class SocketRunnerControl final : public RunnerControl {
  public:
    using Transport = std::function<CtlSendResult(const IPCRequest&, const std::string&)>;

    static constexpr double kTransportTimeout = 15;
    static constexpr double kStabilityWait = 3;
    static constexpr double kPollInterval = 0.5;

    std::string supportDir;
    std::function<void(double)> sleep;
    Transport transport;
    std::function<double()> now;

    // An empty transport is the control-socket client with a 15 s time-out.
    SocketRunnerControl(std::string supportDir, std::function<void(double)> sleep, Transport transport = {});

    bool isReachable() override;
    bool isEnabled(const std::string& label) override;
    void enable(const std::string& label) override;
    void disable(const std::string& label) override;
    FirstRun verifyFirstRun(const std::string& label, double timeout) override;
    std::optional<std::int64_t> runningPid(const std::string& label) override;

    // The answer's result (JSON null when absent) or the failure text.
    using Folded = std::variant<JSONValue, std::string>;
    Folded request(IPCVerb verb, const std::optional<std::string>& label) const;
    // A status answer that is an object; throws MigrationAdapterError.
    JSONValue status(const std::string& label) const;
};

}  // namespace marnow
