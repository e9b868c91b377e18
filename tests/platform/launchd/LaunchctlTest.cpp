// The launchctl readers against their text tables and, run for real, against
// the launchctl stand-in of tools/ with its faults.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "MarnowPlatform/launchd/LaunchctlLoadedLabels.hpp"
#include "MarnowPlatform/launchd/LaunchctlRun.hpp"
#include "tests/support/TestSupport.hpp"

namespace marnow {
namespace {

using Labels = std::set<std::string>;

TEST(LaunchctlLoadedLabels, ListTable) {
    const struct {
        std::string text;
        std::optional<Labels> labels;
    } cases[] = {
        {"PID\tStatus\tLabel\n", Labels{}},
        {"", std::nullopt},
        {"\n\n", std::nullopt},
        {"-\t0\tcom.a\n", std::nullopt},  // no header
        {"PID\tStatus\tLabel\n-\t0\tcom.a\n123\t-15\tcom.b c\n", Labels{"com.a", "com.b c"}},
        {"-\t0\tcom.a\nPID\tStatus\tLabel\n", Labels{"com.a"}},  // the header may come later
        {"PID\tStatus\tLabel\n-\t0\tcom.a\textra\n-\tcom.b\n-\t0\t\n", Labels{}},
        {"PID Status Label\n-\t0\tcom.a\n", std::nullopt},  // columns are tabs only
    };
    for (const auto& c : cases) {
        EXPECT_EQ(LaunchctlLoadedLabels::parse(c.text), c.labels) << c.text;
    }
}

TEST(LaunchctlDisabledLabels, PrintDisabledTable) {
    const struct {
        std::string text;
        std::optional<Labels> labels;
    } cases[] = {
        {"disabled services = {\n\t\"a\" => disabled\n\t\"b\" => enabled\n\t\"c\" => true\n\t\"d\" => "
         "false\n}\n",
         Labels{"a", "c"}},
        {"disabled services = {\n", std::nullopt},
        {"disabled services = {\n\t\"a\" => disabled\n", std::nullopt},
        {"disabled services = {\n}\n", Labels{}},
        {"", std::nullopt},
        {"\"x\" => disabled\n}\n  disabled services = {\t\n\t\"a\" => disabled\n}\n\"y\" => disabled\n",
         Labels{"a"}},
        {"disabled services = {\n\t\"\" => disabled\n\t\"a\" disabled\n\t\"b => disabled\n\tc => disabled\n"
         "\t\"d\"=>true\n}",
         Labels{"d"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(LaunchctlDisabledLabels::parse(c.text), c.labels) << c.text;
    }
}

// ---- Against the stand-in ----

const std::string kStandIn = MARNOW_BINARY_DIR "/tools/launchctl-standin/launchctl";

// A clock that moves one second on every reading: no run waits out a real
// time-out.
BoundedRunClock jumpingClock() {
    auto now = std::make_shared<std::atomic<std::int64_t>>(0);
    return [now] { return std::chrono::nanoseconds(now->fetch_add(1'000'000'000)); };
}

class LaunchctlStandIn : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(::access(kStandIn.c_str(), X_OK), 0) << kStandIn;
        state_ = dir_.file("state.json");
        ::setenv("MARNOW_LAUNCHCTL_STANDIN_STATE", state_.c_str(), 1);
    }
    void TearDown() override { ::unsetenv("MARNOW_LAUNCHCTL_STANDIN_STATE"); }

    void writeState(const std::string& json) { std::ofstream(state_) << json; }
    std::string calls() const {
        std::ifstream in(state_ + ".calls");
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // No child of this process is left, running or unreaped.
    static bool noChildLeft() {
        int status = 0;
        return ::waitpid(-1, &status, WNOHANG) < 0 && errno == ECHILD;
    }

    test::TempDir dir_{"marnow-launchctl"};
    std::string state_;
};

TEST_F(LaunchctlStandIn, LoadedLabelsAndTheirFailures) {
    writeState(R"({"loaded": {"com.a": {"pid": 7, "status": 0}, "com.b": {"pid": null}}})");
    EXPECT_EQ(LaunchctlLoadedLabels::read(5, kStandIn), (Labels{"com.a", "com.b"}));
    EXPECT_EQ(calls(), "{\"argv\":[\"list\"]}\n");

    writeState(R"({"faults": {"listNoHeader": true}, "loaded": {"com.a": {}}})");
    EXPECT_EQ(LaunchctlLoadedLabels::read(5, kStandIn), std::nullopt);
    writeState(R"({"faults": {"nonUTF8": ["list"]}, "loaded": {"com.a": {}}})");
    EXPECT_EQ(runLaunchctlCapturing({"list"}, kStandIn, 5), std::string());
    EXPECT_EQ(LaunchctlLoadedLabels::read(5, kStandIn), std::nullopt);
    writeState(R"({"faults": {"exit": {"list": {"status": 1, "stderr": "no"}}}})");
    EXPECT_EQ(LaunchctlLoadedLabels::read(5, kStandIn), std::nullopt);
    EXPECT_EQ(LaunchctlLoadedLabels::read(5, dir_.file("no-launchctl-here")), std::nullopt);
    EXPECT_TRUE(noChildLeft());
}

TEST_F(LaunchctlStandIn, HungRunsAreTerminatedAndReaped) {
    for (const char* fault : {"hang", "hangIgnoringTerm"}) {
        writeState(std::string(R"({"faults": {")") + fault +
                   R"(": ["list", "print"]}, "system": ["com.s"]})");
        EXPECT_EQ(LaunchctlLoadedLabels::read(5, kStandIn, jumpingClock()), std::nullopt) << fault;
        EXPECT_EQ(LaunchctlLoadedLabels::isSystemLoaded("com.s", 5, kStandIn, jumpingClock()), std::nullopt)
            << fault;
        EXPECT_TRUE(noChildLeft()) << fault;
    }
    const LaunchctlRun run =
        runLaunchctl(kStandIn, {"list"}, 5, LaunchctlRun::Stream::standardOutput, jumpingClock());
    EXPECT_EQ(run.end, LaunchctlRun::End::timedOut);
}

TEST_F(LaunchctlStandIn, SystemLabels) {
    writeState(R"({"system": ["com.s"], "faults": {}})");
    EXPECT_EQ(LaunchctlLoadedLabels::isSystemLoaded("com.s", 5, kStandIn), true);
    EXPECT_EQ(LaunchctlLoadedLabels::isSystemLoaded("com.other", 5, kStandIn), false);
    writeState(R"({"faults": {"exit": {"print": {"status": 5, "stderr": "odd"}}}})");
    EXPECT_EQ(LaunchctlLoadedLabels::isSystemLoaded("com.s", 5, kStandIn), std::nullopt);
    // A label that is no job label never reaches launchctl.
    const std::string before = calls();
    for (const char* label : {"com.a/b", "com a", "", "../x"}) {
        EXPECT_EQ(LaunchctlLoadedLabels::isSystemLoaded(label, 5, kStandIn), std::nullopt) << label;
    }
    EXPECT_EQ(calls(), before);
    EXPECT_EQ(LaunchctlLoadedLabels::isSystemLoaded("com.s", 5, dir_.file("missing")), std::nullopt);
}

TEST_F(LaunchctlStandIn, StandardErrorOfAFailedRun) {
    // 300 two-byte characters: 600 bytes of standard error.
    std::string text;
    for (int i = 0; i < 300; ++i) {
        text += "\xC3\xA9";
    }
    writeState(R"({"faults": {"exit": {"enable": {"status": 3, "stderr": ")" + text + R"("}}}})");
    const LaunchctlRun run =
        runLaunchctl(kStandIn, {"enable", "gui/0/com.a"}, 5, LaunchctlRun::Stream::standardError);
    EXPECT_EQ(run.end, LaunchctlRun::End::exited);
    EXPECT_EQ(run.status, 3);
    EXPECT_EQ(run.output, text);
    EXPECT_TRUE(run.outputComplete);
}

TEST_F(LaunchctlStandIn, ChangesThroughTheSevenInvocations) {
    const std::string uid = std::to_string(::getuid());
    const std::string plist = dir_.file("com.owner.job.plist");
    std::ofstream(plist) << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>Label</key>"
                            "<string>com.owner.job</string></dict></plist>";
    writeState(R"({"faults": {"bootoutLag": 1}})");
    const auto run = [&](std::vector<std::string> args) {
        return runLaunchctl(kStandIn, args, 5, LaunchctlRun::Stream::standardError);
    };
    EXPECT_EQ(run({"bootstrap", "gui/" + uid, plist}).status, 0);
    EXPECT_EQ(LaunchctlLoadedLabels::read(5, kStandIn), Labels{"com.owner.job"});
    const LaunchctlRun again = run({"bootstrap", "gui/" + uid, plist});
    EXPECT_EQ(again.status, 5);
    EXPECT_EQ(again.output, "Bootstrap failed: 5: Input/output error\n");
    EXPECT_EQ(run({"bootout", "gui/" + uid + "/com.owner.job"}).status, 0);
    // The lag: listed once more after the bootout, then gone.
    EXPECT_EQ(LaunchctlLoadedLabels::read(5, kStandIn), Labels{"com.owner.job"});
    EXPECT_EQ(LaunchctlLoadedLabels::read(5, kStandIn), Labels{});
    EXPECT_EQ(run({"bootout", "gui/" + uid + "/com.owner.job"}).status, 3);
    EXPECT_EQ(run({"disable", "gui/" + uid + "/com.owner.job"}).status, 0);
    EXPECT_EQ(run({"bootstrap", "gui/" + uid, plist}).status, 5);
    EXPECT_EQ(LaunchctlDisabledLabels::parse(
                  runLaunchctlCapturing({"print-disabled", "gui/" + uid}, kStandIn, 5).value_or("")),
              Labels{"com.owner.job"});
    EXPECT_EQ(run({"enable", "gui/" + uid + "/com.owner.job"}).status, 0);
    EXPECT_EQ(LaunchctlDisabledLabels::parse(
                  runLaunchctlCapturing({"print-disabled", "gui/" + uid}, kStandIn, 5).value_or("")),
              Labels{});
    EXPECT_EQ(run({"bootstrap", "gui/" + uid, plist}).status, 0);
    EXPECT_EQ(run({"bootstrap", "gui/" + uid, dir_.file("missing.plist")}).status, 5);
}

}  // namespace
}  // namespace marnow
