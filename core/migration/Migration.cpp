/*
 * Plans how a job passes from launchd to the runner and back, and keeps the record of each label's
 * progress as JSON. The planners work on a snapshot of facts and either return an ordered list of
 * steps or throw a MigrationRefusal; they carry out nothing themselves. Going forward is planned
 * one state at a time, while rollback is planned from what the record and the plist's location
 * show is left to undo. A launchd state that could not be read is kept apart from "not loaded",
 * and a plan that depends on it is refused.
 */
#include "core/migration/Migration.hpp"

#include <algorithm>

#include "core/json/JSON.hpp"
#include "core/scheduling/ScheduleEngine.hpp"

namespace marnow {
namespace {

// plan compares states by these numbers, so the enumerators must stay in the order of the
// migration; reordering them changes which step counts as next.
int position(OwnedLabelState state) noexcept {
    return static_cast<int>(state);
}

std::string name(OwnedLabelState state) {
    return std::string(rawValue(state));
}

// Equal labels, possible when the constructor is given them, keep their order, so record() finds
// the one given first.
void sortByLabel(std::vector<MigrationRecord>& records) {
    std::stable_sort(records.begin(), records.end(),
                     [](const MigrationRecord& a, const MigrationRecord& b) { return a.label < b.label; });
}

// The members in the initial list are always written because parseRecord refuses a record lacking
// one of them. Backup and pending are left out when empty, which optionalText reads back as
// nothing.
JSONValue recordJSON(const MigrationRecord& record) {
    JSONValue::Object object{
        {"label", JSONValue(record.label)},
        {"state", JSONValue(rawValue(record.state))},
        {"plist", JSONValue(record.plist)},
        {"sha256", JSONValue(record.sha256)},
        {"wasLoaded", JSONValue(record.wasLoaded)},
        {"launchdDisabled", JSONValue(record.launchdDisabled)},
        {"updatedAt", JSONValue(static_cast<long long>(record.updatedAt))},
    };
    if (record.backup) {
        object.emplace("backup", JSONValue(*record.backup));
    }
    if (record.pending) {
        object.emplace("pending", JSONValue(*record.pending));
    }
    return JSONValue(std::move(object));
}

// Null means absent or of another type. The pointer refers into `object`, which must outlive its
// use.
const std::string* stringMember(const JSONValue& object, std::string_view key) {
    const JSONValue* member = object.find(key);
    return member != nullptr && member->isString() ? &member->asString() : nullptr;
}

// Gives the JSON value rather than the bool, so that a stored false differs from a missing member.
const JSONValue* boolMember(const JSONValue& object, std::string_view key) {
    const JSONValue* member = object.find(key);
    return member != nullptr && member->isBool() ? member : nullptr;
}

// An optional text member: absent or null is nothing; any other type is not
// a record. The outer optional is empty for a record that cannot be read.
std::optional<std::optional<std::string>> optionalText(const JSONValue& object, std::string_view key) {
    const JSONValue* member = object.find(key);
    if (member == nullptr || member->isNull()) {
        // An engaged outer optional around an empty one. Returning std::nullopt here would instead
        // mark the whole record as unreadable.
        return std::optional<std::string>();
    }
    if (!member->isString()) {
        return std::nullopt;
    }
    return std::optional<std::string>(member->asString());
}

std::optional<MigrationRecord> parseRecord(const JSONValue& item) {
    if (!item.isObject()) {
        return std::nullopt;
    }
    const std::string* label = stringMember(item, "label");
    const std::string* state = stringMember(item, "state");
    const std::string* plist = stringMember(item, "plist");
    const std::string* sha256 = stringMember(item, "sha256");
    const JSONValue* wasLoaded = boolMember(item, "wasLoaded");
    const JSONValue* launchdDisabled = boolMember(item, "launchdDisabled");
    const JSONValue* updatedAt = item.find("updatedAt");
    // Everything required is checked before anything is dereferenced. One failing member rejects
    // the record, and through parse the whole ledger.
    if (label == nullptr || state == nullptr || plist == nullptr || sha256 == nullptr ||
        wasLoaded == nullptr || launchdDisabled == nullptr || updatedAt == nullptr || !updatedAt->isInt()) {
        return std::nullopt;
    }
    const std::optional<OwnedLabelState> known = ownedLabelStateFromRaw(*state);
    const auto backup = optionalText(item, "backup");
    const auto pending = optionalText(item, "pending");
    if (!known || !backup || !pending) {
        return std::nullopt;
    }
    MigrationRecord record;
    record.label = *label;
    record.state = *known;
    record.plist = *plist;
    record.sha256 = *sha256;
    record.backup = *backup;
    record.wasLoaded = wasLoaded->asBool();
    record.launchdDisabled = launchdDisabled->asBool();
    record.pending = *pending;
    record.updatedAt = updatedAt->asInt();
    return record;
}

// Whether the facts leave something to undo.
bool somethingToUndo(const MigrationFacts& facts) {
    // A plist in the backup counts even without a record; rollbackPlan then refuses because it
    // does not know what to restore.
    if (facts.plistInBackup) {
        return true;
    }
    const auto& record = facts.record;
    // A pending intent is enough by itself: an interrupted cutover can leave the state unchanged
    // although steps were already taken.
    return record && (record->backup.has_value() || record->launchdDisabled || record->pending.has_value());
}

std::string backupName(const std::string& label) {
    return "migrated-plists/" + label + ".plist";
}

MigrationPlan planOf(const MigrationFacts& facts, OwnedLabelState from, OwnedLabelState to,
                     std::vector<MigrationStep> steps, bool loadedNow = false) {
    return MigrationPlan{facts.label, from, to, std::move(steps), loadedNow};
}

// There are two kinds of cutover. A job that is not loaded only has its plist disabled and moved
// aside; a loaded one is handed to the runner and its plist stays in place. moveToRetired later
// tells them apart by wasLoaded.
MigrationPlan moveToCutover(const MigrationFacts& facts) {
    if (!facts.nativeLoaded) {
        throw MigrationRefusal::launchdUnobserved();
    }
    // A label may have no record yet, since state() reads that as imported, so the message needs a
    // substitute for the path.
    if (!facts.plistAtOrigin) {
        throw MigrationRefusal::plistMissing(facts.record ? facts.record->plist : "its original path");
    }
    if (!*facts.nativeLoaded) {
        if (facts.plistInBackup) {
            throw MigrationRefusal::destinationExists(backupName(facts.label));
        }
        // The intent comes first and the state last, so a run that stops between them can be told
        // from a finished one.
        return planOf(
            facts, facts.state, OwnedLabelState::cutover,
            {MigrationStep::recordIntent("cutover"), MigrationStep::disableNative(),
             MigrationStep::movePlistToBackup(), MigrationStep::setState(OwnedLabelState::cutover)});
    }
    if (!facts.runnerReachable) {
        throw MigrationRefusal::daemonUnreachable();
    }
    // The native job is booted out and disabled before the runner's copy is enabled, so the two
    // are not active together. The state changes only after the first run is verified.
    return planOf(facts, facts.state, OwnedLabelState::cutover,
                  {MigrationStep::recordIntent("cutover"), MigrationStep::bootout(),
                   MigrationStep::disableNative(), MigrationStep::runnerEnable(),
                   MigrationStep::verifyFirstRun(), MigrationStep::setState(OwnedLabelState::cutover)},
                  true);
}

MigrationPlan moveToRetired(const MigrationFacts& facts) {
    const std::string& label = facts.label;
    // A missing record is handled like a job that was not loaded. Past this branch the record is
    // known to exist, which the dereferences below depend on.
    if (!facts.record || !facts.record->wasLoaded) {
        // The cutover moved the plist aside.
        if (!facts.plistInBackup || facts.plistAtOrigin) {
            throw MigrationRefusal::invalidTransition(
                label + ": the plist is not where a cutover left it; run 'rollback " + label + "'");
        }
        if (!facts.nativeDisabled) {
            throw MigrationRefusal::launchdUnobserved();
        }
        std::vector<MigrationStep> steps;
        // A job already disabled needs no second disable: nativeDisabled true gives just
        // "state:retired", false gives "launchctl-disable" and then "state:retired".
        if (!*facts.nativeDisabled) {
            steps.push_back(MigrationStep::disableNative());
        }
        steps.push_back(MigrationStep::setState(OwnedLabelState::retired));
        return planOf(facts, facts.state, OwnedLabelState::retired, std::move(steps));
    }
    // The plist stayed at its origin.
    if (!facts.plistAtOrigin) {
        throw MigrationRefusal::plistMissing(facts.record->plist);
    }
    if (!facts.nativeLoaded) {
        throw MigrationRefusal::launchdUnobserved();
    }
    if (*facts.nativeLoaded) {
        throw MigrationRefusal::bothEnabled(
            label +
            ": launchd has the native job loaded again; it is not retired while "
            "it can run");
    }
    // The backup place must be free, because this path still has to move the plist there.
    if (facts.plistInBackup) {
        throw MigrationRefusal::destinationExists(backupName(label));
    }
    if (!facts.nativeDisabled) {
        throw MigrationRefusal::launchdUnobserved();
    }
    // With nativeDisabled false the steps are "intent:retire", "launchctl-disable",
    // "move-plist-aside" and "state:retired". The plist moves only once the job is disabled.
    std::vector<MigrationStep> steps{MigrationStep::recordIntent("retire")};
    if (!*facts.nativeDisabled) {
        steps.push_back(MigrationStep::disableNative());
    }
    steps.push_back(MigrationStep::movePlistToBackup());
    steps.push_back(MigrationStep::setState(OwnedLabelState::retired));
    return planOf(facts, facts.state, OwnedLabelState::retired, std::move(steps));
}

}  // namespace

// ---- Ledger ----

MigrationLedger::MigrationLedger(std::vector<MigrationRecord> recordsIn) : records(std::move(recordsIn)) {
    sortByLabel(records);
}

// Returns a copy, so changing it does not change the ledger; store changes with upsert.
std::optional<MigrationRecord> MigrationLedger::record(std::string_view label) const {
    for (const MigrationRecord& record : records) {
        if (record.label == label) {
            return record;
        }
    }
    return std::nullopt;
}

// A label without a record reads as imported, so a first move needs no record beforehand.
OwnedLabelState MigrationLedger::state(std::string_view label) const {
    const std::optional<MigrationRecord> found = record(label);
    return found ? found->state : OwnedLabelState::imported;
}

void MigrationLedger::upsert(MigrationRecord record) {
    // Removes each record with this label, so one remains after the insert. The parameter is a
    // copy, so passing an element of `records` itself works.
    std::erase_if(records, [&](const MigrationRecord& existing) { return existing.label == record.label; });
    records.push_back(std::move(record));
    sortByLabel(records);
}

std::string MigrationLedger::encoded() const {
    JSONValue::Array items;
    items.reserve(records.size());
    for (const MigrationRecord& record : records) {
        items.push_back(recordJSON(record));
    }
    return json::write(JSONValue::object({{"records", JSONValue(std::move(items))},
                                          {"schema", JSONValue(static_cast<long long>(schema))}}),
                       json::kFileStyle);
}

std::optional<MigrationLedger> MigrationLedger::parse(std::string_view bytes) {
    // Reading is all or nothing: one unreadable or repeated record refuses the whole text. Records
    // keep the order of the text and are not sorted until the next upsert.
    const json::ParseResult parsed = json::parse(bytes, {.allowFragments = false});
    if (!parsed.ok() || !parsed.value().isObject()) {
        return std::nullopt;
    }
    const JSONValue& root = parsed.value();
    const JSONValue* schema = root.find("schema");
    const JSONValue* list = root.find("records");
    if (schema == nullptr || !schema->isInt() || schema->asInt() != currentSchema || list == nullptr ||
        !list->isArray()) {
        return std::nullopt;
    }
    MigrationLedger ledger;
    std::set<std::string> seen;
    for (const JSONValue& item : list->asArray()) {
        std::optional<MigrationRecord> record = parseRecord(item);
        // insert() reports false for a label already seen; two records for one label would leave
        // its state ambiguous.
        if (!record || !seen.insert(record->label).second) {
            return std::nullopt;
        }
        ledger.records.push_back(std::move(*record));
    }
    return ledger;
}

// ---- Steps, plans and refusals ----

std::string MigrationStep::name() const {
    // Intent and state steps carry their argument after a colon, so recordIntent("cutover") is
    // named "intent:cutover". The switch has no default, which lets a compiler warn about a kind
    // without a name.
    switch (kind_) {
        case Kind::recordIntent:
            return "intent:" + intent_;
        case Kind::setState:
            return "state:" + std::string(rawValue(state_));
        case Kind::bootout:
            return "bootout";
        case Kind::disableNative:
            return "launchctl-disable";
        case Kind::runnerEnable:
            return "runner-enable";
        case Kind::verifyFirstRun:
            return "verify-first-run";
        case Kind::runnerDisable:
            return "runner-disable";
        case Kind::verifyBackupSha:
            return "verify-sha256";
        case Kind::movePlistToBackup:
            return "move-plist-aside";
        case Kind::movePlistBack:
            return "move-plist-back";
        case Kind::enableNative:
            return "launchctl-enable";
        case Kind::bootstrap:
            return "bootstrap";
    }
    return {};
}

// True for steps that act on launchd or move the plist. A new kind falls to the default and counts
// as not touching them, so add it here if it does.
bool MigrationStep::touchesNative() const noexcept {
    switch (kind_) {
        case Kind::bootout:
        case Kind::disableNative:
        case Kind::movePlistToBackup:
        case Kind::movePlistBack:
        case Kind::enableNative:
        case Kind::bootstrap:
            return true;
        default:
            return false;
    }
}

bool MigrationPlan::touchesNative() const noexcept {
    return std::any_of(steps.begin(), steps.end(),
                       [](const MigrationStep& step) { return step.touchesNative(); });
}

MigrationRefusal::MigrationRefusal(Kind kind, std::string first, std::string second, std::string third)
    : kind_(kind), first_(std::move(first)), second_(std::move(second)), third_(std::move(third)) {
    // What the three texts hold depends on the kind. For shaMismatch they are the recorded hash,
    // the hash found and the path; for plistMissing and destinationExists the first is a place;
    // for the first group it is the whole message.
    switch (kind_) {
        case Kind::invalidTransition:
        case Kind::bothEnabled:
        case Kind::notMigratable:
        case Kind::nothingToRollBack:
            message_ = first_;
            break;
        case Kind::plistMissing:
            message_ = "the native plist is not at " + first_;
            break;
        case Kind::destinationExists:
            message_ = first_ + " already exists; it is never overwritten (a plist was recreated there?)";
            break;
        case Kind::shaMismatch:
            message_ = third_ + " has sha256 " + second_ + " but the ledger recorded " + first_ +
                       "; the plist is not byte-identical, so nothing was moved";
            break;
        case Kind::launchdUnobserved:
            message_ =
                "could not read launchd state; no change was made (a read that fails is not 'nothing is "
                "loaded')";
            break;
        case Kind::daemonUnreachable:
            message_ =
                "the daemon is not running; a cutover of a loaded job must verify its first run, so "
                "nothing was changed";
            break;
    }
}

std::string_view MigrationRefusal::code() const noexcept {
    switch (kind_) {
        case Kind::bothEnabled:
            return "nativeLoaded";
        case Kind::destinationExists:
            return "conflict";
        case Kind::shaMismatch:
            return "shaMismatch";
        case Kind::launchdUnobserved:
            return "launchdUnobserved";
        case Kind::daemonUnreachable:
            return "daemonUnreachable";
        // Covers invalidTransition, plistMissing, notMigratable and nothingToRollBack, which share
        // one code and differ only in message.
        default:
            return "invalidState";
    }
}

// ---- Planners ----

MigrationPlan Migration::plan(OwnedLabelState to, const MigrationFacts& facts) {
    // The requested transition is judged first, then an unfinished earlier operation, then a
    // double enable; the planner of the target state checks the rest.
    const OwnedLabelState from = facts.state;
    const std::string& label = facts.label;
    if (to == from) {
        throw MigrationRefusal::invalidTransition(label + " is already " + name(from));
    }
    if (position(to) < position(from)) {
        throw MigrationRefusal::invalidTransition(label + " is " + name(from) + "; going back to " +
                                                  name(to) + " is 'rollback', not 'migrate'");
    }
    // From position 0 to position 2 is refused, since 2 > 0 + 1, and the message names position 1.
    // The cast below is in range because `to` lies beyond that position.
    if (position(to) > position(from) + 1) {
        const auto next = static_cast<OwnedLabelState>(position(from) + 1);
        throw MigrationRefusal::invalidTransition(label + " is " + name(from) + "; the next step is " +
                                                  name(next) +
                                                  " (add -> verify -> remove, one step at a time)");
    }
    // Going forward over a half-done operation would plan from a state that does not match the
    // facts, so rollback has to clear it first.
    if (facts.record && facts.record->pending) {
        throw MigrationRefusal::invalidTransition("an earlier " + *facts.record->pending + " of " + label +
                                                  " did not finish; run 'rollback " + label + "' first");
    }
    // Before cutover the native job may rightly be loaded, so an enabled runner copy would mean
    // double runs. After cutover an enabled runner copy is the expected result, so those states
    // are not checked here.
    if ((from == OwnedLabelState::imported || from == OwnedLabelState::shadow) && facts.runnerEnabled) {
        if (!facts.nativeLoaded) {
            throw MigrationRefusal::launchdUnobserved();
        }
        if (*facts.nativeLoaded) {
            throw MigrationRefusal::bothEnabled(
                label +
                ": the native job is loaded and the runner's copy is enabled; "
                "disable the runner's copy first");
        }
    }
    switch (to) {
        case OwnedLabelState::shadow:
            return planOf(facts, from, to, {MigrationStep::setState(OwnedLabelState::shadow)});
        case OwnedLabelState::cutover:
            return moveToCutover(facts);
        case OwnedLabelState::retired:
            return moveToRetired(facts);
        case OwnedLabelState::imported:
            break;
    }
    // Unreachable: imported is never one position after another state.
    throw MigrationRefusal::invalidTransition(label + " is already " + name(from));
}

// Planned from the facts more than from the state, so a cutover that stopped halfway can be undone
// too. At its longest the plan is "verify-sha256", "runner-disable", "move-plist-back",
// "launchctl-enable", "bootstrap" and the new state.
MigrationPlan Migration::rollbackPlan(OwnedLabelState to, const MigrationFacts& facts, bool strictOrigin) {
    const OwnedLabelState from = facts.state;
    const std::string& label = facts.label;
    const bool undo = somethingToUndo(facts);
    if (from == OwnedLabelState::imported && !undo) {
        throw MigrationRefusal::nothingToRollBack(label + " is " + name(from) + "; nothing to roll back");
    }
    // A shadow with nothing to undo changed only its record, so going back to imported is a single
    // state step.
    if (from == OwnedLabelState::shadow && !undo) {
        if (to == OwnedLabelState::imported) {
            return planOf(facts, from, to, {MigrationStep::setState(OwnedLabelState::imported)});
        }
        throw MigrationRefusal::nothingToRollBack(label + " is " + name(from) + "; nothing to roll back");
    }
    if (!facts.record) {
        throw MigrationRefusal::nothingToRollBack(label + " has no migration record");
    }
    const MigrationRecord& record = *facts.record;
    std::vector<MigrationStep> steps;
    if (facts.plistInBackup) {
        // A plist in both places is refused, because moving the backup back would overwrite the
        // one at the origin.
        if (facts.plistAtOrigin) {
            throw MigrationRefusal::destinationExists(record.plist);
        }
        steps.push_back(MigrationStep::verifyBackupSha());
    } else {
        if (!facts.plistAtOrigin) {
            throw MigrationRefusal::plistMissing(record.plist);
        }
        // The origin file is compared only on request and only when the record holds a hash; an
        // empty sha256 skips the check.
        if (strictOrigin && !record.sha256.empty() && !facts.originMatchesRecord) {
            throw MigrationRefusal::shaMismatch(record.sha256, "a different hash", record.plist);
        }
    }
    // The runner's copy is disabled before the native job comes back, so both do not fire for the
    // same schedule.
    if (facts.runnerEnabled) {
        steps.push_back(MigrationStep::runnerDisable());
    }
    if (facts.plistInBackup) {
        steps.push_back(MigrationStep::movePlistBack());
    }
    // Undoes the disable only if the record says one was made. It precedes bootstrap because
    // launchd does not bootstrap a disabled service.
    if (record.launchdDisabled) {
        steps.push_back(MigrationStep::enableNative());
    }
    // Only a job that was loaded before is loaded again, and not if it is loaded already. An
    // unread launchd state matters only in this case, so otherwise it does not block the rollback.
    if (record.wasLoaded) {
        if (!facts.nativeLoaded) {
            throw MigrationRefusal::launchdUnobserved();
        }
        if (!*facts.nativeLoaded) {
            steps.push_back(MigrationStep::bootstrap());
        }
    }
    steps.push_back(MigrationStep::setState(to));
    return planOf(facts, from, to, std::move(steps));
}

// An unknown launchd state counts as loaded: nothing with an enabled runner gives true, while
// false with an enabled runner gives false.
bool Migration::wouldRunTwice(std::optional<bool> nativeLoaded, bool runnerEnabled) noexcept {
    return runnerEnabled && (!nativeLoaded || *nativeLoaded);
}

std::vector<Migration::NativeDisableGap> Migration::nativeDisableGaps(const MigrationLedger& ledger,
                                                                      const std::set<std::string>& disabled,
                                                                      std::string_view ownLabel) {
    std::vector<NativeDisableGap> gaps;
    for (const MigrationRecord& record : ledger.records) {
        // In earlier states the native job may still be in use, so a missing disable is no gap
        // there.
        if (record.state != OwnedLabelState::cutover && record.state != OwnedLabelState::retired) {
            continue;
        }
        if (record.label == ownLabel) {
            continue;
        }
        // The two sources are judged separately. A record with launchdDisabled true whose label is
        // not in `disabled` gives a gap with recordLacksFlag false and overrideNotDisabled true.
        const bool overrideNotDisabled = disabled.count(record.label) == 0;
        const bool recordLacksFlag = !record.launchdDisabled;
        if (overrideNotDisabled || recordLacksFlag) {
            gaps.push_back(
                NativeDisableGap{record.label, record.state, recordLacksFlag, overrideNotDisabled});
        }
    }
    return gaps;
}

// Describes what the runner would do with the job without starting it. An empty argv gives an
// empty argv0 and argc 0.
Migration::ShadowReport Migration::shadowReport(const JobDefinition& job, std::int64_t count,
                                                const ScheduleClock& clock) {
    ShadowReport report;
    report.nextFires = ScheduleEngine::preview(count, job.triggers, std::nullopt, clock);
    report.argv0 = job.argv.empty() ? std::string() : job.argv.front();
    report.argc = static_cast<std::int64_t>(job.argv.size());
    report.continuous = job.triggers.keepAlive.mode != KeepAliveMode::never;
    // Any interval or calendar trigger rules this out, even when manual is set. Keep-alive is not
    // consulted here; it is reported through `continuous`.
    report.manualOnly = job.triggers.manual && !job.triggers.interval && job.triggers.calendar.empty();
    return report;
}

}  // namespace marnow
