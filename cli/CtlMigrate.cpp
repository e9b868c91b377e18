// migrate, rollback, migrate --reconcile-native and the migration alerts of
// health.
#include <unistd.h>

#include <chrono>
#include <cmath>

#include "MarnowPlatform/migration/OwnerBackupEvidence.hpp"
#include "MarnowPlatform/state/LocalStateFileSystem.hpp"
#include "cli/CtlFormat.hpp"
#include "cli/CtlRunner.hpp"
#include "cli/SocketRunnerControl.hpp"
#include "core/Product.hpp"
#include "core/SupportLayout.hpp"
#include "core/settings/RunnerSettings.hpp"
#include "core/text/SafeText.hpp"

namespace marnow {
namespace {

constexpr double kDefaultVerifyTimeout = 120;
constexpr double kDefaultVerifyUptime = 10;

// launchd when this environment has no launchctl: nothing can be read, so
// every step that needs launchd is refused as unobserved, and nothing is
// changed.
class AbsentLaunchctl final : public LaunchctlControl {
  public:
    std::optional<std::set<std::string>> loadedLabels() override { return std::nullopt; }
    void bootout(const std::string&) override { refuse(); }
    void bootstrap(const std::string&) override { refuse(); }
    void disable(const std::string&) override { refuse(); }
    void enable(const std::string&) override { refuse(); }
    std::optional<std::set<std::string>> disabledLabels() override { return std::nullopt; }

  private:
    [[noreturn]] static void refuse() { throw MigrationAdapterError("launchctl is not available"); }
};

CtlFailure mapped(const MigrationError& error) {
    return CtlFailure(CtlExit::codeForMigrationError(error.code()), error.code(), error.message());
}

Date dateOf(const CtlClock& clock) {
    return Date(std::chrono::duration<double>(clock.now.time_since_epoch()).count());
}

std::string stateWord(OwnedLabelState state) {
    return std::string(rawValue(state));
}

JSONValue stringArray(const std::vector<std::string>& texts) {
    JSONValue::Array array;
    for (const auto& text : texts) {
        array.emplace_back(text);
    }
    return JSONValue(std::move(array));
}

}  // namespace

// ---- MigrationLine ----

MigrationLine::MigrationLine(const MigrationOutcome& outcome)
    : label(outcome.label),
      from(stateWord(outcome.from)),
      to(stateWord(outcome.to)),
      ok(true),
      steps(outcome.steps),
      warnings(outcome.warnings),
      wasLoaded(outcome.wasLoaded),
      plist(outcome.plist),
      backup(outcome.backup),
      sha256(outcome.sha256),
      shadow(outcome.shadow) {}

MigrationLine MigrationLine::failure(std::string label, std::string code, std::string message) {
    MigrationLine line;
    line.label = std::move(label);
    line.ok = false;
    line.error = std::make_pair(std::move(code), std::move(message));
    return line;
}

JSONValue MigrationLine::jsonValue() const {
    JSONValue::Object object{
        {"label", JSONValue(label)},
        {"from", JSONValue(from)},
        {"to", JSONValue(to)},
        {"ok", JSONValue(ok)},
        {"steps", stringArray(steps)},
        {"warnings", stringArray(warnings)},
        {"backup", backup ? JSONValue(*backup) : JSONValue::null()},
    };
    if (wasLoaded) {
        object["wasLoaded"] = JSONValue(*wasLoaded);
    }
    if (plist) {
        object["plist"] = JSONValue(*plist);
    }
    if (sha256) {
        object["sha256"] = JSONValue(*sha256);
    }
    if (shadow) {
        JSONValue::Array fires;
        for (const Date& fire : shadow->nextFires) {
            fires.emplace_back(static_cast<std::int64_t>(std::trunc(fire.secondsSince1970())));
        }
        object["shadow"] = JSONValue::object({{"nextFires", JSONValue(std::move(fires))},
                                              {"argv0", JSONValue(shadow->argv0)},
                                              {"argc", JSONValue(shadow->argc)},
                                              {"continuous", JSONValue(shadow->continuous)},
                                              {"manualOnly", JSONValue(shadow->manualOnly)}});
    }
    if (error) {
        object["error"] =
            JSONValue::object({{"code", JSONValue(error->first)}, {"message", JSONValue(error->second)}});
    }
    return JSONValue(std::move(object));
}

// ---- Building blocks ----

MigrationExecutor CtlRunner::migrationExecutor(std::optional<std::int64_t> verifyTimeout,
                                               const std::set<std::int32_t>& acceptExit) const {
    std::shared_ptr<RunnerControl> runner;
    if (env.runnerOverride) {
        runner = env.runnerOverride(supportDir);
    }
    if (!runner) {
        runner = std::make_shared<SocketRunnerControl>(supportDir, env.sleep);
    }
    // settings.json as the daemon reads it: a refused value of another key
    // does not take this one away.
    double uptime = kDefaultVerifyUptime;
    try {
        const std::optional<std::string> bytes = LocalStateFileSystem().readAtMost(
            SupportLayout(supportDir).settingsFile(), RunnerSettings::maxFileBytes);
        if (bytes && bytes->size() <= RunnerSettings::maxFileBytes) {
            uptime = RunnerSettings::read(*bytes).settings.cutoverVerifyUptime;
        }
    } catch (const std::exception&) {
        uptime = kDefaultVerifyUptime;
    }
    std::shared_ptr<LaunchctlControl> launchctl = env.launchctl;
    if (!launchctl) {
        launchctl = std::make_shared<AbsentLaunchctl>();
    }
    auto clock = env.clock;
    MigrationExecutor executor(
        supportDir, env.home, std::move(launchctl), std::move(runner),
        [clock] { return dateOf(clock ? clock() : CtlClock::live()); }, env.sleep,
        verifyTimeout ? static_cast<double>(*verifyTimeout) : kDefaultVerifyTimeout, uptime, env.environment);
    for (const std::int32_t code : acceptExit) {
        executor.acceptedExitCodes.insert(code);
    }
    return executor;
}

void CtlRunner::requireOwnerBackups(const std::vector<MigrationExecutor::Prepared>& prepared) const {
    std::vector<std::string> plists;
    for (const auto& p : prepared) {
        if (p.plan.touchesNative()) {
            plists.push_back(p.plist);
        }
    }
    if (plists.empty()) {
        return;
    }
    const CtlClock clock = env.clock ? env.clock() : CtlClock::live();
    const std::vector<std::string> missing = OwnerBackupEvidence::missing(plists, env.home, dateOf(clock));
    if (missing.empty()) {
        return;
    }
    std::vector<std::string> details{"run, then repeat this command within 30 minutes:"};
    for (const std::string& plist : missing) {
        details.push_back(OwnerBackupEvidence::command(plist));
    }
    throw CtlFailure(CtlExit::ownerBackup, "ownerBackupRequired",
                     "no valid owner-change backup for " + std::to_string(missing.size()) + " of " +
                         std::to_string(plists.size()) + " plist(s) this changes; nothing was changed",
                     std::move(details));
}

// ---- The verbs ----

void CtlRunner::migrate(const std::string& label, OwnedLabelState to,
                        std::optional<std::int64_t> verifyTimeout,
                        const std::set<std::int32_t>& acceptExit) const {
    const MigrationExecutor executor = migrationExecutor(verifyTimeout, acceptExit);
    MigrationOutcome outcome;
    try {
        const MigrationExecutor::Prepared prepared = executor.prepare(label, to);
        requireOwnerBackups({prepared});
        outcome = executor.execute(prepared);
    } catch (const MigrationError& error) {
        throw mapped(error);
    }
    const CtlReloadOutcome reload = requestReload();
    printMigrationLines("migrate", {MigrationLine(outcome)}, reload);
}

void CtlRunner::rollback(const std::optional<std::string>& label, bool all) const {
    const MigrationExecutor executor = migrationExecutor(std::nullopt, {});
    std::vector<std::string> labels;
    if (all) {
        try {
            labels = executor.rollbackCandidates();
        } catch (const MigrationError& error) {
            throw mapped(error);
        }
    } else if (label) {
        labels.push_back(*label);
    }
    // Each label's prepared rollback, or the error that stopped it.
    std::vector<std::variant<MigrationExecutor::Prepared, MigrationError>> prepared;
    std::vector<MigrationExecutor::Prepared> gated;
    for (const std::string& l : labels) {
        try {
            prepared.emplace_back(executor.prepareRollback(l));
            gated.push_back(std::get<MigrationExecutor::Prepared>(prepared.back()));
        } catch (const MigrationError& error) {
            if (!all) {
                throw mapped(error);
            }
            prepared.emplace_back(error);
        }
    }
    requireOwnerBackups(gated);
    std::vector<MigrationLine> lines;
    for (std::size_t i = 0; i < labels.size(); ++i) {
        if (const auto* error = std::get_if<MigrationError>(&prepared[i])) {
            lines.push_back(MigrationLine::failure(labels[i], error->code(), error->message()));
            continue;
        }
        try {
            lines.emplace_back(executor.execute(std::get<MigrationExecutor::Prepared>(prepared[i])));
        } catch (const MigrationError& error) {
            if (!all) {
                throw mapped(error);
            }
            lines.push_back(MigrationLine::failure(labels[i], error.code(), error.message()));
        }
    }
    std::optional<CtlReloadOutcome> reload;
    if (!lines.empty()) {
        reload = requestReload();
    }
    printMigrationLines(all ? "rollbackAll" : "rollback", lines, reload);
    const auto failed =
        std::count_if(lines.begin(), lines.end(), [](const MigrationLine& l) { return !l.ok; });
    if (failed > 0) {
        throw CtlFailure(CtlExit::migrationFailed, "migrationFailed",
                         std::to_string(failed) + " job(s) could not be rolled back", {}, true);
    }
}

void CtlRunner::reconcileNative(bool dryRun) const {
    const MigrationExecutor executor = migrationExecutor(std::nullopt, {});
    std::vector<Migration::NativeDisableGap> gaps;
    try {
        gaps = executor.nativeDisableGaps();
    } catch (const MigrationError& error) {
        throw mapped(error);
    }
    std::vector<MigrationLine> lines;
    for (const auto& gap : gaps) {
        MigrationLine line;
        line.label = gap.label;
        line.from = line.to = stateWord(gap.state);
        line.ok = true;
        std::string note;
        if (gap.recordLacksFlag) {
            note = "the ledger record lacks the disable";
        }
        if (gap.overrideNotDisabled) {
            note += (note.empty() ? "" : "; ") + std::string("launchd's override is not disabled");
        }
        line.note = note;
        if (dryRun) {
            line.steps = {"would-launchctl-disable"};
        } else {
            try {
                line.steps = executor.reconcileNativeDisable(gap.label);
            } catch (const MigrationError& error) {
                line.ok = false;
                line.error = std::make_pair(error.code(), error.message());
            }
        }
        lines.push_back(std::move(line));
    }
    printMigrationLines(dryRun ? "reconcileNativeDryRun" : "reconcileNative", lines, std::nullopt);
    const auto failed =
        std::count_if(lines.begin(), lines.end(), [](const MigrationLine& l) { return !l.ok; });
    if (failed > 0) {
        throw CtlFailure(CtlExit::migrationFailed, "migrationFailed",
                         std::to_string(failed) + " label(s) could not be disabled", {}, true);
    }
}

// ---- Printing ----

void CtlRunner::printMigrationLines(std::string_view verb, const std::vector<MigrationLine>& lines,
                                    std::optional<CtlReloadOutcome> reload) const {
    const auto failed =
        std::count_if(lines.begin(), lines.end(), [](const MigrationLine& l) { return !l.ok; });
    if (json) {
        JSONValue::Array results;
        for (const auto& line : lines) {
            results.push_back(line.jsonValue());
        }
        const JSONValue report = JSONValue::object({
            {"ok", JSONValue(failed == 0)},
            {"action", JSONValue(std::string(verb))},
            {"results", JSONValue(std::move(results))},
            {"failed", JSONValue(static_cast<std::int64_t>(failed))},
            {"reloaded", JSONValue(reload == CtlReloadOutcome::reloaded)},
            {"daemon",
             JSONValue(std::string(ctlReloadOutcomeWord(reload.value_or(CtlReloadOutcome::notContacted))))},
        });
        env.out(encodeJSONLine(report) + "\n");
        return;
    }
    std::string text;
    if (verb == "reconcileNative" || verb == "reconcileNativeDryRun") {
        text = reconcileText(verb == "reconcileNativeDryRun", lines);
    } else {
        text = migrationText(lines, reload, env.clock ? env.clock() : CtlClock::live());
    }
    env.out(SafeText::escape(text, true));
}

std::string CtlRunner::migrationText(const std::vector<MigrationLine>& lines,
                                     std::optional<CtlReloadOutcome> reload, const CtlClock& clock) const {
    std::string text;
    for (const auto& line : lines) {
        if (!line.ok) {
            const auto error = line.error.value_or(std::make_pair(std::string(), std::string()));
            text += CtlFormat::block(line.label + "  FAILED",
                                     {{"error", error.first}, {"message", error.second}});
            continue;
        }
        CtlFormat::Pairs pairs;
        std::string steps;
        for (const auto& step : line.steps) {
            steps += (steps.empty() ? "" : " > ") + step;
        }
        pairs.emplace_back("steps", steps.empty() ? "(none)" : steps);
        if (line.shadow) {
            const auto& shadow = *line.shadow;
            pairs.emplace_back("dry run", "nothing was started");
            pairs.emplace_back("would run",
                               shadow.argv0 + " (" + std::to_string(shadow.argc) + " argument(s) in all)");
            if (shadow.continuous) {
                pairs.emplace_back("schedule", "continuously (restarted when it exits)");
            } else if (shadow.manualOnly) {
                pairs.emplace_back("schedule", "only when started by hand");
            }
            for (const Date& fire : shadow.nextFires) {
                const auto seconds = static_cast<std::int64_t>(std::floor(fire.secondsSince1970()));
                pairs.emplace_back("next fire", CtlFormat::clockTime(seconds, clock) + "  (" +
                                                    CtlFormat::relative(seconds, clock) + ")");
            }
        }
        if (line.backup) {
            pairs.emplace_back("plist moved to", *line.backup);
        }
        if (line.sha256 && !line.sha256->empty()) {
            pairs.emplace_back("plist sha256", *line.sha256);
        }
        for (const auto& warning : line.warnings) {
            pairs.emplace_back("warning", warning);
        }
        text += CtlFormat::block(line.label + "  " + line.from + " -> " + line.to, pairs);
    }
    if (lines.empty()) {
        text = "nothing to roll back\n";
    }
    if (reload && *reload != CtlReloadOutcome::notContacted) {
        text += "  daemon  " + reloadSentence(*reload) + "\n";
    }
    return text;
}

std::string CtlRunner::reconcileText(bool dryRun, const std::vector<MigrationLine>& lines) {
    if (lines.empty()) {
        return "nothing to reconcile: every cutover or retired label is disabled in launchd\n";
    }
    std::string text;
    if (dryRun) {
        text += "dry run: nothing was changed; these " + std::to_string(lines.size()) +
                " label(s) would be disabled in launchd\n";
    }
    const std::string prefix = dryRun ? "would disable  " : "disabled  ";
    std::size_t failed = 0;
    for (const auto& line : lines) {
        text += "  " + (line.ok ? prefix : std::string("FAILED  ")) + line.label + "  (" + line.from + ")";
        if (line.note && !line.note->empty()) {
            text += "  " + *line.note;
        }
        text += "\n";
        if (line.error) {
            ++failed;
            text += "      " + line.error->first + ": " + line.error->second + "\n";
        } else if (!line.ok) {
            ++failed;
        }
    }
    if (!dryRun) {
        text += std::to_string(lines.size() - failed) + " of " + std::to_string(lines.size()) +
                " label(s) disabled";
        if (failed > 0) {
            text += ", " + std::to_string(failed) + " failed (run it again to retry)";
        }
        text += "\n";
    }
    return text;
}

// ---- health ----

std::vector<std::string> CtlRunner::migrationLedgerAlerts() const {
    const auto loaded = MigrationLedgerFile(supportDir).read();
    if (const std::string* corrupt = loaded.ifCorrupt()) {
        return {"the migration ledger cannot be read (" + *corrupt +
                "); whether migrated jobs are disabled in launchd was not checked"};
    }
    const MigrationLedger* ledger = loaded.ifOk();
    if (ledger == nullptr ||
        std::none_of(ledger->records.begin(), ledger->records.end(), [](const MigrationRecord& r) {
            return (r.state == OwnedLabelState::cutover || r.state == OwnedLabelState::retired) &&
                   r.label != Product::agentLabel;
        })) {
        return {};
    }
    const auto disabled = env.launchctl ? env.launchctl->disabledLabels() : std::nullopt;
    if (!disabled) {
        return {
            "could not read launchd's disabled list; whether migrated jobs are disabled in launchd was not "
            "checked"};
    }
    std::vector<std::string> labels;
    for (const auto& gap : Migration::nativeDisableGaps(*ledger, *disabled, Product::agentLabel)) {
        if (gap.overrideNotDisabled) {
            labels.push_back(gap.label);
        }
    }
    if (labels.empty()) {
        return {};
    }
    std::string named;
    for (std::size_t i = 0; i < labels.size() && i < 5; ++i) {
        named += (i == 0 ? "" : ", ") + labels[i];
    }
    if (labels.size() > 5) {
        named += " and " + std::to_string(labels.size() - 5) + " more";
    }
    return {
        std::to_string(labels.size()) +
        " migrated label(s) are not disabled in launchd (a plist written back would start a second copy): " +
        named + "; run 'migrate --reconcile-native'"};
}

}  // namespace marnow
