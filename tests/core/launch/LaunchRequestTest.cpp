/*
 * Checks what is prepared before a job is started: the argument list handed to the shim, the
 * environment the job gets, the texts of launch errors and the first observations about keep-alive
 * conditions. Tests of the arguments start from one valid request and change single fields, so a
 * refusal can be traced to the changed field. The environment tests go in layers, from the
 * baseline taken from the runner's own environment to the effective one with the job's values and
 * the resolved secrets on top.
 */
#include "core/launch/LaunchRequest.hpp"

#include <gtest/gtest.h>

#include "core/launch/InitialObservations.hpp"
#include "core/launch/StateLabel.hpp"

namespace marnow {
namespace {

using Args = std::vector<std::string>;

// Returns a fresh, valid request on each call, so changes made by one case do not reach the next.
LaunchRequest request() {
    LaunchRequest r;
    r.label = "com.example.job";
    r.argv = {"/usr/bin/env", "-i"};
    r.stdoutPath = "/logs/out.log";
    r.stderrPath = "/logs/out.log";
    r.knobs = ExecKnobs{QoSClass::utility, -3, IOPolicy::throttle};
    r.stateRoot = "/support";
    return r;
}

// Only the environment varies; the other arguments are minimal values that make a job.
JobDefinition jobWithEnvironment(std::map<std::string, EnvValue, std::less<>> values) {
    return JobDefinition("com.example.job", {"/bin/true"}, true, "", std::nullopt,
                         JobEnvironment(std::move(values)), std::nullopt, std::nullopt, Triggers{}, Limits{},
                         Policy{}, std::nullopt);
}

TEST(LaunchRequestShimArguments, CarryEveryKnobAndTheWorkingDirectoryOnlyWhenGiven) {
    LaunchRequest r = request();
    // The sidecar path is derived: "/support", then "/state/spawn/", then the label and ".json".
    // The knobs become numbers, utility 17 and throttle 3. What follows "--" belongs to the
    // program, so its "-i" is not read as a shim option.
    EXPECT_EQ(r.shimArguments(),
              (Args{"--label", "com.example.job", "--sidecar", "/support/state/spawn/com.example.job.json",
                    "--nice", "-3", "--iopol", "3", "--qos", "17", "--", "/usr/bin/env", "-i"}));
    // The folder name has a space and still stays one argument, as no shell splits the list. Zero
    // values are written out too: "--nice 0" and "--iopol 0" appear instead of being left off.
    r.workingDirectory = "/work dir";
    r.knobs = ExecKnobs{QoSClass::userInitiated, 0, IOPolicy::standard};
    EXPECT_EQ(r.shimArguments(),
              (Args{"--label", "com.example.job", "--sidecar", "/support/state/spawn/com.example.job.json",
                    "--nice", "0", "--iopol", "0", "--qos", "25", "--cwd", "/work dir", "--", "/usr/bin/env",
                    "-i"}));
}

TEST(LaunchRequestShimArguments, RefuseWhatTheShimWouldRefuse) {
    struct Case {
        const char* what;
        std::function<void(LaunchRequest&)> change;
        std::string text;
    };
    // The expected texts are the shim's own usage messages, raised here as LaunchError before
    // anything is started. The state root has no option of its own, so a relative one shows up as
    // a bad --sidecar path.
    const Case cases[] = {
        {"relative program", [](LaunchRequest& r) { r.argv = {"env"}; },
         "usage: program must be an absolute path"},
        {"no program", [](LaunchRequest& r) { r.argv.clear(); }, "usage: missing program after --"},
        {"nice out of range", [](LaunchRequest& r) { r.knobs.nice = 40; }, "usage: --nice must be -20...20"},
        {"relative folder", [](LaunchRequest& r) { r.workingDirectory = "w"; },
         "usage: --cwd must be an absolute path"},
        {"relative state root", [](LaunchRequest& r) { r.stateRoot = "support"; },
         "usage: --sidecar must be an absolute path"},
    };
    for (const auto& c : cases) {
        LaunchRequest r = request();
        c.change(r);
        try {
            (void)r.shimArguments();
            // Reached only when the call did not throw, which would otherwise pass unnoticed.
            ADD_FAILURE() << c.what;
        } catch (const LaunchError& error) {
            EXPECT_EQ(error.kind(), LaunchError::Kind::invalidRequest) << c.what;
            EXPECT_EQ(error.text(), c.text) << c.what;
        }
    }
    LaunchRequest bad = request();
    // A bad label raises its own error type, not LaunchError. The label becomes part of the
    // sidecar path, where "../" would lead out of the spawn folder.
    bad.label = "../escape";
    EXPECT_THROW((void)bad.shimArguments(), InvalidLabelError);
}

TEST(LaunchRequestEnvironment, LayersBaselineLiteralsAndSecretsThenCompletesPath) {
    // Holds what must not reach a job: SECRET_TOKEN and LANG are missing from the baseline below,
    // and so is LOGNAME, which is empty here. PATH is not set, as the baseline brings a fixed one.
    const Environment runner{{"HOME", "/home/u"},   {"USER", "u"},         {"LOGNAME", ""},
                             {"SHELL", "/bin/zsh"}, {"SECRET_TOKEN", "x"}, {"LANG", "C"}};
    EXPECT_EQ(LaunchRequest::baselineEnvironment(runner, false),
              (Environment{{"HOME", "/home/u"},
                           {"PATH", "/usr/bin:/bin:/usr/sbin:/sbin"},
                           {"SHELL", "/bin/zsh"},
                           {"USER", "u"}}));
    // The flag puts "/usr/local/bin" in front. The user's ".local/bin" needs a HOME to be built
    // from, so it is missing for the empty runner and comes last in the next check.
    EXPECT_EQ(LaunchRequest::baselineEnvironment({}, true).at("PATH"),
              "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin");
    EXPECT_EQ(LaunchRequest::baselineEnvironment(runner, true).at("PATH"),
              "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin:/home/u/.local/bin");

    // Each value tests one rule of precedence. HOME replaces the runner's value, API_KEY is both a
    // literal and a resolved secret, where the secret wins, and PATH replaces the baseline and
    // then gets "/usr/sbin:/sbin" appended.
    const JobDefinition job = jobWithEnvironment({{"PATH", EnvValue::literal("/opt/tool/bin")},
                                                  {"API_KEY", EnvValue::literal("plain")},
                                                  {"DB_PASSWORD", EnvValue::keychain("db")},
                                                  {"HOME", EnvValue::literal("/srv/job")}});
    const Environment effective = LaunchRequest::effectiveEnvironment(
        runner, job, {{"API_KEY", "from-keychain"}, {"DB_PASSWORD", "pw"}}, false);
    EXPECT_EQ(effective, (Environment{{"API_KEY", "from-keychain"},
                                      {"DB_PASSWORD", "pw"},
                                      {"HOME", "/srv/job"},
                                      {"PATH", "/opt/tool/bin:/usr/sbin:/sbin"},
                                      {"SHELL", "/bin/zsh"},
                                      {"USER", "u"}}));
    // An unresolved reference is skipped, not passed on as its account name.
    const Environment unresolved = LaunchRequest::effectiveEnvironment({}, job, {}, false);
    EXPECT_EQ(unresolved.count("DB_PASSWORD"), 0u);
}

TEST(LaunchError, DescribesEachCaseWithItsValues) {
    EXPECT_STREQ(LaunchError::invalidRequest("usage: x").what(), "invalidRequest(\"usage: x\")");
    EXPECT_STREQ(LaunchError::spawnFailed(13, "log /x refused: y").what(),
                 "spawnFailed(errno: 13, detail: \"log /x refused: y\")");
    EXPECT_STREQ(LaunchError::invalidProcessGroup(1).what(), "invalidProcessGroup(1)");
    EXPECT_STREQ(LaunchError::signalFailed(1).what(), "signalFailed(errno: 1)");
    // The mode is octal: 0775 includes the group write bit 020, which fits the reason
    // "group-writable".
    const UnsafePermission unsafe{"/opt/run", 0775, 501, "group-writable", false};
    const LaunchError refused = LaunchError::unsafePermissions(unsafe);
    EXPECT_EQ(refused.permission(), unsafe);
    // The expected text is put together from message(), so the wording of that message is not
    // fixed here.
    EXPECT_EQ(std::string(refused.what()), "unsafePermissions(\"" + unsafe.message() + "\")");
}

TEST(InitialObservations, ReportCurrentFactsInKeyOrderPathsFirst) {
    // Keys are given in reverse order to show the sorting. Each flag is the opposite of what the
    // two callbacks report, so the expected values can only come from the callbacks: "/a" is
    // configured false and reported true.
    const KeepAlive keepAlive(KeepAliveMode::never, {{"/b", true}, {"/a", false}},
                              {{"x", true}, {"w", false}});
    const auto events = InitialObservations::events(
        keepAlive, [](const std::string& path) { return path == "/a"; },
        [](const std::string& label) { return label == "w"; });
    using K = ConditionObservation::Kind;
    EXPECT_EQ(events, (std::vector<ConditionObservation>{
                          {K::pathState, "/a", true},
                          {K::pathState, "/b", false},
                          {K::otherJobEnabled, "w", true},
                          {K::otherJobEnabled, "x", false},
                      }));
}

}  // namespace
}  // namespace marnow
