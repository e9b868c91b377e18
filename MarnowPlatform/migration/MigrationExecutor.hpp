// MigrationExecutor: moves one native launchd agent of the owner, imported as
// a job, between imported, shadow, cutover and retired, one planned step at a
// time, and back.
//
//   prepare(label, to)          gathers the facts and plans (no lock)
//   prepareRollback(label)      the same for a rollback to imported
//   execute(prepared)           under migration.lock: gathers and plans
//                               again, refuses when the steps changed, runs
//                               each step and records it in the migration
//                               ledger; a failed forward move is undone by
//                               itself
//   rollbackCandidates()        labels past imported or with a pending intent
//   nativeDisableGaps()         cutover or retired labels whose launchd
//                               disable is missing
//   reconcileNativeDisable(l)   re-applies that disable, under migration.lock
//
// Every effect goes through the injected parts: `launchctl` for launchd,
// `runner` for the runner's copy of the job, `now` and `sleep` for time. The
// step engine (runStep, MigrationSteps.cpp) changes the plist, launchd, the
// runner's copy and the label's record; each record change takes
// migration-ledger.lock for one read-change-write.
//
// Failures are MigrationError (its code() is what the control tool maps to
// an exit status); errors of the lock, of the runner and of launchctl pass
// through where a step says so.
//
// Use from one thread; calls block (launchctl, the runner, the sleeps).
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "MarnowPlatform/launchd/LaunchctlControl.hpp"
#include "MarnowPlatform/log/TesselLog.hpp"
#include "MarnowPlatform/migration/MigrationLedgerFile.hpp"
#include "core/job/JobDefinition.hpp"
#include "core/migration/Migration.hpp"
#include "core/scheduling/ScheduleClock.hpp"
#include "core/time/Date.hpp"

namespace marnow {

// The executor's view of the runner's own copy of a job.
class RunnerControl {
  public:
    virtual ~RunnerControl() = default;
    // The runner daemon answers; never throws.
    virtual bool isReachable() = 0;
    // The runner's copy of the job is enabled.
    virtual bool isEnabled(const std::string& label) = 0;
    virtual void enable(const std::string& label) = 0;
    virtual void disable(const std::string& label) = 0;
    // Starts the runner's copy (or takes a run under way) and watches it for
    // at most `timeout` seconds.
    virtual FirstRun verifyFirstRun(const std::string& label, double timeout) = 0;
    // The process id while the job runs.
    virtual std::optional<std::int64_t> runningPid(const std::string& label) = 0;
};

class MigrationError : public std::exception {
  public:
    struct StepFailed {
        std::string step;
        std::string message;
        bool rolledBack = false;
        std::optional<std::string> rollbackError;
        friend bool operator==(const StepFailed&, const StepFailed&) = default;
    };
    struct VerifyFailed {
        std::string reason;
        bool rolledBack = false;
        std::optional<std::string> rollbackError;
        friend bool operator==(const VerifyFailed&, const VerifyFailed&) = default;
    };
    struct RollbackFailed {
        std::string step;
        std::string message;
        friend bool operator==(const RollbackFailed&, const RollbackFailed&) = default;
    };
    struct ReconcileFailed {
        std::string step;
        std::string message;
        friend bool operator==(const ReconcileFailed&, const ReconcileFailed&) = default;
    };
    struct Ledger {
        std::string text;
        friend bool operator==(const Ledger&, const Ledger&) = default;
    };
    struct Busy {
        friend bool operator==(const Busy&, const Busy&) = default;
    };
    using Value = std::variant<MigrationRefusal, StepFailed, VerifyFailed, RollbackFailed, ReconcileFailed,
                               Ledger, Busy>;

    static MigrationError refused(MigrationRefusal refusal) { return MigrationError(std::move(refusal)); }
    static MigrationError stepFailed(std::string step, std::string message, bool rolledBack,
                                     std::optional<std::string> rollbackError) {
        return MigrationError(
            StepFailed{std::move(step), std::move(message), rolledBack, std::move(rollbackError)});
    }
    static MigrationError verifyFailed(std::string reason, bool rolledBack,
                                       std::optional<std::string> rollbackError) {
        return MigrationError(VerifyFailed{std::move(reason), rolledBack, std::move(rollbackError)});
    }
    static MigrationError rollbackFailed(std::string step, std::string message) {
        return MigrationError(RollbackFailed{std::move(step), std::move(message)});
    }
    static MigrationError reconcileFailed(std::string step, std::string message) {
        return MigrationError(ReconcileFailed{std::move(step), std::move(message)});
    }
    static MigrationError ledger(std::string text) { return MigrationError(Ledger{std::move(text)}); }
    static MigrationError busy() { return MigrationError(Busy{}); }

    const Value& value() const noexcept { return value_; }
    // "invalidState", "nativeLoaded", "conflict", "shaMismatch",
    // "launchdUnobserved", "daemonUnreachable", "migrationFailed",
    // "verifyFailed", "unapproved" or "busy".
    std::string code() const;
    const std::string& message() const noexcept { return message_; }
    const char* what() const noexcept override { return message_.c_str(); }

    friend bool operator==(const MigrationError& a, const MigrationError& b) { return a.value_ == b.value_; }

  private:
    explicit MigrationError(Value value);
    Value value_;
    std::string message_;
};

struct MigrationOutcome {
    std::string label;
    OwnedLabelState from = OwnedLabelState::imported;
    OwnedLabelState to = OwnedLabelState::imported;
    std::vector<std::string> steps;
    std::vector<std::string> warnings;
    bool wasLoaded = false;
    std::string plist;
    std::optional<std::string> backup;
    std::optional<std::string> sha256;
    std::optional<Migration::ShadowReport> shadow;
    friend bool operator==(const MigrationOutcome&, const MigrationOutcome&) = default;
};

class MigrationExecutor {
  public:
    static constexpr int bootoutPolls = 60;
    static constexpr double bootoutPollInterval = 0.5;
    static constexpr double verifyLogPollInterval = 1;

    struct Prepared {
        MigrationPlan plan;
        std::string plist;
        std::vector<std::string> warnings;
        std::optional<Migration::ShadowReport> shadow;
        bool rollback = false;
        friend bool operator==(const Prepared&, const Prepared&) = default;
    };

    struct Gathered {
        MigrationFacts facts;
        JobDefinition job;
        std::string plist;
    };

    struct Context {
        std::string label;
        JobDefinition job;
        std::string plist;
        MigrationFacts facts;
        bool loadedNow = false;
    };

    std::string supportDir;
    std::string home;
    std::shared_ptr<LaunchctlControl> launchctl;
    std::shared_ptr<RunnerControl> runner;
    std::function<Date()> now;
    std::function<void(double)> sleep;
    double verifyTimeout = 120;
    double verifyUptime = 10;
    std::set<std::int32_t> acceptedExitCodes{0};
    std::map<std::string, std::string> environment;
    TesselLog log;
    // The clock of the shadow report's fire times: the system clock unless
    // replaced.
    std::shared_ptr<const ScheduleClock> scheduleClock;
    // The user id the launch-permission check judges for: the effective one
    // unless replaced.
    std::uint32_t jobUid;

    MigrationExecutor(std::string supportDir, std::string home, std::shared_ptr<LaunchctlControl> launchctl,
                      std::shared_ptr<RunnerControl> runner, std::function<Date()> now,
                      std::function<void(double)> sleep, double verifyTimeout, double verifyUptime,
                      std::map<std::string, std::string> environment);

    // home + "/Library/LaunchAgents"
    std::string agentsDir() const;
    // supportDir + "/migrated-plists"
    std::string backupDir() const;
    // backupDir() + "/" + label + ".plist"
    std::string backupPath(const std::string& label) const;
    MigrationLedgerFile ledgerFile() const;

    Prepared prepare(const std::string& label, OwnedLabelState to) const;
    Prepared prepareRollback(const std::string& label) const;
    MigrationOutcome execute(const Prepared& prepared) const;
    std::vector<std::string> rollbackCandidates() const;
    std::vector<Migration::NativeDisableGap> nativeDisableGaps() const;
    std::vector<std::string> reconcileNativeDisable(const std::string& label) const;

    // ---- Facts and the step engine ----

    Gathered gather(const std::string& label) const;
    // Carries out one step; a setState step also sets context.facts.state.
    void runStep(const MigrationStep& step, Context& context) const;

    // Lower-case hexadecimal SHA-256 of a regular file of at most 1 MiB.
    static std::string fileSha256(const std::string& path);
    // Changes the label's existing record under migration-ledger.lock.
    void updateRecord(const std::string& label, const std::function<void(MigrationRecord&)>& change) const;
    void setBackup(const std::string& label, const std::optional<std::string>& path) const;
    void ensureBackupDir() const;
    // Exclusive rename that never replaces a file.
    static void movePlist(const std::string& from, const std::string& to);
    void waitForUnload(const std::string& label) const;
    // The sum of the sizes of the distinct stdout and stderr files of the job.
    static std::int64_t logBytes(const JobDefinition& job);

    // The text of an error a step met, and whether it was a failed first-run
    // verification.
    static std::pair<std::string, bool> failureText(const std::exception_ptr& error);

  private:
    std::optional<MigrationRecord> readRecord(const std::string& label) const;
    MigrationOutcome executeLocked(const Prepared& prepared) const;
    std::optional<std::string> automaticRollback(const std::string& label, OwnedLabelState to) const;
    void verifyFirstRunStep(Context& context) const;
};

}  // namespace marnow
