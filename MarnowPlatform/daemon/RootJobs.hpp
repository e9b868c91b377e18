// RootJobs: jobs that run as root. The daemon keeps their schedules and
// triggers but never spawns them: it asks the privileged helper to run or
// stop them by label (the helper decides by its own approvals) and logs the
// answer. Every exchange runs on the probe pool, so a slow helper never holds
// the executor.
//
// A start the helper accepts is a run: the daemon appends its run record
// (the trigger, startedAt = when the daemon asked, the pid the helper
// answered with, runBy "helper", exit "unknown" since the helper sees its
// end) and makes that unknown exit, dated at the start, the job's last exit,
// so status and list say when the helper started it. An answer that the job
// runs already records nothing.
//
// A start the helper refuses, or that fails because the helper cannot be
// reached, is the job's last skipped start (lastSkip, skipCount and a run
// record of the skip, one per reason per skipRecordInterval) with a text that
// says who was refused and what to do (HelperAnswerText.hpp); the job counts
// as refused (`health` alerts about it) until the helper starts it or
// answers that it runs already, or the job is switched off or removed.
// Scheduled and manual starts are treated alike; a refusal changes no other
// state (the next trigger simply asks again).
//
// On the daemon's executor only.
#pragma once

#include <asio/awaitable.hpp>

#include <optional>
#include <string>
#include <vector>

#include "MarnowPlatform/daemon/JobEntry.hpp"
#include "MarnowPlatform/daemon/PathChecks.hpp"
#include "core/helper/HelperMessages.hpp"
#include "core/state/RunRecord.hpp"

namespace marnow {

class Daemon;

class RootJobs {
  public:
    explicit RootJobs(Daemon& daemon) : daemon_(daemon) {}

    // One request for a control verb (run or stop). Throws IPCError
    // `unsupported` for a job kept by launchd, when no helper client is
    // configured and when the helper cannot be reached, and `timeout` ("the
    // privileged helper did not answer in time (<the client's text>)") when
    // it took the request but did not answer within the client's time-out;
    // returns the helper's response whether or not it carries an error, an
    // error's message replaced by the owner's text for it. With `starting`
    // (a manual start) a failure to reach the helper, and the answer to a
    // run, are recorded as above.
    asio::awaitable<HelperResponse> request(HelperVerb verb, std::string label,
                                            std::optional<std::string> keepNative,
                                            std::optional<RunTrigger> starting = std::nullopt);
    // A trigger fired for an eligible root job: its gates (quit sentinel,
    // required paths) are asked through PathChecks on the gates pool, then
    // the helper is asked to run it. A gate that stops it is the job's last
    // skip, as for a user job; an answer about a definition replaced in the
    // meantime is dropped and the gates are asked again.
    void requestStart(const std::string& label, RunTrigger trigger);
    // Asks the helper to stop the job (its file went away, or it was
    // disabled); the job no longer counts as refused.
    void stop(const std::string& label);

  private:
    // Whether the job may be sent to the helper at all.
    bool maySend(const JobEntry& entry) const;
    void gatesAnswered(const std::string& label, RunTrigger trigger, const std::vector<std::string>& paths,
                       bool sentinel, const std::optional<SHA256::Digest>& digest,
                       const std::vector<PathChecks::Answer>& answers);
    // Asks the helper to run the job, and logs its answer.
    void send(const std::string& label, RunTrigger trigger);
    // The start of `label` was refused or failed for `why`.
    void startRefused(const std::string& label, RunTrigger trigger, const std::string& why);
    // The helper started `label`, or reported it running.
    void startAccepted(const std::string& label);
    // The helper started a run of `label` that the daemon asked for at
    // `startedAt`: its run record and last exit, as above.
    void runStarted(const std::string& label, RunTrigger trigger, Date startedAt,
                    const HelperResponse& response);

    Daemon& daemon_;
};

}  // namespace marnow
