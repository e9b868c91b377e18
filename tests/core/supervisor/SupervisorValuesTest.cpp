/*
 * Checks the supervisor's small value types in isolation, using made-up process numbers and dates.
 * It starts with the arithmetic of waiting between starts, then follows a job's rules into a
 * SupervisorConfig and from there into a fresh SupervisorState. The remaining tests pin the names
 * and text values of phases, events, signals and log records letter by letter. The tests share no
 * state, so their order does not matter.
 */
#include <gtest/gtest.h>

#include "core/job/JobDefinition.hpp"
#include "core/supervisor/Supervisor.hpp"

namespace marnow {
namespace {

// The wait is the throttle times 2 to the power of the level, capped at 900. Level 6 with throttle
// 10 gives 10 * 64 = 640; level 7 would give 1280 and becomes 900. Level 0 and negative levels
// give the plain throttle.
TEST(SupervisorValues, CrashLoopBackoffDoublesFromTheThrottleUpToTheCap) {
    struct Case {
        std::int64_t level;
        double throttle;
        double expected;
    };
    // Large levels must reach the cap without wrapping on the way: 2 to the 40th does not fit in
    // 32 bits, yet {40, 1} expects 900. The smallest int64 guards against negating or shifting by
    // a negative level.
    const Case cases[] = {
        {0, 5, 5},
        {-3, 5, 5},
        {1, 10, 20},
        {2, 10, 40},
        {6, 10, 640},
        {7, 10, 900},
        {40, 1, 900},
        {30, 1, 900},
        {9, 1, 512},
        {1, 0.5, 1},
        {std::numeric_limits<std::int64_t>::min(), 7, 7},
    };
    for (const auto& c : cases) {
        // Exact comparison works because doubling a double changes only its exponent, so nothing
        // is rounded.
        EXPECT_EQ(Supervisor::crashLoopBackoff(c.level, c.throttle), c.expected)
            << c.level << " " << c.throttle;
    }
}

TEST(SupervisorValues, EffectiveThrottleIsAtLeastOneSecond) {
    // Only the first pair names its type; the list's element type is deduced from it, so it has to
    // stay spelled out.
    for (auto [seconds, expected] :
         {std::pair<std::int64_t, double>{-5, 1.0}, {0, 1.0}, {1, 1.0}, {10, 10.0}}) {
        SupervisorConfig config(KeepAlive::never(), seconds, 20, false, false);
        EXPECT_EQ(config.effectiveThrottle(), expected) << seconds;
    }
}

TEST(SupervisorValues, ConfigFromAJobCopiesExactlyTheFiveRules) {
    JobDefinition job("com.example.a", {"/bin/true"}, true, "", std::nullopt, {}, std::nullopt, std::nullopt,
                      {}, {}, {}, std::nullopt);
    job.triggers.keepAlive = KeepAlive(KeepAliveMode::onFailure, {{"/tmp/x", true}}, {});
    job.limits.throttleSeconds = 3;
    // Zero must arrive as zero and not be replaced by a default.
    job.limits.exitTimeoutSeconds = 0;
    job.policy.launchOnlyOnce = true;
    job.policy.abandonProcessGroup = true;
    const SupervisorConfig config(job);
    // Compares against a config built by hand in the order keep-alive, throttle, exit timeout,
    // launch only once, abandon process group.
    EXPECT_EQ(config, SupervisorConfig(job.triggers.keepAlive, 3, 0, true, true));

    // The maps are taken over as given: the entry for /tmp/x must exist with the value false,
    // since at() throws on a missing key.
    const SupervisorState state(config, {{"/tmp/x", false}}, {{"b", true}});
    EXPECT_EQ(state.phase, SupervisorPhase::idle());
    EXPECT_FALSE(state.held);
    EXPECT_FALSE(state.hasRun);
    EXPECT_EQ(state.crashLoopLevel, 0);
    EXPECT_FALSE(state.lastStart.has_value());
    EXPECT_EQ(state.pathExists.at("/tmp/x"), false);
    EXPECT_EQ(state.otherEnabled.at("b"), true);
}

TEST(SupervisorValues, NamesAreTheCaseNames) {
    const ProcessStartTime t{5, 6};
    // The payloads are arbitrary, because a name depends on the case alone.
    const std::pair<SupervisorPhase, std::string_view> phases[] = {
        {SupervisorPhase::queued(Date(1), false), "queued"},
        {SupervisorPhase::starting(true), "starting"},
        {SupervisorPhase::running(4, t), "running"},
        {SupervisorPhase::stopping(4, t, Date(9), false), "stopping"},
        {SupervisorPhase::backoff(Date(2)), "backoff"},
        {SupervisorPhase::crashLoop(Date(2)), "crashLoop"},
        {SupervisorPhase::idle(), "idle"},
    };
    for (const auto& [phase, name] : phases)
        EXPECT_EQ(phase.name(), name);

    const std::pair<SupervisorEvent, std::string_view> events[] = {
        {SupervisorEvent::spawned(1, t), "spawned"},
        {SupervisorEvent::spawnFailed(2), "spawnFailed"},
        {SupervisorEvent::startSkipped("x"), "startSkipped"},
        {SupervisorEvent::exited(1, ExitKind::unknown()), "exited"},
        {SupervisorEvent::pathStateChanged("/p", true), "pathStateChanged"},
        {SupervisorEvent::otherJobEnabledChanged("b", true), "otherJobEnabledChanged"},
        {SupervisorEvent::adopted(1, t, Date(3)), "adopted"},
        {SupervisorEvent::startRequested(), "startRequested"},
        {SupervisorEvent::admitted(), "admitted"},
        {SupervisorEvent::deferred(), "deferred"},
        {SupervisorEvent::stopRequested(), "stopRequested"},
        {SupervisorEvent::exitTimeoutElapsed(), "exitTimeoutElapsed"},
        {SupervisorEvent::throttleElapsed(), "throttleElapsed"},
    };
    for (const auto& [event, name] : events)
        EXPECT_EQ(event.name(), name);

    // These are the POSIX numbers of SIGTERM and SIGKILL.
    EXPECT_EQ(number(SupervisorSignal::term), 15);
    EXPECT_EQ(number(SupervisorSignal::kill), 9);
    EXPECT_EQ(ExitKind::signal(11).name(), "signal");
    // Both carry the number 1, so equality has to look at the kind as well.
    EXPECT_NE(ExitKind::status(1), ExitKind::signal(1));
}

TEST(SupervisorValues, TextValuesRoundTripAndRefuseOtherSpellings) {
    for (auto r : {StartReason::manual, StartReason::keepAlive, StartReason::condition}) {
        // A round trip still passes if both directions change together, which is why a literal
        // spelling is checked further down.
        EXPECT_EQ(fromRawValue<StartReason>(rawValue(r)), r);
    }
    for (auto d : {SupervisorDisposition::handled, SupervisorDisposition::ignored}) {
        EXPECT_EQ(fromRawValue<SupervisorDisposition>(rawValue(d)), d);
    }
    using L = SupervisorLogRecord::Level;
    for (auto l : {L::debug, L::info, L::warning, L::error}) {
        EXPECT_EQ(fromRawValue<SupervisorLogRecord::Level>(rawValue(l)), l);
    }
    EXPECT_EQ(rawValue(StartReason::keepAlive), "keepAlive");
    // Matching is case-sensitive, and unknown text gives nullopt instead of a fallback case.
    EXPECT_EQ(fromRawValue<StartReason>("KeepAlive"), std::nullopt);
    EXPECT_EQ(fromRawValue<SupervisorDisposition>("Handled"), std::nullopt);
    EXPECT_EQ(fromRawValue<SupervisorLogRecord::Level>("warn"), std::nullopt);
}

TEST(SupervisorValues, SkippedOverlapNeedsExactlyTrue) {
    SupervisorLogRecord record;
    // A record without the field counts as not skipped.
    EXPECT_FALSE(record.skippedOverlap());
    for (const char* value : {"True", "1", "yes", ""}) {
        record.fields["skippedOverlap"] = value;
        EXPECT_FALSE(record.skippedOverlap()) << value;
    }
    record.fields["skippedOverlap"] = "true";
    EXPECT_TRUE(record.skippedOverlap());
    EXPECT_EQ(SupervisorLogRecord::skippedOverlapKey, "skippedOverlap");
}

}  // namespace
}  // namespace marnow
