#include <gtest/gtest.h>

#include <map>

#include "core/state/Adoption.hpp"

namespace marnow {
namespace {

// A process table that answers from a map and counts the questions.
class TableOf final : public ProcessTable {
  public:
    explicit TableOf(std::map<std::int32_t, ProcessStartTime> live) : live_(std::move(live)) {}
    std::optional<ProcessStartTime> startTime(std::int32_t pid) const override {
        ++asked;
        auto it = live_.find(pid);
        return it == live_.end() ? std::nullopt : std::optional(it->second);
    }
    mutable int asked = 0;

  private:
    std::map<std::int32_t, ProcessStartTime> live_;
};

const Date kNow(1700000000);
const std::string kBoot = "BOOT-NOW";
const ProcessStartTime kStart{8123, 456789};

JobRuntimeState saved(std::string label, std::string boot, std::optional<std::int32_t> pid,
                      std::optional<ProcessStartTime> start, std::string phase = "running") {
    JobRuntimeState s(std::move(label), std::move(phase), pid, start, true, std::move(boot),
                      RecordedExit(ExitKind::status(0), Date(5)), Date(1700000100), true, true,
                      Date(1690000000), 2);
    return s;
}

TEST(Adoption, NoStatesGiveNoOutcomes) {
    TableOf table({});
    EXPECT_TRUE(adopt({}, table, kBoot, kNow, 0).empty());
}

TEST(Adoption, ClassifiesEachSavedRunAndRewritesItsState) {
    TableOf table(
        {{100, kStart}, {200, ProcessStartTime{kStart.seconds, kStart.microseconds + 1}}, {400, kStart}});
    const std::vector<JobRuntimeState> states = {
        saved("e.other-boot", "BOOT-OLD", 400, kStart),
        saved("a.adopted", kBoot, 100, kStart, "stopping"),
        saved("d.no-child", kBoot, std::nullopt, std::nullopt, "idle"),
        saved("b.orphan", kBoot, 200, kStart),
        saved("c.gone", kBoot, 300, kStart),
        saved("f.old-no-child", "BOOT-OLD", std::nullopt, std::nullopt, "idle"),
        saved("g.start-without-pid", kBoot, std::nullopt, kStart, "idle"),
    };
    const double offset = 1'690'000'000.0;
    const auto outcomes = adopt(states, table, kBoot, kNow, offset);
    ASSERT_EQ(outcomes.size(), states.size());
    std::vector<std::string> labels;
    for (const auto& o : outcomes)
        labels.push_back(o.label());
    EXPECT_EQ(labels, (std::vector<std::string>{"a.adopted", "b.orphan", "c.gone", "d.no-child",
                                                "e.other-boot", "f.old-no-child", "g.start-without-pid"}));
    // Only the three same-boot states with a process were looked up.
    EXPECT_EQ(table.asked, 3);
    const RecordedExit unknownNow = RecordedExit::unknown(kNow);

    // A live, unchanged process: adopted, running whatever the saved phase.
    const auto* adopted = outcomes[0].as<AdoptedChild>();
    ASSERT_NE(adopted, nullptr);
    EXPECT_EQ(adopted->pid, 100);
    EXPECT_EQ(adopted->processStartTime, kStart);
    EXPECT_DOUBLE_EQ(adopted->startTime.secondsSince1970(), offset + 8123.456789);
    JobRuntimeState expected = states[1];
    expected.phase = "running";
    EXPECT_EQ(adopted->state, expected);

    // Same seconds, other microseconds: another process has the pid.
    const auto* orphan = outcomes[1].as<OrphanedChild>();
    ASSERT_NE(orphan, nullptr);
    EXPECT_EQ(orphan->recordedPid, 200);
    EXPECT_EQ(orphan->recordedStart, kStart);
    EXPECT_EQ(orphan->foundStart, (ProcessStartTime{kStart.seconds, kStart.microseconds + 1}));
    expected = states[3];
    expected.pid.reset();
    expected.pidStartTime.reset();
    expected.phase = "idle";
    expected.lastExit = unknownNow;
    EXPECT_EQ(orphan->state, expected);

    // No process with the pid: gone, not running; hasRun and stoppedByOwner stay.
    const auto* gone = outcomes[2].as<GoneChild>();
    ASSERT_NE(gone, nullptr);
    EXPECT_EQ(gone->reason, GoneChild::Reason::notRunning);
    expected = states[4];
    expected.pid.reset();
    expected.pidStartTime.reset();
    expected.phase = "idle";
    expected.lastExit = unknownNow;
    EXPECT_EQ(gone->state, expected);
    EXPECT_TRUE(gone->state.hasRun);
    EXPECT_EQ(gone->state.stoppedByOwner, true);

    // Nothing recorded: gone, noChild, the state as saved.
    EXPECT_EQ(outcomes[3], AdoptionOutcome(GoneChild{"d.no-child", GoneChild::Reason::noChild, states[2]}));

    // Another boot with a process: never looked up, even though pid 400 lives now.
    const auto* rebooted = outcomes[4].as<GoneChild>();
    ASSERT_NE(rebooted, nullptr);
    EXPECT_EQ(rebooted->reason, GoneChild::Reason::bootChanged);
    expected = states[0].forBoot(kBoot);
    expected.lastExit = unknownNow;
    EXPECT_EQ(rebooted->state, expected);
    EXPECT_FALSE(rebooted->state.hasRun);
    EXPECT_FALSE(rebooted->state.stoppedByOwner);

    // Another boot without a process: noChild, reset for the new boot, lastExit kept.
    const auto* oldIdle = outcomes[5].as<GoneChild>();
    ASSERT_NE(oldIdle, nullptr);
    EXPECT_EQ(oldIdle->reason, GoneChild::Reason::noChild);
    EXPECT_EQ(oldIdle->state, states[5].forBoot(kBoot));
    EXPECT_EQ(oldIdle->state.lastExit, states[5].lastExit);

    // A start time without a pid is no child.
    EXPECT_EQ(outcomes[6].as<GoneChild>()->reason, GoneChild::Reason::noChild);
}

TEST(Adoption, GoneReasonTexts) {
    using R = GoneChild::Reason;
    for (R r : {R::noChild, R::notRunning, R::bootChanged})
        EXPECT_EQ(fromRawValue<GoneChild::Reason>(rawValue(r)), r);
    EXPECT_EQ(rawValue(R::bootChanged), "bootChanged");
    EXPECT_EQ(fromRawValue<GoneChild::Reason>("gone"), std::nullopt);
}

}  // namespace
}  // namespace marnow
