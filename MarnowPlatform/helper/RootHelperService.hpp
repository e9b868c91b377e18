// RootHelperService: the privileged helper's handling of requests, after the
// socket server has identified the peer and given it a role.
//
// handle(request, role, peerToken) refuses a verb the role may not send
// (forbidden "the <role> may not send <verb>", logged helper.forbidden), then:
//   ping      {"pong": true, "protocol": 1}
//   list      every allowlisted job with its program, whether the root ledger
//             approves exactly its spec, its spec's SHA-256 and its live pid
//             (or null), labels in ascending order; a problem with the
//             allowlist or the ledger is a "problem" member, never a refusal;
//   run       a job runs only when the allowlist lists it, the root ledger
//             approves that spec's canonical bytes, it is not running, the
//             helper's shim copy is trustworthy, its log paths are root's,
//             its program, working folder and every folder above them
//             belong to root alone, and (checked last, right before the
//             start) the peer that asked is still connected: a requester
//             that gave up waiting has been told nothing started, so nothing
//             does ("the requester went away before the job started; it was
//             not started", logged helper.run.abandoned); it starts through
//             the shim copy as root
//             with the root environment (PATH /usr/bin:/bin:/usr/sbin:/sbin,
//             HOME root's home, USER and LOGNAME root) under the root job's own
//             variables, and a thread of its own waits for and reaps it;
//   stop      SIGTERM to the job's process group when it is alive;
//   begin     a nonce for an approval (of the root job sent) or a revocation (of
//             the label sent), bound to the peer's token, good for 120 s;
//   approve   with the nonce, the root job's SHA-256 and an administrator
//   revoke    authorization's external form (or the label), checked in a
//             fixed order: presence, replay (each form is good for one
//             request), the right still as installed, the authorization, the
//             nonce (consumed here), the peer, the expiry, the match. Only
//             the root job that begin saw is ever approved.
//
// The running table maps a label to the pid and start time of the process
// this helper started or adopted. An entry is a claim checked at every look:
// a pid whose start time no longer matches is gone and its entry removed. A
// job this helper started counts as running for as long as it is its unreaped
// child (a stop signals its group only then), and its entry goes when it is
// reaped. adoptSurvivors() takes back, from the spawn records of the data
// folder, the jobs an earlier helper left running.
//
// Concurrency: verbs arrive on several connection threads. launchGate makes
// each run one critical section; mutationGate serialises begin, approve and
// revoke (file writes included); the running table has its own mutex, held
// for one lookup or change, for a stop's signal and for one reap. Lock order:
// launchGate before the table's mutex; mutationGate is never held with
// either. Every started job costs one thread blocked in its awaitEnd until
// the job exits.
//
// Log category "helper". Refusals and their events are the tables of the
// verbs' implementation (RootHelperService.cpp, RootHelperApprovals.cpp).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>

#include "MarnowPlatform/helper/AdminAuthorization.hpp"
#include "MarnowPlatform/helper/RootAllowlistStore.hpp"
#include "MarnowPlatform/launch/SpawnLauncher.hpp"
#include "MarnowPlatform/log/TesselLog.hpp"
#include "MarnowPlatform/util/ThreadAnnotations.hpp"
#include "core/helper/HelperMessages.hpp"
#include "core/helper/RootJobSpec.hpp"
#include "core/safety/CommandWrappers.hpp"
#include "core/safety/LaunchPermissionPolicy.hpp"
#include "core/state/ProcessTable.hpp"
#include "core/time/Date.hpp"

namespace marnow {

// What a begin announced and no approve or revoke consumed yet.
struct PendingChange {
    struct Approve {
        RootJobSpec spec;
        std::string sha256;
        friend bool operator==(const Approve&, const Approve&) = default;
    };
    struct Revoke {
        std::string label;
        friend bool operator==(const Revoke&, const Revoke&) = default;
    };
    using Kind = std::variant<Approve, Revoke>;

    Kind kind;
    Date expires;
    std::optional<std::string> peerToken;
};

// The keys of the external forms already presented, oldest first.
struct UsedAuthorizations {
    static constexpr std::size_t capacity = 4096;
    std::set<std::string> seen;
    std::deque<std::string> order;

    // Records a key; false when it was already there (a replay).
    bool record(const std::string& key);
};

struct MutationState {
    static constexpr std::size_t maxPending = 64;
    UsedAuthorizations used;
    std::map<std::string, PendingChange> pending;
};

class RootHelperService {
  public:
    using ShimCheck = std::function<std::optional<std::string>(const std::string& path)>;
    using LaunchCheck = std::function<std::optional<UnsafePermission>(const RootJobSpec& spec,
                                                                      const EnvironmentMap& environment)>;
    using LogCheck = std::function<std::optional<std::string>(const std::string& path)>;
    // How the helper waits for a job it started: awaitEnd blocks until the
    // child has ended and leaves it unreaped (waitid with WNOWAIT), so that
    // its pid and the process group it leads stay the job's; reap then
    // releases it, under the running table's lock, which a stop holds while
    // it signals the group.
    struct ChildWaiter {
        std::function<void(std::int32_t pid)> awaitEnd;
        std::function<void(std::int32_t pid)> reap;
        // waitid(WEXITED | WNOWAIT) and waitpid, each repeated on EINTR.
        static ChildWaiter system();
    };
    using Now = std::function<Date()>;
    using MakeNonce = std::function<std::string()>;
    using LaunchProbe = std::function<std::optional<UnsafePermission>(
        const JobDefinition& job, const EnvironmentMap& environment, std::uint32_t jobUid)>;

    struct Running {
        std::int32_t pid = 0;
        std::optional<ProcessStartTime> startTime;
        friend bool operator==(const Running&, const Running&) = default;
    };

    static constexpr double nonceLifetime = 120.0;

    // "PATH" /usr/bin:/bin:/usr/sbin:/sbin, "HOME" root's home from the
    // password database (/root on Debian), "USER" and "LOGNAME" root.
    static const EnvironmentMap& rootEnvironment();
    // Root's home from the password database; "/root" when it has none.
    static const std::string& rootHome();
    // makeLaunchCheck(0, no probe).
    static const LaunchCheck& systemLaunchCheck();
    // SecureLog::problem with root as the only allowed owner.
    static const LogCheck& systemLogCheck();
    // 16 secure random bytes as 32 lower-case hexadecimal digits.
    static std::string randomNonce();

    // The check of a root job's files: the plain launch rules on its working
    // folder and logs, then the strict root rule (program and working folder
    // must exist, nothing under a sticky folder), then the full launch check
    // of a job made from the root job (the probe when given) with root's home.
    static LaunchCheck makeLaunchCheck(std::uint32_t jobUid, LaunchProbe probe = {});

    RootHelperService(RootAllowlistStore store, std::shared_ptr<ProcessLauncher> launcher,
                      std::string shimPath, ShimCheck shimCheck,
                      std::shared_ptr<const ProcessTable> processTable, LaunchCheck launchCheck,
                      LogCheck logCheck, ChildWaiter childWaiter,
                      std::shared_ptr<const AdminAuthorizer> authorizer,
                      std::shared_ptr<const AdminRightGuard> rightGuard, Now now, MakeNonce makeNonce);
    ~RootHelperService();
    RootHelperService(const RootHelperService&) = delete;
    RootHelperService& operator=(const RootHelperService&) = delete;

    const RootAllowlistStore& store() const noexcept { return store_; }

    // Whether the peer that sent a request still waits for its answer.
    using PeerPresence = std::function<bool()>;

    // `stillConnected` empty: the peer counts as connected.
    HelperResponse handle(const HelperRequest& request, HelperRole role,
                          const std::optional<std::string>& peerToken,
                          const PeerPresence& stillConnected = {});
    HelperResponse handle(const HelperRequest& request, HelperRole role) {
        return handle(request, role, std::nullopt);
    }

    HelperResponse list(const HelperRequest& request);
    HelperResponse run(const HelperRequest& request, const PeerPresence& stillConnected = {})
        EXCLUDES(launchGate_);
    HelperResponse stop(const HelperRequest& request);
    HelperResponse begin(const HelperRequest& request, const std::optional<std::string>& peerToken)
        EXCLUDES(mutationGate_);
    HelperResponse mutate(const HelperRequest& request, const std::optional<std::string>& peerToken)
        EXCLUDES(mutationGate_);

    void adoptSurvivors();

    // The live pid of a label, removing a stale entry.
    std::optional<std::int32_t> livePid(const std::string& label);
    // A copy of the running table (for diagnostics and tests).
    std::map<std::string, Running> runningTable() const;
    // The number of changes waiting for their approve or revoke.
    std::size_t pendingCount() const EXCLUDES(mutationGate_);

    class Table;

  private:
    EnvironmentMap environmentFor(const RootJobSpec& spec) const;
    HelperResponse applyApprove(const HelperRequest& request, const RootJobSpec& spec)
        REQUIRES(mutationGate_);
    HelperResponse applyRevoke(const HelperRequest& request, const std::string& label)
        REQUIRES(mutationGate_);

    RootAllowlistStore store_;
    std::shared_ptr<ProcessLauncher> launcher_;
    std::string shimPath_;
    ShimCheck shimCheck_;
    std::shared_ptr<const ProcessTable> processTable_;
    LaunchCheck launchCheck_;
    LogCheck logCheck_;
    ChildWaiter childWaiter_;
    std::shared_ptr<const AdminAuthorizer> authorizer_;
    std::shared_ptr<Table> running_;
    Mutex launchGate_;
    mutable Mutex mutationGate_;
    MutationState mutation_ GUARDED_BY(mutationGate_);
    std::shared_ptr<const AdminRightGuard> rightGuard_;
    Now now_;
    MakeNonce makeNonce_;
    TesselLog log_;
};

}  // namespace marnow
