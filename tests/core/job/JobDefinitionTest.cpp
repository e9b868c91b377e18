// The job model's values: construction, equality, same(), and the derived
// keep-alive and run-at-load properties.
#include <gtest/gtest.h>

#include "core/job/JobDefinition.hpp"

namespace marnow {
namespace {

JobDefinition job(Triggers triggers = Triggers()) {
    return JobDefinition("com.example.job", {"/bin/true"}, false, "", std::nullopt, JobEnvironment(),
                         std::nullopt, std::nullopt, std::move(triggers), Limits(), Policy(), std::nullopt);
}

TEST(JobDefinition, ConstructorSetsTheSchemaAndKeepsTheRecordsExtras) {
    Triggers triggers;
    triggers.extras["future"] = 1;
    const JobDefinition j = job(triggers);
    EXPECT_EQ(j.schemaVersion, CoreInfo::jobSchemaVersion);
    EXPECT_TRUE(j.extras.empty());
    EXPECT_EQ(j.triggers.extras.at("future"), JSONValue(1));
}

TEST(JobDefinition, SameIgnoresOnlyTheEnabledSwitch) {
    const JobDefinition base = job();
    JobDefinition enabled = base;
    enabled.enabled = true;
    EXPECT_NE(base, enabled);
    EXPECT_TRUE(base.same(enabled));
    EXPECT_TRUE(enabled.same(base));

    // A difference in an unknown member, however deep, counts.
    JobDefinition deep = base;
    deep.triggers.keepAlive.extras["x"] = JSONValue::object({{"y", JSONValue::array({1})}});
    JobDefinition deeper = deep;
    deeper.triggers.keepAlive.extras["x"].asObject()["y"].asArray()[0] = 1.0;
    EXPECT_NE(deep, deeper);
    EXPECT_FALSE(deep.same(deeper));
    EXPECT_FALSE(base.same(deep));

    JobDefinition keychain = base;
    keychain.env.values["V"] = EnvValue::keychain("v");
    JobDefinition literal = base;
    literal.env.values["V"] = EnvValue::literal("v");
    EXPECT_FALSE(keychain.same(literal));
}

TEST(JobDefinition, KeepAliveActivityAndRunAtLoad) {
    struct Case {
        KeepAlive keepAlive;
        bool atStart;
        bool active;
        bool conditions;
    };
    const Case cases[] = {
        {KeepAlive::never(), false, false, false},
        {KeepAlive::never(), true, false, false},
        {KeepAlive::always(), false, true, false},
        {KeepAlive(KeepAliveMode::crashed, {}, {}), false, true, false},
        {KeepAlive(KeepAliveMode::never, {{"/tmp/flag", true}}, {}), false, true, true},
        {KeepAlive(KeepAliveMode::never, {}, {{"other", false}}), false, true, true},
    };
    for (const Case& c : cases) {
        const Triggers t(c.atStart, std::nullopt, {}, c.keepAlive, {}, false);
        EXPECT_EQ(c.keepAlive.isActive(), c.active);
        // Conditions alone make the rule active but start nothing at load.
        EXPECT_EQ(c.keepAlive.impliesRunAtLoad(), c.active && !c.conditions);
        EXPECT_EQ(c.keepAlive.hasConditions(), c.conditions);
        EXPECT_EQ(t.runsAtLoad(), c.atStart || (c.active && !c.conditions));
    }
}

TEST(JobDefinition, RawValuesMatchExactly) {
    EXPECT_EQ(fromRawValue<KeepAliveMode>("crashedOrFailed"), KeepAliveMode::crashedOrFailed);
    EXPECT_EQ(rawValue(KeepAliveMode::onFailure), "onFailure");
    EXPECT_FALSE(fromRawValue<KeepAliveMode>("Always"));
    EXPECT_FALSE(fromRawValue<KeepAliveMode>("always "));
    EXPECT_EQ(fromRawValue<QoS>("adaptive"), QoS::adaptive);
    EXPECT_FALSE(fromRawValue<QoS>("Standard"));
    EXPECT_EQ(fromRawValue<CatchUp>("coalesce"), CatchUp::coalesce);
    EXPECT_EQ(fromRawValue<RunAs>("root"), RunAs::root);
    EXPECT_FALSE(fromRawValue<RunAs>("ROOT"));
    EXPECT_TRUE(Policy::isKnownSessionType("LoginWindow"));
    EXPECT_FALSE(Policy::isKnownSessionType("loginwindow"));
}

}  // namespace
}  // namespace marnow
