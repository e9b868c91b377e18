#include <gtest/gtest.h>

#include "MarnowPlatform/daemon/Daemon.hpp"

namespace marnow {
namespace {

JobDefinition job(const std::string& members) {
    return JobDefinition::decode(R"({"label":"com.t.e","argv":["/bin/true"])" + members + "}");
}

TEST(DaemonEntryTest, NewEntryIsHeldUnlessAnEnabledUserJobOutsideLaunchd) {
    struct Case {
        std::string members;
        bool held;
    };
    for (const auto& c : {Case{R"(,"enabled":true)", false}, Case{R"(,"enabled":false)", true},
                          Case{R"(,"enabled":true,"policy":{"keepNative":"stays with launchd"})", true},
                          Case{R"(,"enabled":true,"policy":{"runAs":"root"})", true}}) {
        const JobEntry entry(job(c.members), std::nullopt);
        EXPECT_EQ(entry.sup.held, c.held) << c.members;
        EXPECT_EQ(entry.trigger, RunTrigger::manual);
        EXPECT_TRUE(entry.sup.phase.is<SupervisorPhase::Idle>());
    }
}

TEST(DaemonEntryTest, MigrationSnapshotAnswersFromItsStatesElseImported) {
    const MigrationSnapshot snapshot{{{"com.a", OwnedLabelState::cutover}}};
    EXPECT_EQ(snapshot.stateOf("com.a"), OwnedLabelState::cutover);
    EXPECT_EQ(snapshot.stateOf("com.b"), OwnedLabelState::imported);
}

}  // namespace
}  // namespace marnow
