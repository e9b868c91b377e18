// Migration: the pure model of moving a native launchd agent over to the
// runner, one state at a time (imported -> shadow -> cutover -> retired), and
// back with a rollback.
//
//   MigrationRecord, MigrationLedger   one label's record, and the content of
//                                      migration-ledger.json with its bytes
//   MigrationFacts                     what was observed of a label just
//                                      before planning
//   MigrationStep, MigrationPlan       the steps of a move and their wire names
//   MigrationRefusal                   why a move cannot be planned (thrown)
//   Migration::plan / rollbackPlan     the two planners
//   Migration::wouldRunTwice, nativeDisableGaps, shadowReport
//
// Ledger bytes: one JSON object {"records": [...], "schema": 1}, pretty,
// every object's keys sorted, slashes plain, one final line feed. "backup"
// and "pending" are left out when they have no value; every other record key
// is required when reading, other keys are ignored. A document with another
// schema, a missing or mistyped key, an unknown state or one label twice is
// not a ledger.
//
// An absent launchd reading (`nativeLoaded`, `nativeDisabled`) is never taken
// as "not loaded" or "not disabled": every decision that depends on it
// refuses with launchdUnobserved.
//
// Nothing here reads files, clocks or launchd: the executor gathers the facts.
// Pure values and functions; thread-safe.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/daemon/OwnedLabelState.hpp"
#include "core/job/JobDefinition.hpp"
#include "core/scheduling/ScheduleClock.hpp"
#include "core/time/Date.hpp"

namespace marnow {

struct MigrationRecord {
    std::string label;
    OwnedLabelState state = OwnedLabelState::imported;
    // Where the native plist was found (its origin).
    std::string plist;
    // Lower-case hexadecimal SHA-256 of the plist's bytes; may be empty.
    std::string sha256;
    // The copy moved aside into migrated-plists, while it exists.
    std::optional<std::string> backup;
    // launchd had the native job loaded when the cutover began.
    bool wasLoaded = false;
    // The migration has set launchd's disabled override for the label.
    bool launchdDisabled = false;
    // "cutover" or "retire" while a step sequence has begun and its final
    // state step has not run.
    std::optional<std::string> pending;
    // Whole seconds since 1970 of the last change.
    std::int64_t updatedAt = 0;

    friend bool operator==(const MigrationRecord&, const MigrationRecord&) = default;
};

struct MigrationLedger {
    static constexpr std::int64_t currentSchema = 1;

    std::int64_t schema = currentSchema;
    std::vector<MigrationRecord> records;

    // Schema 1, no records.
    MigrationLedger() = default;
    // Schema 1, the records sorted by label (byte order).
    explicit MigrationLedger(std::vector<MigrationRecord> recordsIn);

    // The first record of the label in stored order.
    std::optional<MigrationRecord> record(std::string_view label) const;
    // That record's state; imported without one.
    OwnedLabelState state(std::string_view label) const;
    // Drops every record of the label, adds `record`, sorts by label.
    void upsert(MigrationRecord record);

    // The file's bytes. Throws json::JSONWriteError (it cannot for these
    // values).
    std::string encoded() const;
    // The ledger the bytes hold, records in file order; nothing for anything
    // that cannot be trusted.
    static std::optional<MigrationLedger> parse(std::string_view bytes);

    friend bool operator==(const MigrationLedger&, const MigrationLedger&) = default;
};

struct MigrationFacts {
    std::string label;
    // The record's state; imported without a record.
    OwnedLabelState state = OwnedLabelState::imported;
    std::optional<MigrationRecord> record;
    // A regular file is at the native plist's origin path.
    bool plistAtOrigin = false;
    // migrated-plists/<label>.plist is a regular file.
    bool plistInBackup = false;
    // launchd lists the label as loaded; nothing when its list could not be
    // read.
    std::optional<bool> nativeLoaded;
    bool runnerEnabled = false;
    bool runnerReachable = false;
    // The plist at the origin has the record's hash (true without a record).
    bool originMatchesRecord = true;
    // launchd's overrides list the label as disabled; nothing when unread.
    std::optional<bool> nativeDisabled;

    friend bool operator==(const MigrationFacts&, const MigrationFacts&) = default;
};

class MigrationStep {
  public:
    enum class Kind {
        recordIntent,
        setState,
        bootout,
        disableNative,
        runnerEnable,
        verifyFirstRun,
        runnerDisable,
        verifyBackupSha,
        movePlistToBackup,
        movePlistBack,
        enableNative,
        bootstrap,
    };

    static MigrationStep recordIntent(std::string text) {
        return MigrationStep(Kind::recordIntent, std::move(text));
    }
    static MigrationStep setState(OwnedLabelState state) { return MigrationStep(state); }
    static MigrationStep bootout() { return MigrationStep(Kind::bootout); }
    static MigrationStep disableNative() { return MigrationStep(Kind::disableNative); }
    static MigrationStep runnerEnable() { return MigrationStep(Kind::runnerEnable); }
    static MigrationStep verifyFirstRun() { return MigrationStep(Kind::verifyFirstRun); }
    static MigrationStep runnerDisable() { return MigrationStep(Kind::runnerDisable); }
    static MigrationStep verifyBackupSha() { return MigrationStep(Kind::verifyBackupSha); }
    static MigrationStep movePlistToBackup() { return MigrationStep(Kind::movePlistToBackup); }
    static MigrationStep movePlistBack() { return MigrationStep(Kind::movePlistBack); }
    static MigrationStep enableNative() { return MigrationStep(Kind::enableNative); }
    static MigrationStep bootstrap() { return MigrationStep(Kind::bootstrap); }

    Kind kind() const noexcept { return kind_; }
    // The text of recordIntent; empty otherwise.
    const std::string& intent() const noexcept { return intent_; }
    // The state of setState; imported otherwise.
    OwnedLabelState state() const noexcept { return state_; }

    // The wire name: "intent:cutover", "state:shadow", "bootout",
    // "launchctl-disable", "runner-enable", "verify-first-run",
    // "runner-disable", "verify-sha256", "move-plist-aside",
    // "move-plist-back", "launchctl-enable", "bootstrap".
    std::string name() const;
    // Whether the step changes the native launchd job or its plist.
    bool touchesNative() const noexcept;

    friend bool operator==(const MigrationStep&, const MigrationStep&) = default;

  private:
    explicit MigrationStep(Kind kind, std::string intent = {}) : kind_(kind), intent_(std::move(intent)) {}
    explicit MigrationStep(OwnedLabelState state) : kind_(Kind::setState), state_(state) {}

    Kind kind_;
    std::string intent_;
    OwnedLabelState state_ = OwnedLabelState::imported;
};

struct MigrationPlan {
    std::string label;
    OwnedLabelState from = OwnedLabelState::imported;
    OwnedLabelState to = OwnedLabelState::imported;
    std::vector<MigrationStep> steps;
    // launchd had the native job loaded when the plan was made (only the
    // cutover plan of a loaded job sets it).
    bool loadedNow = false;

    bool touchesNative() const noexcept;
    bool isNoOp() const noexcept { return steps.empty(); }

    friend bool operator==(const MigrationPlan&, const MigrationPlan&) = default;
};

// The planners' error; the executor raises it too.
class MigrationRefusal : public std::exception {
  public:
    enum class Kind {
        invalidTransition,
        bothEnabled,
        plistMissing,
        destinationExists,
        shaMismatch,
        notMigratable,
        nothingToRollBack,
        launchdUnobserved,
        daemonUnreachable,
    };

    static MigrationRefusal invalidTransition(std::string text) {
        return MigrationRefusal(Kind::invalidTransition, std::move(text));
    }
    static MigrationRefusal bothEnabled(std::string text) {
        return MigrationRefusal(Kind::bothEnabled, std::move(text));
    }
    static MigrationRefusal plistMissing(std::string path) {
        return MigrationRefusal(Kind::plistMissing, std::move(path));
    }
    static MigrationRefusal destinationExists(std::string path) {
        return MigrationRefusal(Kind::destinationExists, std::move(path));
    }
    static MigrationRefusal shaMismatch(std::string expected, std::string actual, std::string path) {
        return MigrationRefusal(Kind::shaMismatch, std::move(expected), std::move(actual), std::move(path));
    }
    static MigrationRefusal notMigratable(std::string text) {
        return MigrationRefusal(Kind::notMigratable, std::move(text));
    }
    static MigrationRefusal nothingToRollBack(std::string text) {
        return MigrationRefusal(Kind::nothingToRollBack, std::move(text));
    }
    static MigrationRefusal launchdUnobserved() { return MigrationRefusal(Kind::launchdUnobserved); }
    static MigrationRefusal daemonUnreachable() { return MigrationRefusal(Kind::daemonUnreachable); }

    Kind kind() const noexcept { return kind_; }
    // "invalidState", "nativeLoaded", "conflict", "shaMismatch",
    // "launchdUnobserved" or "daemonUnreachable".
    std::string_view code() const noexcept;
    const std::string& message() const noexcept { return message_; }
    const char* what() const noexcept override { return message_.c_str(); }

    friend bool operator==(const MigrationRefusal& a, const MigrationRefusal& b) noexcept {
        return a.kind_ == b.kind_ && a.first_ == b.first_ && a.second_ == b.second_ && a.third_ == b.third_;
    }

  private:
    explicit MigrationRefusal(Kind kind, std::string first = {}, std::string second = {},
                              std::string third = {});

    Kind kind_;
    std::string first_;
    std::string second_;
    std::string third_;
    std::string message_;
};

struct Migration {
    Migration() = delete;

    struct NativeDisableGap {
        std::string label;
        OwnedLabelState state = OwnedLabelState::cutover;
        // The record's launchdDisabled is false.
        bool recordLacksFlag = false;
        // launchd's disabled overrides do not list the label.
        bool overrideNotDisabled = false;
        friend bool operator==(const NativeDisableGap&, const NativeDisableGap&) = default;
    };

    struct ShadowReport {
        std::vector<Date> nextFires;
        std::string argv0;
        std::int64_t argc = 0;
        bool continuous = false;
        bool manualOnly = false;
        friend bool operator==(const ShadowReport&, const ShadowReport&) = default;
    };

    // One forward step to `to`; throws MigrationRefusal.
    static MigrationPlan plan(OwnedLabelState to, const MigrationFacts& facts);
    // Back to `to` (any state); `strictOrigin` refuses a plist at its origin
    // whose hash differs from the record's (when the record has one). Throws
    // MigrationRefusal.
    static MigrationPlan rollbackPlan(OwnedLabelState to, const MigrationFacts& facts, bool strictOrigin);
    // The runner's copy is enabled while launchd has (or may have) the job.
    static bool wouldRunTwice(std::optional<bool> nativeLoaded, bool runnerEnabled) noexcept;
    // Cutover or retired records (other than `ownLabel`) whose record lacks
    // the disable flag or whose label is not in `disabled`; ledger order.
    static std::vector<NativeDisableGap> nativeDisableGaps(const MigrationLedger& ledger,
                                                           const std::set<std::string>& disabled,
                                                           std::string_view ownLabel);
    // What the runner would do with the job in shadow: its next `count` fire
    // times on `clock`, its program and argument count and its kind of
    // schedule.
    static ShadowReport shadowReport(const JobDefinition& job, std::int64_t count,
                                     const ScheduleClock& clock);
};

}  // namespace marnow
