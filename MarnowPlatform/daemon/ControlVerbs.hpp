// ControlVerbs: the daemon's control socket and its answers to control
// requests.
//
// openServer() opens the control server on the support folder's socket with
// the configured limits (config.control), on a thread of its own: accepting,
// admission and the line and handler time-outs never wait for the executor.
// It holds the daemon weakly, so a request that outlives the daemon is
// answered "internal error" by its dropped reply. handle() runs on the
// executor. closeServer() stops the server when the daemon stops.
//
// answer() refuses every request while the daemon starts or stops
// (invalidState), and a request that names a job the daemon does not know
// (unknownLabel). list and status read the job set; health and absorbed
// come from HealthReport. tail reads the log through the volume calls
// (VolumeCalls.hpp), waiting at most config.pathCheckTimeout from when the
// read begins, and answers {lines, truncated, problem}:
// `problem` is null when the log was read (an empty log included), else
// {code, message} with the code "noLog" (the job file names no log for the
// stream), "missing" (nothing at the path) or "unreadable" (any other
// reason, in the message with the path; a root job's log the daemon may not
// read says to read it with sudo; a missing one that a job's log is created
// when it runs; a read that did not return in time "the log's volume does
// not answer", answered at once while that read, or the log's mount, does
// not answer). The job
// verbs change something:
//   enable/disable  rewrite `enabled` in the approved job file under
//                   ledger.lock (JobSet::writeJobFile); enable refuses while
//                   the file on disk is not the one the daemon runs (a file
//                   that waits for approval points at approve), disable then
//                   sets that file aside into the trash and writes the approved
//                   version switched off, and switches a file never approved
//                   off in place (JobSetAside.hpp); enabling an imported job
//                   asks launchd first unless forced; a job held at its gate is
//                   released by enabling it again
//   stop            holds the job (stoppedByOwner) and stops its run; a root
//                   job's through the privileged helper
//   reload          settings.json and the jobs folder again, at most once
//                   every reloadMinInterval (raw uptime)
//   kickstart/runNow  start the job now (with kill: restart a running one);
//                   a root job through the helper
// The verbs that wait (the launchd check, the helper) take a copy of the
// entry and look the job up again afterwards. A verb refuses with an
// IPCError; any other failure is answered `internal` "internal error" and
// logged as "control.handler.failed".
//
// On the daemon's executor only.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "MarnowPlatform/control/ControlHandler.hpp"
#include "MarnowPlatform/control/ControlServer.hpp"
#include "MarnowPlatform/daemon/JobEntry.hpp"
#include "core/daemon/JobRow.hpp"
#include "core/ipc/IPCRequest.hpp"
#include "core/ipc/IPCResponse.hpp"
#include "core/json/JSONValue.hpp"

namespace marnow {

class Daemon;

class ControlVerbs {
  public:
    explicit ControlVerbs(Daemon& daemon) : daemon_(daemon) {}

    void openServer();
    void closeServer();
    // On the executor: answers there.
    void handle(IPCRequest request, ControlReply reply);
    // On the executor.
    asio::awaitable<IPCResponse> answer(IPCRequest request);
    // What list and status say about the job.
    JobRowView rowView(const JobEntry& entry) const;
    // The label's job file on disk is new or changed and waits for the
    // owner's approval, under a ledger that can be trusted (a damaged ledger
    // is rebuilt, not approved into).
    bool waitsForApproval(const std::string& label) const;

  private:
    asio::awaitable<JSONValue> tail(JobDefinition def, IPCLogStream stream, std::int64_t lines);
    asio::awaitable<JSONValue> jobVerb(const IPCRequest& request, std::optional<JobEntry> entry);
    asio::awaitable<JSONValue> setEnabled(JobEntry entry, bool enable, bool force);
    JSONValue writeEnabled(const std::string& label, bool enable, bool force);
    JSONValue stopLocalJob(const JobEntry& entry);
    asio::awaitable<JSONValue> stopViaHelper(JobEntry entry);
    void checkReloadRate();
    JSONValue reload();
    void checkLocalStart(const JobEntry& entry) const;
    JSONValue kickstartLocalJob(const JobEntry& entry, bool kill, bool runNow);
    asio::awaitable<JSONValue> kickstartRootJob(JobEntry entry, bool kill, bool runNow);
    JSONValue kickstartResult(const std::string& label, const std::string& action) const;

    Daemon& daemon_;
    std::unique_ptr<ControlServer> server_;
    // Raw uptime (nanoseconds) of the last accepted reload.
    std::optional<std::uint64_t> lastReload_;
};

}  // namespace marnow
