// SystemLaunchctl against the launchctl stand-in of tools/: its exact
// argument lists (from the stand-in's call log), its failure messages and
// its readers' unknown answers.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <sstream>

#include "MarnowPlatform/launchd/LaunchctlControl.hpp"
#include "tests/support/TestSupport.hpp"

namespace marnow {
namespace {

using Labels = std::set<std::string>;

const std::string kStandIn = MARNOW_BINARY_DIR "/tools/launchctl-standin/launchctl";

// A clock that moves one second on every reading: no run waits out a real
// time-out.
BoundedRunClock jumpingClock() {
    auto now = std::make_shared<std::atomic<std::int64_t>>(0);
    return [now] { return std::chrono::nanoseconds(now->fetch_add(1'000'000'000)); };
}

// A clock that never moves: a run that finishes is never cut short, however
// long a loaded machine takes to start and answer it.
BoundedRunClock standingClock() {
    return [] { return std::chrono::nanoseconds{0}; };
}

// A clock that stands still until the stand-in has logged one more call than
// `calls` holds now (it logs before it answers or hangs), then moves an hour
// on every reading: the run times out only once the stand-in is known to have
// been reached, and it does even when the call was logged before the run
// read its start time.
BoundedRunClock jumpingOnceCalled(const std::string& calls) {
    const auto logged = [calls] {
        struct stat info {};
        return ::stat(calls.c_str(), &info) == 0 ? info.st_size : off_t{0};
    };
    auto hours = std::make_shared<std::atomic<std::int64_t>>(0);
    return [logged, before = logged(), hours] {
        if (logged() <= before) {
            return std::chrono::nanoseconds{0};
        }
        return std::chrono::nanoseconds{std::chrono::hours{hours->fetch_add(1) + 1}};
    };
}

std::string thrown(const std::function<void()>& body) {
    try {
        body();
    } catch (const MigrationAdapterError& e) {
        return e.message();
    }
    return "(nothing thrown)";
}

class SystemLaunchctlTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(::access(kStandIn.c_str(), X_OK), 0) << kStandIn;
        state_ = dir_.file("state.json");
        ::setenv("MARNOW_LAUNCHCTL_STANDIN_STATE", state_.c_str(), 1);
    }
    void TearDown() override { ::unsetenv("MARNOW_LAUNCHCTL_STANDIN_STATE"); }

    void writeState(const std::string& json) { std::ofstream(state_) << json; }
    std::string calls() const { return test::readFile(state_ + ".calls"); }

    test::TempDir dir_{"marnow-system-launchctl"};
    std::string state_;
    const std::uint32_t uid_ = static_cast<std::uint32_t>(::getuid());
};

TEST_F(SystemLaunchctlTest, ArgumentListsAndChanges) {
    writeState("{}");
    // Another user's domain: the stand-in refuses it, and the argument list
    // is still exactly the two arguments.
    SystemLaunchctl other(501, kStandIn, 20);
    const std::string refused = thrown([&] { other.disable("com.example.job"); });
    EXPECT_EQ(refused.rfind("launchctl disable exited 113: Bad request.", 0), 0u) << refused;
    const std::string plist = dir_.file("Library/LaunchAgents/com.example.job.plist");
    (void)thrown([&] { other.bootstrap(plist); });
    EXPECT_EQ(calls(),
              "{\"argv\":[\"disable\",\"gui/501/com.example.job\"]}\n"
              "{\"argv\":[\"bootstrap\",\"gui/501\",\"" +
                  plist + "\"]}\n");

    // The caller's own domain: each change reaches the stand-in's state.
    const std::string mine = dir_.file("com.owner.job.plist");
    test::writeFile(mine,
                    "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>Label</key>"
                    "<string>com.owner.job</string></dict></plist>");
    SystemLaunchctl launchctl(uid_, kStandIn, 20);
    EXPECT_EQ(launchctl.loadedLabels(), Labels{});
    EXPECT_EQ(launchctl.disabledLabels(), Labels{});
    launchctl.bootstrap(mine);
    EXPECT_EQ(launchctl.loadedLabels(), Labels{"com.owner.job"});
    launchctl.bootout("com.owner.job");
    EXPECT_EQ(launchctl.loadedLabels(), Labels{});
    launchctl.disable("com.owner.job");
    EXPECT_EQ(launchctl.disabledLabels(), Labels{"com.owner.job"});
    EXPECT_EQ(thrown([&] { launchctl.bootstrap(mine); }),
              "launchctl bootstrap exited 5: Bootstrap failed: 5: Input/output error");
    launchctl.enable("com.owner.job");
    EXPECT_EQ(launchctl.disabledLabels(), Labels{});
    EXPECT_EQ(thrown([&] { launchctl.bootout("com.owner.job"); }),
              "launchctl bootout exited 3: Boot-out failed: 3: No such process");
    const std::string uid = std::to_string(uid_);
    EXPECT_NE(calls().find("{\"argv\":[\"bootout\",\"gui/" + uid +
                           "/com.owner.job\"]}\n"
                           "{\"argv\":[\"list\"]}\n"
                           "{\"argv\":[\"disable\",\"gui/" +
                           uid + "/com.owner.job\"]}\n{\"argv\":[\"print-disabled\",\"gui/" + uid + "\"]}\n"),
              std::string::npos)
        << calls();
}

TEST_F(SystemLaunchctlTest, FailureMessages) {
    SystemLaunchctl launchctl(uid_, kStandIn, 20);
    // No standard error: no colon.
    writeState(R"({"faults": {"exit": {"enable": {"status": 3}}}})");
    EXPECT_EQ(thrown([&] { launchctl.enable("com.a"); }), "launchctl enable exited 3");
    writeState(R"({"faults": {"exit": {"enable": {"status": 3, "stderr": " \n\t "}}}})");
    EXPECT_EQ(thrown([&] { launchctl.enable("com.a"); }), "launchctl enable exited 3");

    // Only the first 400 bytes, cut inside a two-byte character, then
    // trimmed.
    std::string text = "  \\n\\t";  // JSON escapes: a line feed and a tab
    text += std::string(395, 'x');  // 399 bytes, then the first byte of the character
    text += "\xC3\xA9 and more after the cut";
    writeState(R"({"faults": {"exit": {"disable": {"status": 7, "stderr": ")" + text + R"("}}}})");
    EXPECT_EQ(thrown([&] { launchctl.disable("com.a"); }),
              "launchctl disable exited 7: " + std::string(395, 'x') + "\xEF\xBF\xBD");

    // A time-out is reported in whole seconds.
    writeState(R"({"faults": {"hang": ["bootout"]}})");
    SystemLaunchctl slow(uid_, kStandIn, 20.7, jumpingClock());
    EXPECT_EQ(thrown([&] { slow.bootout("com.a"); }), "launchctl bootout did not finish within 20 s");
    int status = 0;
    EXPECT_LT(::waitpid(-1, &status, WNOHANG), 0) << "a launchctl child was left";

    // A program that cannot be started.
    const std::string missing = dir_.file("no-such-launchctl");
    SystemLaunchctl absent(uid_, missing, 20);
    const std::string cannot = thrown([&] { absent.disable("com.a"); });
    EXPECT_EQ(cannot.rfind("cannot start " + missing + ": ", 0), 0u) << cannot;
    EXPECT_GT(cannot.size(), ("cannot start " + missing + ": ").size());
    EXPECT_EQ(absent.loadedLabels(), std::nullopt);
    EXPECT_EQ(absent.disabledLabels(), std::nullopt);
}

TEST_F(SystemLaunchctlTest, ReadersAnswerNothingWhenTheStateIsUnknown) {
    SystemLaunchctl launchctl(uid_, kStandIn, 20, standingClock());
    // print-disabled without its block: unknown, not empty.
    writeState(
        R"({"faults": {"exit": {"print-disabled": {"status": 0, "stdout": "login item associations = {\n}\n"}}}})");
    EXPECT_EQ(launchctl.disabledLabels(), std::nullopt);
    writeState(R"({"faults": {"exit": {"print-disabled": {"status": 1}, "list": {"status": 1}}}})");
    EXPECT_EQ(launchctl.disabledLabels(), std::nullopt);
    EXPECT_EQ(launchctl.loadedLabels(), std::nullopt);
    writeState(R"({"faults": {"listNoHeader": true}, "loaded": {"com.a": {}}})");
    EXPECT_EQ(launchctl.loadedLabels(), std::nullopt);
    // A reader that hangs: the run times out once the stand-in has it.
    writeState(R"({"faults": {"hang": ["list", "print-disabled"]}})");
    EXPECT_EQ(SystemLaunchctl(uid_, kStandIn, 20, jumpingOnceCalled(state_ + ".calls")).loadedLabels(),
              std::nullopt);
    EXPECT_EQ(SystemLaunchctl(uid_, kStandIn, 20, jumpingOnceCalled(state_ + ".calls")).disabledLabels(),
              std::nullopt);
    const std::string hung =
        "{\"argv\":[\"list\"]}\n{\"argv\":[\"print-disabled\",\"gui/" + std::to_string(uid_) + "\"]}\n";
    ASSERT_GE(calls().size(), hung.size());
    EXPECT_EQ(calls().substr(calls().size() - hung.size()), hung);
    int status = 0;
    EXPECT_LT(::waitpid(-1, &status, WNOHANG), 0) << "a launchctl child was left";
    writeState(R"({"loaded": {"com.a": {"pid": 4}}, "disabled": {"com.b": true, "com.c": false}})");
    EXPECT_EQ(launchctl.loadedLabels(), Labels{"com.a"});
    EXPECT_EQ(launchctl.disabledLabels(), Labels{"com.b"});
}

}  // namespace
}  // namespace marnow
