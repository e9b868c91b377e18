#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/supervisor/Supervisor.hpp"
#include "tests/core/supervisor/SupervisorTestSupport.hpp"

namespace marnow {
namespace {

using Level = SupervisorLogRecord::Level;
using Fields = std::map<std::string, std::string, std::less<>>;
using Effects = std::vector<SupervisorEffect>;
using P = SupervisorPhase;
using E = SupervisorEvent;
using Fx = SupervisorEffect;

const Date kNow(100000);
const ProcessStartTime kStart{500, 250};
constexpr std::int32_t kPid = 42;

SupervisorConfig config(KeepAlive keepAlive = KeepAlive::never(), std::int64_t throttle = 10,
                        std::int64_t exitTimeout = 20, bool launchOnlyOnce = false, bool abandon = false) {
    return SupervisorConfig(std::move(keepAlive), throttle, exitTimeout, launchOnlyOnce, abandon);
}

SupervisorState in(SupervisorPhase phase, const std::function<void(SupervisorState&)>& tweak = {}) {
    SupervisorState s(config());
    s.phase = phase;
    s.lastPid = 7;
    s.lastStart = kNow - 100;
    if (tweak)
        tweak(s);
    return s;
}

// One phase of each kind, as the ignore matrix walks them.
std::vector<SupervisorPhase> everyPhase() {
    return {P::queued(kNow - 10, false),
            P::starting(false),
            P::running(kPid, kStart),
            P::stopping(kPid, kStart, kNow + 5, false),
            P::backoff(kNow + 5),
            P::crashLoop(kNow + 5),
            P::idle()};
}

const SupervisorLogRecord& logOf(const SupervisorTransition& t) {
    const auto* log = t.effects.back().as<Fx::Log>();
    EXPECT_NE(log, nullptr) << "the last effect must be the log";
    static const SupervisorLogRecord none;
    return log != nullptr ? log->record : none;
}

Effects withoutLog(const SupervisorTransition& t) {
    Effects effects(t.effects.begin(), t.effects.end() - 1);
    for (const auto& e : effects)
        EXPECT_EQ(e.as<Fx::Log>(), nullptr) << "exactly one log effect";
    return effects;
}

// ---------------------------------------------------------------------------
// Every event in every phase where it does not apply: ignored at debug level,
// state unchanged, the message naming why.

TEST(SupervisorTransition, EventsThatDoNotFitThePhaseAreIgnoredWithTheirReason) {
    struct Row {
        SupervisorEvent event;
        std::map<std::string, std::string> messageByPhase;  // phase name -> message; missing = handled
    };
    const std::string noStart = "no start request pending";
    const std::string noSpawn = "no spawn pending";
    const std::string notStopping = "not stopping";
    const std::string notWaiting = "not waiting";
    const std::string adoption = "adoption only applies to an idle job at runner start";
    const std::string noPath = "path not in keepAlive.pathState";
    const std::string noJob = "job not in keepAlive.otherJobEnabled";
    const Row rows[] = {
        {E::startRequested(),
         {{"queued", "start already requested"},
          {"starting", "start already in progress"},
          {"running", "already running"},
          {"stopping", "stop in progress"},
          {"backoff", "start already pending"}}},
        {E::admitted(),
         {{"starting", noStart},
          {"running", noStart},
          {"stopping", noStart},
          {"backoff", noStart},
          {"crashLoop", noStart},
          {"idle", noStart}}},
        {E::deferred(),
         {{"starting", noStart},
          {"running", noStart},
          {"stopping", noStart},
          {"backoff", noStart},
          {"crashLoop", noStart},
          {"idle", noStart}}},
        {E::spawned(kPid, kStart),
         {{"queued", noSpawn},
          {"running", noSpawn},
          {"stopping", noSpawn},
          {"backoff", noSpawn},
          {"crashLoop", noSpawn},
          {"idle", noSpawn}}},
        {E::spawnFailed(2),
         {{"queued", noSpawn},
          {"running", noSpawn},
          {"stopping", noSpawn},
          {"backoff", noSpawn},
          {"crashLoop", noSpawn},
          {"idle", noSpawn}}},
        {E::startSkipped("gate"),
         {{"queued", noSpawn},
          {"running", noSpawn},
          {"stopping", noSpawn},
          {"backoff", noSpawn},
          {"crashLoop", noSpawn},
          {"idle", noSpawn}}},
        {E::exitedUnreaped(kPid + 1, ExitKind::status(0)),
         {{"queued", "no process"},
          {"running", "stale exit: pid 43 is not the current child 42"},
          {"stopping", "stale exit: pid 43 is not the current child 42"},
          {"backoff", "no process"},
          {"crashLoop", "no process"},
          {"idle", "no process"}}},
        {E::stopRequested(), {{"stopping", "stop in progress"}}},
        {E::exitTimeoutElapsed(),
         {{"queued", notStopping},
          {"starting", notStopping},
          {"running", notStopping},
          {"backoff", notStopping},
          {"crashLoop", notStopping},
          {"idle", notStopping}}},
        {E::throttleElapsed(),
         {{"queued", notWaiting},
          {"starting", notWaiting},
          {"running", notWaiting},
          {"stopping", notWaiting},
          {"idle", notWaiting}}},
        {E::pathStateChanged("/elsewhere", true),
         {{"queued", noPath},
          {"starting", noPath},
          {"running", noPath},
          {"stopping", noPath},
          {"backoff", noPath},
          {"crashLoop", noPath},
          {"idle", noPath}}},
        {E::otherJobEnabledChanged("com.example.other", true),
         {{"queued", noJob},
          {"starting", noJob},
          {"running", noJob},
          {"stopping", noJob},
          {"backoff", noJob},
          {"crashLoop", noJob},
          {"idle", noJob}}},
        {E::adopted(kPid, kStart, Date(900)),
         {{"queued", adoption},
          {"starting", adoption},
          {"running", adoption},
          {"stopping", adoption},
          {"backoff", adoption},
          {"crashLoop", adoption}}},
    };
    for (const auto& row : rows) {
        for (const auto& phase : everyPhase()) {
            const auto it = row.messageByPhase.find(std::string(phase.name()));
            if (it == row.messageByPhase.end())
                continue;
            SCOPED_TRACE(std::string(row.event.name()) + " in " + std::string(phase.name()));
            const SupervisorState before = in(phase);
            const auto t = Supervisor::transition(before, row.event, kNow);
            EXPECT_EQ(t.state, before);
            EXPECT_TRUE(withoutLog(t).empty());
            const auto& log = logOf(t);
            EXPECT_EQ(log.level, Level::debug);
            EXPECT_EQ(log.disposition, SupervisorDisposition::ignored);
            EXPECT_EQ(log.message, it->second);
            EXPECT_EQ(log.event, row.event.name());
            EXPECT_EQ(log.from, phase.name());
            EXPECT_EQ(log.to, phase.name());
            const bool overlap = row.event.as<E::StartRequested>() != nullptr;
            EXPECT_EQ(log.fields, (overlap ? Fields{{"skippedOverlap", "true"}} : Fields()));
            EXPECT_EQ(log.skippedOverlap(), overlap);
        }
    }
}

// ---------------------------------------------------------------------------
// Every row that acts, and the ignores that depend on more than the phase.

struct Row {
    std::string name;
    SupervisorState state;
    SupervisorEvent event;
    SupervisorPhase phase;
    Effects effects;
    Level level;
    SupervisorDisposition disposition;
    std::string message;
    Fields fields;
    std::function<void(const SupervisorState&)> check = {};
};

constexpr auto handled = SupervisorDisposition::handled;
constexpr auto ignored = SupervisorDisposition::ignored;

std::vector<Row> actingRows() {
    const KeepAlive always = KeepAlive::always();
    const KeepAlive pathCondition(KeepAliveMode::never, {{"/tmp/flag", true}}, {});
    std::vector<Row> rows;

    // startRequested
    rows.push_back({"start from idle without a previous start queues at once",
                    in(P::idle(),
                       [](auto& s) {
                           s.lastStart.reset();
                           s.held = true;
                           s.crashLoopLevel = 3;
                           s.shortLives = {kNow - 1};
                       }),
                    E::startRequested(),
                    P::queued(kNow, false),
                    {Fx::requestStart(StartReason::manual)},
                    Level::info,
                    handled,
                    "start requested",
                    {},
                    [](const auto& s) {
                        EXPECT_FALSE(s.held);
                        EXPECT_EQ(s.crashLoopLevel, 0);
                        EXPECT_TRUE(s.shortLives.empty());
                        EXPECT_FALSE(s.pendingReason);
                    }});
    rows.push_back({"start inside the throttle waits for the rest of it",
                    in(P::idle(), [](auto& s) { s.lastStart = kNow - 4; }),
                    E::startRequested(),
                    P::backoff(kNow + 6),
                    {Fx::scheduleTimer(SupervisorTimer::throttle, 6)},
                    Level::info,
                    handled,
                    "start requested; throttled",
                    {{"waitSeconds", "6.0"}},
                    [](const auto& s) { EXPECT_EQ(s.pendingReason, StartReason::manual); }});
    rows.push_back({"a throttle of 0 counts as one second",
                    in(P::idle(),
                       [](auto& s) {
                           s.config.throttleSeconds = 0;
                           s.lastStart = kNow - 0.5;
                       }),
                    E::startRequested(),
                    P::backoff(kNow + 0.5),
                    {Fx::scheduleTimer(SupervisorTimer::throttle, 0.5)},
                    Level::info,
                    handled,
                    "start requested; throttled",
                    {{"waitSeconds", "0.5"}}});
    rows.push_back({"launch-only-once job that ran ignores a start",
                    in(P::idle(),
                       [](auto& s) {
                           s.config.launchOnlyOnce = true;
                           s.hasRun = true;
                       }),
                    E::startRequested(),
                    P::idle(),
                    {},
                    Level::debug,
                    ignored,
                    "LaunchOnlyOnce: already ran",
                    {}});
    rows.push_back({"start during crash-loop backoff clears the crash loop",
                    in(P::crashLoop(kNow + 300),
                       [](auto& s) {
                           s.crashLoopLevel = 4;
                           s.shortLives = {kNow - 50};
                           s.held = true;
                           s.pendingReason = StartReason::keepAlive;
                       }),
                    E::startRequested(),
                    P::queued(kNow, false),
                    {Fx::requestStart(StartReason::manual)},
                    Level::info,
                    handled,
                    "start requested during crash-loop backoff",
                    {},
                    [](const auto& s) {
                        EXPECT_EQ(s.crashLoopLevel, 0);
                        EXPECT_TRUE(s.shortLives.empty());
                        EXPECT_FALSE(s.held);
                        EXPECT_FALSE(s.pendingReason);
                    }});
    rows.push_back({"start during crash-loop backoff of a launch-only-once job that ran",
                    in(P::crashLoop(kNow + 300),
                       [](auto& s) {
                           s.config.launchOnlyOnce = true;
                           s.hasRun = true;
                       }),
                    E::startRequested(),
                    P::crashLoop(kNow + 300),
                    {},
                    Level::debug,
                    ignored,
                    "LaunchOnlyOnce: already ran",
                    {}});

    // admitted, deferred
    rows.push_back({"admission starts the spawn",
                    in(P::queued(kNow - 2.5, true)),
                    E::admitted(),
                    P::starting(false),
                    {Fx::spawn()},
                    Level::info,
                    handled,
                    "admitted",
                    {{"queuedSeconds", "2.5"}},
                    [](const auto& s) { EXPECT_EQ(s.lastStart, kNow); }});
    rows.push_back({"first deferral is noted",
                    in(P::queued(kNow - 10, false)),
                    E::deferred(),
                    P::queued(kNow - 10, true),
                    {},
                    Level::info,
                    handled,
                    "governor deferred the start",
                    {}});
    rows.push_back({"second deferral is ignored",
                    in(P::queued(kNow - 10, true)),
                    E::deferred(),
                    P::queued(kNow - 10, true),
                    {},
                    Level::debug,
                    ignored,
                    "already deferred",
                    {}});

    // spawned
    rows.push_back({"spawn confirmed",
                    in(P::starting(false)),
                    E::spawned(kPid, kStart),
                    P::running(kPid, kStart),
                    {},
                    Level::info,
                    handled,
                    "running",
                    {{"pid", "42"}},
                    [](const auto& s) {
                        EXPECT_TRUE(s.hasRun);
                        EXPECT_EQ(s.lastPid, kPid);
                    }});
    rows.push_back(
        {"spawn confirmed with a stop pending begins the stop",
         in(P::starting(true)),
         E::spawned(kPid, kStart),
         P::stopping(kPid, kStart, kNow + 20, false),
         {Fx::signal(kPid, SupervisorSignal::term), Fx::scheduleTimer(SupervisorTimer::exitTimeout, 20)},
         Level::info,
         handled,
         "spawned with stop pending",
         {{"pid", "42"}},
         [](const auto& s) { EXPECT_TRUE(s.hasRun); }});

    // spawnFailed
    rows.push_back({"spawn failure with a stop pending",
                    in(P::starting(true)),
                    E::spawnFailed(2),
                    P::idle(),
                    {},
                    Level::error,
                    handled,
                    "spawn failed (errno 2) with stop pending",
                    {{"errno", "2"}}});
    rows.push_back({"spawn failure counts as exit 127",
                    in(P::starting(false), [](auto& s) { s.lastStart = kNow - 0.5; }),
                    E::spawnFailed(13),
                    P::idle(),
                    {},
                    Level::error,
                    handled,
                    "spawn failed (errno 13); not respawned",
                    {{"errno", "13"}, {"livedSeconds", "0.5"}}});
    rows.push_back({"spawn failure of a keep-alive job respawns after the throttle",
                    in(P::starting(false),
                       [&](auto& s) {
                           s.config.keepAlive = always;
                           s.lastStart = kNow;
                       }),
                    E::spawnFailed(2),
                    P::backoff(kNow + 10),
                    {Fx::scheduleTimer(SupervisorTimer::throttle, 10)},
                    Level::error,
                    handled,
                    "spawn failed (errno 2); keepAlive respawn; throttled",
                    {{"errno", "2"}, {"livedSeconds", "0.0"}, {"waitSeconds", "10.0"}},
                    [](const auto& s) { EXPECT_EQ(s.shortLives, std::vector<Date>{kNow}); }});

    // startSkipped
    rows.push_back({"skipped start of a keep-alive job asks again after the throttle",
                    in(P::starting(false), [&](auto& s) { s.config.keepAlive = always; }),
                    E::startSkipped("required path /x is missing"),
                    P::backoff(kNow + 10),
                    {Fx::scheduleTimer(SupervisorTimer::throttle, 10)},
                    Level::warning,
                    handled,
                    "start skipped (required path /x is missing); asking again after the throttle",
                    {{"skipReason", "required path /x is missing"}, {"waitSeconds", "10.0"}},
                    [](const auto& s) { EXPECT_EQ(s.pendingReason, StartReason::keepAlive); }});
    rows.push_back({"skipped start retried for a condition that holds",
                    in(P::starting(false),
                       [&](auto& s) {
                           s.config.keepAlive = pathCondition;
                           s.pathExists["/tmp/flag"] = true;
                       }),
                    E::startSkipped("quit"),
                    P::backoff(kNow + 10),
                    {Fx::scheduleTimer(SupervisorTimer::throttle, 10)},
                    Level::warning,
                    handled,
                    "start skipped (quit); asking again after the throttle",
                    {{"skipReason", "quit"}, {"waitSeconds", "10.0"}},
                    [](const auto& s) { EXPECT_EQ(s.pendingReason, StartReason::condition); }});
    rows.push_back({"skipped start without keep-alive",
                    in(P::starting(false)),
                    E::startSkipped("quit"),
                    P::idle(),
                    {},
                    Level::warning,
                    handled,
                    "start skipped (quit)",
                    {{"skipReason", "quit"}}});
    rows.push_back({"skipped start with a stop pending",
                    in(P::starting(true), [&](auto& s) { s.config.keepAlive = always; }),
                    E::startSkipped("quit"),
                    P::idle(),
                    {},
                    Level::warning,
                    handled,
                    "start skipped (quit)",
                    {{"skipReason", "quit"}}});
    rows.push_back({"skipped start of a held job",
                    in(P::starting(false),
                       [&](auto& s) {
                           s.config.keepAlive = always;
                           s.held = true;
                       }),
                    E::startSkipped("quit"),
                    P::idle(),
                    {},
                    Level::warning,
                    handled,
                    "start skipped (quit)",
                    {{"skipReason", "quit"}}});

    // exited
    rows.push_back({"clean exit of a plain job",
                    in(P::running(kPid, kStart)),
                    E::exitedUnreaped(kPid, ExitKind::status(0)),
                    P::idle(),
                    {Fx::signal(kPid, SupervisorSignal::kill)},
                    Level::info,
                    handled,
                    "exited; not respawned",
                    {{"exitKind", "status"}, {"exitPid", "42"}, {"livedSeconds", "100.0"}, {"status", "0"}}});
    rows.push_back(
        {"exit of an abandoned group sends no kill",
         in(P::running(kPid, kStart), [](auto& s) { s.config.abandonProcessGroup = true; }),
         E::exitedUnreaped(kPid, ExitKind::signal(SIGSEGV)),
         P::idle(),
         {},
         Level::info,
         handled,
         "exited; not respawned",
         {{"exitKind", "signal"}, {"exitPid", "42"}, {"livedSeconds", "100.0"}, {"signal", "11"}}});
    rows.push_back({"exit without status is a warning and kills nothing",
                    in(P::running(kPid, kStart)),
                    E::exitedUnreaped(kPid, ExitKind::unknown()),
                    P::idle(),
                    {},
                    Level::warning,
                    handled,
                    "exited; not respawned",
                    {{"exitKind", "unknown"}, {"exitPid", "42"}}});
    // A leader reaped before its end was seen (an adopted job's, whose
    // parent is another) leaves its group id free for any new process: no
    // group signal, in every phase an exit ends.
    rows.push_back({"exit of a leader reaped elsewhere sends no kill",
                    in(P::running(kPid, kStart)),
                    E::exited(kPid, ExitKind::status(0)),
                    P::idle(),
                    {},
                    Level::info,
                    handled,
                    "exited; not respawned",
                    {{"exitKind", "status"},
                     {"exitPid", "42"},
                     {"groupCleanUp", "skipped: the leader was reaped, so its group id may be another's"},
                     {"livedSeconds", "100.0"},
                     {"status", "0"}}});
    rows.push_back({"exit after a stop of a leader reaped elsewhere sends no kill",
                    in(P::stopping(kPid, kStart, kNow + 20, false)),
                    E::exited(kPid, ExitKind::signal(SIGTERM)),
                    P::idle(),
                    {},
                    Level::info,
                    handled,
                    "exited after stop",
                    {{"exitKind", "signal"},
                     {"exitPid", "42"},
                     {"groupCleanUp", "skipped: the leader was reaped, so its group id may be another's"},
                     {"signal", "15"}}});
    rows.push_back({"exit of a held keep-alive job",
                    in(P::running(kPid, kStart),
                       [&](auto& s) {
                           s.config.keepAlive = always;
                           s.held = true;
                       }),
                    E::exitedUnreaped(kPid, ExitKind::status(1)),
                    P::idle(),
                    {Fx::signal(kPid, SupervisorSignal::kill)},
                    Level::info,
                    handled,
                    "exited; not respawned",
                    {{"exitKind", "status"}, {"exitPid", "42"}, {"livedSeconds", "100.0"}, {"status", "1"}}});
    rows.push_back({"keep-alive respawn after a long run",
                    in(P::running(kPid, kStart),
                       [&](auto& s) {
                           s.config.keepAlive = always;
                           s.lastStart = kNow - 30;
                           s.crashLoopLevel = 2;
                       }),
                    E::exitedUnreaped(kPid, ExitKind::status(0)),
                    P::queued(kNow, false),
                    {Fx::signal(kPid, SupervisorSignal::kill), Fx::requestStart(StartReason::keepAlive)},
                    Level::info,
                    handled,
                    "exited; keepAlive respawn",
                    {{"exitKind", "status"}, {"exitPid", "42"}, {"livedSeconds", "30.0"}, {"status", "0"}},
                    [](const auto& s) { EXPECT_EQ(s.crashLoopLevel, 0); }});
    rows.push_back({"launch-only-once keep-alive job is not respawned",
                    in(P::running(kPid, kStart),
                       [&](auto& s) {
                           s.config.keepAlive = always;
                           s.config.launchOnlyOnce = true;
                           s.hasRun = true;
                       }),
                    E::exitedUnreaped(kPid, ExitKind::status(3)),
                    P::idle(),
                    {Fx::signal(kPid, SupervisorSignal::kill)},
                    Level::info,
                    handled,
                    "exited; LaunchOnlyOnce, not respawned",
                    {{"exitKind", "status"}, {"exitPid", "42"}, {"livedSeconds", "100.0"}, {"status", "3"}}});
    rows.push_back({"exit after stop never respawns and keeps the crash-loop memory",
                    in(P::stopping(kPid, kStart, kNow + 5, false),
                       [&](auto& s) {
                           s.config.keepAlive = always;
                           s.crashLoopLevel = 2;
                       }),
                    E::exitedUnreaped(kPid, ExitKind::signal(SIGTERM)),
                    P::idle(),
                    {Fx::signal(kPid, SupervisorSignal::kill)},
                    Level::info,
                    handled,
                    "exited after stop",
                    {{"exitKind", "signal"}, {"exitPid", "42"}, {"signal", "15"}},
                    [](const auto& s) { EXPECT_EQ(s.crashLoopLevel, 2); }});
    rows.push_back({"stale exit of the previous run while starting",
                    in(P::starting(false)),
                    E::exitedUnreaped(7, ExitKind::status(0)),
                    P::starting(false),
                    {},
                    Level::debug,
                    ignored,
                    "stale exit: pid 7 belongs to the previous run",
                    {}});
    rows.push_back({"exit while a stop is pending",
                    in(P::starting(true)),
                    E::exitedUnreaped(kPid, ExitKind::status(0)),
                    P::idle(),
                    {Fx::signal(kPid, SupervisorSignal::kill)},
                    Level::info,
                    handled,
                    "exited while stop pending",
                    {{"exitKind", "status"}, {"exitPid", "42"}, {"status", "0"}}});
    rows.push_back({"exit before the spawn was confirmed",
                    in(P::starting(false)),
                    E::exitedUnreaped(kPid, ExitKind::status(2)),
                    P::idle(),
                    {Fx::signal(kPid, SupervisorSignal::kill)},
                    Level::info,
                    handled,
                    "exited before spawn was confirmed; not respawned",
                    {{"exitKind", "status"}, {"exitPid", "42"}, {"livedSeconds", "100.0"}, {"status", "2"}}});

    // stopRequested
    rows.push_back({"stop withdraws a queued start",
                    in(P::queued(kNow - 1, false)),
                    E::stopRequested(),
                    P::idle(),
                    {Fx::cancelStartRequest()},
                    Level::info,
                    handled,
                    "queued start withdrawn",
                    {},
                    [](const auto& s) { EXPECT_TRUE(s.held); }});
    rows.push_back({"stop while starting waits for the spawn",
                    in(P::starting(false)),
                    E::stopRequested(),
                    P::starting(true),
                    {},
                    Level::info,
                    handled,
                    "stop pending until spawn completes",
                    {},
                    [](const auto& s) { EXPECT_TRUE(s.held); }});
    rows.push_back({"second stop while starting",
                    in(P::starting(true)),
                    E::stopRequested(),
                    P::starting(true),
                    {},
                    Level::debug,
                    ignored,
                    "stop already pending",
                    {}});
    rows.push_back(
        {"stop of a running job",
         in(P::running(kPid, kStart)),
         E::stopRequested(),
         P::stopping(kPid, kStart, kNow + 20, false),
         {Fx::signal(kPid, SupervisorSignal::term), Fx::scheduleTimer(SupervisorTimer::exitTimeout, 20)},
         Level::info,
         handled,
         "SIGTERM to process group",
         {{"pgid", "42"}},
         [](const auto& s) { EXPECT_TRUE(s.held); }});
    rows.push_back({"stop of a running job without exit time-out",
                    in(P::running(kPid, kStart), [](auto& s) { s.config.exitTimeoutSeconds = 0; }),
                    E::stopRequested(),
                    P::stopping(kPid, kStart, Supervisor::distantFuture, false),
                    {Fx::signal(kPid, SupervisorSignal::term)},
                    Level::info,
                    handled,
                    "SIGTERM to process group",
                    {{"exitTimeout", "infinite"}, {"pgid", "42"}}});
    for (const auto& waiting : {P::backoff(kNow + 5), P::crashLoop(kNow + 5)}) {
        rows.push_back({std::string("stop cancels a pending start in ") + std::string(waiting.name()),
                        in(waiting, [](auto& s) { s.pendingReason = StartReason::keepAlive; }),
                        E::stopRequested(),
                        P::idle(),
                        {},
                        Level::info,
                        handled,
                        "pending start cancelled",
                        {},
                        [](const auto& s) {
                            EXPECT_TRUE(s.held);
                            EXPECT_FALSE(s.pendingReason);
                        }});
    }
    rows.push_back({"stop of an idle job holds it",
                    in(P::idle()),
                    E::stopRequested(),
                    P::idle(),
                    {},
                    Level::info,
                    handled,
                    "held; keepAlive will not start the job",
                    {},
                    [](const auto& s) { EXPECT_TRUE(s.held); }});
    rows.push_back({"stop of a held idle job",
                    in(P::idle(), [](auto& s) { s.held = true; }),
                    E::stopRequested(),
                    P::idle(),
                    {},
                    Level::debug,
                    ignored,
                    "already stopped",
                    {}});

    // exitTimeoutElapsed
    rows.push_back({"exit time-out after SIGKILL",
                    in(P::stopping(kPid, kStart, kNow - 1, true)),
                    E::exitTimeoutElapsed(),
                    P::stopping(kPid, kStart, kNow - 1, true),
                    {},
                    Level::debug,
                    ignored,
                    "already killed",
                    {}});
    rows.push_back({"exit time-out with no deadline",
                    in(P::stopping(kPid, kStart, Supervisor::distantFuture, false)),
                    E::exitTimeoutElapsed(),
                    P::stopping(kPid, kStart, Supervisor::distantFuture, false),
                    {},
                    Level::debug,
                    ignored,
                    "ExitTimeOut 0: no automatic SIGKILL",
                    {}});
    rows.push_back({"early exit time-out re-arms",
                    in(P::stopping(kPid, kStart, kNow + 5, false)),
                    E::exitTimeoutElapsed(),
                    P::stopping(kPid, kStart, kNow + 5, false),
                    {Fx::scheduleTimer(SupervisorTimer::exitTimeout, 5)},
                    Level::debug,
                    handled,
                    "early ExitTimeOut timer; re-armed",
                    {}});
    rows.push_back({"exit time-out at the deadline kills the group",
                    in(P::stopping(kPid, kStart, kNow, false)),
                    E::exitTimeoutElapsed(),
                    P::stopping(kPid, kStart, kNow, true),
                    {Fx::signal(kPid, SupervisorSignal::kill)},
                    Level::warning,
                    handled,
                    "ExitTimeOut elapsed; SIGKILL to process group",
                    {{"pgid", "42"}}});

    // throttleElapsed
    for (const auto& early : {P::backoff(kNow + 5), P::crashLoop(kNow + 5)}) {
        rows.push_back({std::string("early throttle timer in ") + std::string(early.name()),
                        in(early),
                        E::throttleElapsed(),
                        early,
                        {Fx::scheduleTimer(SupervisorTimer::throttle, 5)},
                        Level::debug,
                        handled,
                        "early throttle timer; re-armed",
                        {}});
    }
    rows.push_back({"throttle elapsed queues with the pending reason",
                    in(P::backoff(kNow), [](auto& s) { s.pendingReason = StartReason::manual; }),
                    E::throttleElapsed(),
                    P::queued(kNow, false),
                    {Fx::requestStart(StartReason::manual)},
                    Level::info,
                    handled,
                    "throttle elapsed",
                    {},
                    [](const auto& s) { EXPECT_FALSE(s.pendingReason); }});
    rows.push_back({"crash-loop wait over without a pending reason asks as keep-alive",
                    in(P::crashLoop(kNow - 1), [](auto& s) { s.crashLoopLevel = 3; }),
                    E::throttleElapsed(),
                    P::queued(kNow, false),
                    {Fx::requestStart(StartReason::keepAlive)},
                    Level::info,
                    handled,
                    "throttle elapsed",
                    {},
                    [](const auto& s) { EXPECT_EQ(s.crashLoopLevel, 3); }});

    // condition inputs
    rows.push_back({"a path condition coming true starts an idle job",
                    in(P::idle(), [&](auto& s) { s.config.keepAlive = pathCondition; }),
                    E::pathStateChanged("/tmp/flag", true),
                    P::queued(kNow, false),
                    {Fx::requestStart(StartReason::condition)},
                    Level::info,
                    handled,
                    "keepAlive condition now satisfied",
                    {},
                    [](const auto& s) { EXPECT_EQ(s.pathExists.at("/tmp/flag"), true); }});
    rows.push_back({"a path condition coming true inside the throttle",
                    in(P::idle(),
                       [&](auto& s) {
                           s.config.keepAlive = pathCondition;
                           s.lastStart = kNow - 1;
                       }),
                    E::pathStateChanged("/tmp/flag", true),
                    P::backoff(kNow + 9),
                    {Fx::scheduleTimer(SupervisorTimer::throttle, 9)},
                    Level::info,
                    handled,
                    "keepAlive condition now satisfied; throttled",
                    {{"waitSeconds", "9.0"}}});
    rows.push_back({"a condition input while running is only recorded",
                    in(P::running(kPid, kStart), [&](auto& s) { s.config.keepAlive = pathCondition; }),
                    E::pathStateChanged("/tmp/flag", true),
                    P::running(kPid, kStart),
                    {},
                    Level::info,
                    handled,
                    "condition input recorded",
                    {},
                    [](const auto& s) { EXPECT_EQ(s.pathExists.at("/tmp/flag"), true); }});
    rows.push_back({"an unchanged condition input",
                    in(P::idle(),
                       [&](auto& s) {
                           s.config.keepAlive = pathCondition;
                           s.pathExists["/tmp/flag"] = false;
                       }),
                    E::pathStateChanged("/tmp/flag", false),
                    P::idle(),
                    {},
                    Level::debug,
                    ignored,
                    "condition input unchanged",
                    {}});
    rows.push_back(
        {"a condition that already held does not start again",
         in(P::idle(),
            [&](auto& s) {
                s.config.keepAlive = KeepAlive(KeepAliveMode::never, {{"/a", true}, {"/tmp/flag", true}}, {});
                s.pathExists["/a"] = true;
            }),
         E::pathStateChanged("/tmp/flag", true),
         P::idle(),
         {},
         Level::info,
         handled,
         "condition input recorded",
         {}});
    rows.push_back(
        {"another job's state coming true does not start a held job",
         in(P::idle(),
            [](auto& s) {
                s.config.keepAlive = KeepAlive(KeepAliveMode::never, {}, {{"com.example.b", true}});
                s.held = true;
            }),
         E::otherJobEnabledChanged("com.example.b", true),
         P::idle(),
         {},
         Level::info,
         handled,
         "condition input recorded",
         {},
         [](const auto& s) { EXPECT_EQ(s.otherEnabled.at("com.example.b"), true); }});
    rows.push_back(
        {"another job's state coming true starts an idle job",
         in(P::idle(),
            [](auto& s) {
                s.config.keepAlive = KeepAlive(KeepAliveMode::never, {}, {{"com.example.b", false}});
            }),
         E::otherJobEnabledChanged("com.example.b", false),
         P::queued(kNow, false),
         {Fx::requestStart(StartReason::condition)},
         Level::info,
         handled,
         "keepAlive condition now satisfied",
         {}});
    rows.push_back({"a condition start declined by launch-only-once is only recorded",
                    in(P::idle(),
                       [&](auto& s) {
                           s.config.keepAlive = pathCondition;
                           s.config.launchOnlyOnce = true;
                           s.hasRun = true;
                       }),
                    E::pathStateChanged("/tmp/flag", true),
                    P::idle(),
                    {},
                    Level::info,
                    handled,
                    "condition input recorded",
                    {},
                    [](const auto& s) { EXPECT_EQ(s.pathExists.at("/tmp/flag"), true); }});

    // adopted
    rows.push_back({"adoption of a surviving child",
                    in(P::idle()),
                    E::adopted(kPid, kStart, Date(99000.5)),
                    P::running(kPid, kStart),
                    {},
                    Level::info,
                    handled,
                    "adopted running child",
                    {{"pid", "42"}},
                    [](const auto& s) {
                        EXPECT_TRUE(s.hasRun);
                        EXPECT_EQ(s.lastPid, kPid);
                        EXPECT_EQ(s.lastStart, Date(99000.5));
                    }});
    return rows;
}

TEST(SupervisorTransition, EveryActingRowGivesItsPhaseEffectsAndRecord) {
    for (const auto& row : actingRows()) {
        SCOPED_TRACE(row.name);
        const auto t = Supervisor::transition(row.state, row.event, kNow);
        EXPECT_EQ(t.state.phase, row.phase);
        EXPECT_EQ(withoutLog(t), row.effects);
        const auto& log = logOf(t);
        EXPECT_EQ(log.level, row.level);
        EXPECT_EQ(log.disposition, row.disposition);
        EXPECT_EQ(log.message, row.message);
        EXPECT_EQ(log.fields, row.fields);
        EXPECT_EQ(log.event, row.event.name());
        EXPECT_EQ(log.from, row.state.phase.name());
        EXPECT_EQ(log.to, row.phase.name());
        if (row.disposition == ignored) {
            EXPECT_EQ(t.state, row.state);
        }
        EXPECT_EQ(t.state.config, row.state.config);
        if (row.check) {
            row.check(t.state);
        }
    }
}

// ---------------------------------------------------------------------------
// Respawn decisions by keep-alive mode and exit kind. The crashed mode names
// its signals: on Linux SIGBUS is 7 and SIGSYS 31, while 10 and 12 are
// SIGUSR1 and SIGUSR2, which are no crash.

TEST(SupervisorTransition, ExitRespawnsByKeepAliveModeAndKind) {
    const ExitKind kinds[] = {ExitKind::status(0),       ExitKind::status(1),      ExitKind::signal(SIGTERM),
                              ExitKind::signal(SIGKILL), ExitKind::signal(SIGILL), ExitKind::signal(SIGTRAP),
                              ExitKind::signal(SIGABRT), ExitKind::signal(SIGFPE), ExitKind::signal(SIGBUS),
                              ExitKind::signal(SIGSEGV), ExitKind::signal(SIGSYS), ExitKind::signal(SIGUSR1),
                              ExitKind::signal(SIGUSR2), ExitKind::unknown()};
    //                    st0 st1 TERM KILL ILL TRAP ABRT FPE BUS SEGV SYS USR1 USR2 unknown
    const std::map<KeepAliveMode, std::vector<int>> expected = {
        {KeepAliveMode::never, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {KeepAliveMode::always, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
        {KeepAliveMode::onFailure, {0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
        {KeepAliveMode::crashedOrFailed, {0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
        {KeepAliveMode::crashed, {0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 0, 0, 1}},
    };
    for (const auto& [mode, respawns] : expected) {
        for (std::size_t i = 0; i < std::size(kinds); ++i) {
            SupervisorState s(config(KeepAlive(mode, {}, {})));
            s.phase = P::running(kPid, kStart);
            s.lastStart = kNow - 60;
            const auto t = Supervisor::transition(s, E::exitedUnreaped(kPid, kinds[i]), kNow);
            SCOPED_TRACE(std::string(rawValue(mode)) + " " + std::string(kinds[i].name()) + " " +
                         std::to_string(kinds[i].value()));
            EXPECT_EQ(t.state.phase.is<P::Queued>(), respawns[i] == 1);
            EXPECT_EQ(logOf(t).message, respawns[i] ? "exited; keepAlive respawn" : "exited; not respawned");
        }
    }
}

TEST(SupervisorTransition, AnUnknownExitFailsButNeverCountsAsShort) {
    SupervisorState s(config(KeepAlive(KeepAliveMode::onFailure, {}, {})));
    s.phase = P::running(kPid, kStart);
    s.lastStart = kNow - 1;
    s.shortLives = {kNow - 5, kNow - 4, kNow - 3, kNow - 2, kNow - 1.5, kNow - 1.2, kNow - 1.1};
    const auto t = Supervisor::transition(s, E::exitedUnreaped(kPid, ExitKind::unknown()), kNow);
    EXPECT_EQ(t.state.shortLives.size(), 7u);
    EXPECT_EQ(t.state.crashLoopLevel, 0);
    EXPECT_TRUE(t.state.phase.is<P::Backoff>());
    EXPECT_EQ(logOf(t).fields.count("livedSeconds"), 0u);
}

// ---------------------------------------------------------------------------
// The crash loop, driven through whole runs as the daemon would.

struct Driver {
    SupervisorState state;
    Date now;
    std::int32_t nextPid = 100;

    SupervisorTransition step(const SupervisorEvent& e) {
        auto t = Supervisor::transition(state, e, now);
        state = t.state;
        return t;
    }
    // From queued: admit, spawn, and let the child exit after `lives` seconds.
    SupervisorTransition runOnce(double lives, ExitKind kind) {
        EXPECT_TRUE(state.phase.is<P::Queued>()) << state.phase.name();
        step(E::admitted());
        const std::int32_t pid = nextPid++;
        step(E::spawned(pid, ProcessStartTime{pid, 0}));
        now = now + lives;
        return step(E::exitedUnreaped(pid, kind));
    }
    // Fire the throttle timer at the moment it was armed for.
    void waitOut() {
        const Date until = state.phase.is<P::Backoff>() ? state.phase.as<P::Backoff>()->until
                                                        : state.phase.as<P::CrashLoop>()->until;
        now = until;
        step(E::throttleElapsed());
    }
};

TEST(SupervisorTransition, EightShortFailuresOpenTheCrashLoop) {
    Driver d{SupervisorState(config(KeepAlive(KeepAliveMode::onFailure, {}, {}))), kNow};
    d.step(E::startRequested());
    for (int run = 1; run <= 7; ++run) {
        SCOPED_TRACE(run);
        const auto t = d.runOnce(5, ExitKind::status(1));
        ASSERT_TRUE(d.state.phase.is<P::Backoff>());
        EXPECT_EQ(logOf(t).message, "exited; keepAlive respawn; throttled");
        EXPECT_EQ(logOf(t).fields.at("waitSeconds"), "5.0");
        EXPECT_EQ(d.state.shortLives.size(), static_cast<std::size_t>(run));
        EXPECT_EQ(d.state.crashLoopLevel, 0);
        d.waitOut();
    }
    auto t = d.runOnce(5, ExitKind::status(1));
    EXPECT_EQ(d.state.phase, P::crashLoop(d.now + 20));
    EXPECT_EQ(d.state.crashLoopLevel, 1);
    EXPECT_EQ(d.state.pendingReason, StartReason::keepAlive);
    EXPECT_EQ(withoutLog(t), (Effects{Fx::signal(100 + 7, SupervisorSignal::kill),
                                      Fx::scheduleTimer(SupervisorTimer::throttle, 20)}));
    const auto& log = logOf(t);
    EXPECT_EQ(log.level, Level::warning);
    EXPECT_EQ(log.message, "exited; crash loop, backing off");
    EXPECT_EQ(log.fields, (Fields{{"backoffSeconds", "20.0"},
                                  {"crashLoopLevel", "1"},
                                  {"exitKind", "status"},
                                  {"exitPid", "107"},
                                  {"livedSeconds", "5.0"},
                                  {"status", "1"}}));
    // The timer brings the start back with its reason; the next short failure
    // goes to level 2 at once.
    d.waitOut();
    EXPECT_EQ(d.state.phase, P::queued(d.now, false));
    t = d.runOnce(5, ExitKind::status(1));
    EXPECT_EQ(d.state.crashLoopLevel, 2);
    EXPECT_EQ(logOf(t).fields.at("backoffSeconds"), "40.0");
    // An owner's start during the backoff clears the crash loop.
    d.step(E::startRequested());
    EXPECT_EQ(d.state.crashLoopLevel, 0);
    EXPECT_TRUE(d.state.shortLives.empty());
}

TEST(SupervisorTransition, ConditionRespawnUsesItsOwnReasonAndNeverCrashLoops) {
    Driver d{SupervisorState(config(KeepAlive(KeepAliveMode::never, {{"/tmp/flag", true}}, {})),
                             {{"/tmp/flag", true}}),
             kNow};
    d.step(E::startRequested());
    for (int run = 1; run <= 12; ++run) {
        SCOPED_TRACE(run);
        const auto t = d.runOnce(1, ExitKind::status(1));
        ASSERT_TRUE(d.state.phase.is<P::Backoff>());
        EXPECT_EQ(logOf(t).message, "exited; keepAlive respawn; throttled");
        EXPECT_EQ(d.state.pendingReason, StartReason::condition);
        d.now = d.state.phase.as<P::Backoff>()->until;
        EXPECT_EQ(withoutLog(d.step(E::throttleElapsed())),
                  Effects{Fx::requestStart(StartReason::condition)});
    }
    EXPECT_EQ(d.state.crashLoopLevel, 0);
    EXPECT_TRUE(d.state.shortLives.empty());
}

TEST(SupervisorTransition, OnceInCrashLoopEveryShortFailureRaisesTheLevelWhateverTheListLength) {
    Driver d{SupervisorState(config(KeepAlive(KeepAliveMode::onFailure, {}, {}))), kNow};
    d.step(E::startRequested());
    for (int run = 1; run <= 7; ++run) {
        d.runOnce(5, ExitKind::status(1));
        d.waitOut();
    }
    const double expected[] = {20, 40, 80, 160, 320, 640, 900, 900};
    for (std::size_t level = 1; level <= std::size(expected); ++level) {
        SCOPED_TRACE(level);
        d.runOnce(5, ExitKind::status(1));
        EXPECT_EQ(d.state.crashLoopLevel, static_cast<std::int64_t>(level));
        EXPECT_EQ(d.state.phase, P::crashLoop(d.now + expected[level - 1]));
        // The window forgets old failures; the level still rises.
        d.waitOut();
    }
    EXPECT_LT(d.state.shortLives.size(), 8u);

    // A run that lives at least the throttle clears the memory before the
    // respawn decision, so its failure is respawned at once.
    const auto t = d.runOnce(10, ExitKind::status(1));
    EXPECT_EQ(d.state.crashLoopLevel, 0);
    EXPECT_TRUE(d.state.shortLives.empty());
    EXPECT_EQ(d.state.phase, P::queued(d.now, false));
    EXPECT_EQ(logOf(t).message, "exited; keepAlive respawn");
}

TEST(SupervisorTransition, ShortFailuresOlderThanTheWindowAreForgotten) {
    SupervisorState s(config(KeepAlive(KeepAliveMode::onFailure, {}, {})));
    s.phase = P::running(kPid, kStart);
    s.lastStart = kNow - 2;
    // Seven earlier failures, two of them just outside the 600-second window.
    s.shortLives = {kNow - 700, kNow - 600.5, kNow - 600, kNow - 300, kNow - 200, kNow - 100, kNow - 50};
    auto t = Supervisor::transition(s, E::exitedUnreaped(kPid, ExitKind::status(1)), kNow);
    EXPECT_TRUE(t.state.phase.is<P::Backoff>());
    EXPECT_EQ(t.state.shortLives,
              (std::vector<Date>{kNow - 600, kNow - 300, kNow - 200, kNow - 100, kNow - 50, kNow}));

    s.shortLives = {kNow - 600, kNow - 500, kNow - 400, kNow - 300, kNow - 200, kNow - 100, kNow - 50};
    t = Supervisor::transition(s, E::exitedUnreaped(kPid, ExitKind::status(1)), kNow);
    EXPECT_EQ(t.state.phase, P::crashLoop(kNow + 20));
}

TEST(SupervisorTransition, StopWithAnExitTimeoutRearmsEarlyKillsOnceAndIgnoresTheRest) {
    Driver d{SupervisorState(config()), kNow};
    d.state.phase = P::running(kPid, kStart);
    d.step(E::stopRequested());
    EXPECT_EQ(d.state.phase, P::stopping(kPid, kStart, kNow + 20, false));
    d.now = kNow + 15;
    auto t = d.step(E::exitTimeoutElapsed());
    EXPECT_EQ(withoutLog(t), Effects{Fx::scheduleTimer(SupervisorTimer::exitTimeout, 5)});
    d.now = kNow + 20;
    t = d.step(E::exitTimeoutElapsed());
    EXPECT_EQ(withoutLog(t), Effects{Fx::signal(kPid, SupervisorSignal::kill)});
    t = d.step(E::exitTimeoutElapsed());
    EXPECT_EQ(logOf(t).message, "already killed");
    t = d.step(E::exitedUnreaped(kPid, ExitKind::signal(SIGKILL)));
    EXPECT_EQ(d.state.phase, P::idle());
    EXPECT_TRUE(d.state.held);
    // A held job is not started by keep-alive, but a start request clears the hold.
    d.now = d.now + 100;
    t = d.step(E::startRequested());
    EXPECT_EQ(d.state.phase, P::queued(d.now, false));
    EXPECT_FALSE(d.state.held);
}

}  // namespace
// Loading a job starts it when it asks for that or a keep-alive mode keeps
// it running; conditions alone start it only once one of them is seen to
// hold.
TEST(Supervisor, StartsAtLoadForAtStartAndKeepAliveModesNotForConditionsAlone) {
    const auto triggers = [](bool atStart, KeepAliveMode mode, bool pathCondition, bool jobCondition) {
        Triggers t;
        t.atStart = atStart;
        t.keepAlive.mode = mode;
        if (pathCondition) {
            t.keepAlive.pathState["/tmp/flag"] = true;
        }
        if (jobCondition) {
            t.keepAlive.otherJobEnabled["com.example.other"] = true;
        }
        return t;
    };
    EXPECT_FALSE(Supervisor::startsAtLoad(triggers(false, KeepAliveMode::never, false, false)));
    EXPECT_FALSE(Supervisor::startsAtLoad(triggers(false, KeepAliveMode::never, true, false)));
    EXPECT_FALSE(Supervisor::startsAtLoad(triggers(false, KeepAliveMode::never, false, true)));
    EXPECT_TRUE(Supervisor::startsAtLoad(triggers(true, KeepAliveMode::never, true, false)));
    for (const KeepAliveMode mode : {KeepAliveMode::always, KeepAliveMode::onFailure,
                                     KeepAliveMode::crashedOrFailed, KeepAliveMode::crashed}) {
        EXPECT_TRUE(Supervisor::startsAtLoad(triggers(false, mode, true, false)));
    }
}

}  // namespace marnow
