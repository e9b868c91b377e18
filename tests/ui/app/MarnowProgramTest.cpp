// The program Marnow run as a process for its headless agent commands: no
// display, the home and the service registry (MARNOW_SERVICE_REGISTRY) in
// a temporary folder, and a copy of the program inside a small app bundle
// of the test's own (its agent property list names a marnowd beside it).
// Every case also checks that nothing but what the command writes appeared
// or changed anywhere under the test's folder.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/support/TestSupport.hpp"

extern char** environ;

namespace marnow::ui {
namespace {

namespace fs = std::filesystem;

struct ProgramRun {
    std::string out;
    std::string err;
    int status = -1;
};

std::string readAll(int fd) {
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return text;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

// Runs `program` with `arguments` and exactly `environment`; standard error
// goes to a file so that neither pipe can fill up.
ProgramRun run(const std::string& program, const std::vector<std::string>& arguments,
               const std::vector<std::string>& environment, const std::string& errPath) {
    int out[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& entry : environment) {
        envp.push_back(const_cast<char*>(entry.c_str()));
    }
    envp.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ProgramRun result;
    if (spawned != 0) {
        ::close(out[0]);
        ADD_FAILURE() << "cannot start " << program << ": " << spawned;
        return result;
    }
    result.out = readAll(out[0]);
    ::close(out[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.err = test::readFile(errPath);
    return result;
}

// Every path under `root` with its type and mode, and for files their size
// and modification time (a folder's time changes with its entries).
std::map<std::string, std::string> tree(const std::string& root) {
    std::map<std::string, std::string> entries;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        struct stat st {};
        ::lstat(entry.path().c_str(), &st);
        std::string value = std::to_string(st.st_mode);
        if (!S_ISDIR(st.st_mode)) {
            value += " " + std::to_string(st.st_size) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
                     std::to_string(st.st_mtim.tv_nsec);
        }
        entries[entry.path().string()] = value;
    }
    return entries;
}

std::string agentPlist(const std::string& bundleProgram) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>Label</key><string>com.tandry.quillon.agent</string>"
           "<key>BundleProgram</key><string>" +
           bundleProgram + "</string><key>RunAtLoad</key><true/><key>KeepAlive</key><true/></dict></plist>\n";
}

class MarnowProgramTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        scratch_ = new test::TempDir("marnow-program");
        const std::string macOS = scratch_->file("Marnow.app/Contents/MacOS");
        fs::create_directories(macOS);
        fs::copy_file(MARNOW_APP_PROGRAM, macOS + "/Marnow");
        test::writeFile(macOS + "/marnowd", "#!/bin/sh\nexit 0\n", 0755);
    }
    static void TearDownTestSuite() {
        delete scratch_;
        scratch_ = nullptr;
    }

    void SetUp() override {
        ::mkdir(dir_.file("home").c_str(), 0700);
        ::mkdir(dir_.file("registry").c_str(), 0700);
        setAgentPlist(agentPlist("Contents/MacOS/marnowd"));
    }

    void setAgentPlist(const std::string& text) const {
        const std::string agents = scratch_->file("Marnow.app/Contents/Library/LaunchAgents");
        fs::create_directories(agents);
        test::writeFile(agents + "/com.tandry.quillon.agent.plist", text, 0644);
    }

    ProgramRun marnow(const std::vector<std::string>& arguments) const {
        // No display, nothing of the caller's environment but PATH.
        const std::vector<std::string> environment{
            "HOME=" + dir_.file("home"), "MARNOW_SERVICE_REGISTRY=" + dir_.file("registry"),
            "XDG_CONFIG_HOME=" + dir_.file("home/.config"),
            "XDG_STATE_HOME=" + dir_.file("home/.local/state"), "PATH=/usr/bin:/bin"};
        return run(scratch_->file("Marnow.app/Contents/MacOS/Marnow"), arguments, environment, errPath());
    }

    std::string errPath() const { return scratch_->file("stderr"); }
    std::string registryFile() const { return dir_.file("registry/com.tandry.quillon.agent.plist.json"); }

    // What the run changed under the test's folders (the stderr file aside).
    std::vector<std::string> changes(const std::map<std::string, std::string>& before) const {
        std::map<std::string, std::string> after = tree(dir_.path());
        for (auto& [path, value] : tree(scratch_->path())) {
            after[path] = value;
        }
        after.erase(errPath());
        std::vector<std::string> changed;
        for (const auto& [path, value] : after) {
            const auto was = before.find(path);
            if (was == before.end() || was->second != value) {
                changed.push_back(path);
            }
        }
        for (const auto& [path, value] : before) {
            if (after.count(path) == 0) {
                changed.push_back(path + " (removed)");
            }
        }
        return changed;
    }

    std::map<std::string, std::string> snapshot() const {
        std::map<std::string, std::string> all = tree(dir_.path());
        for (auto& [path, value] : tree(scratch_->path())) {
            all[path] = value;
        }
        all.erase(errPath());
        return all;
    }

    static test::TempDir* scratch_;
    test::TempDir dir_{"marnow-program-case"};
};

test::TempDir* MarnowProgramTest::scratch_ = nullptr;

TEST_F(MarnowProgramTest, AgentStatusReadsOnlyAndNeedsNoDisplay) {
    const auto before = snapshot();
    const ProgramRun status = marnow({"--agent-status"});
    EXPECT_EQ(status.out, "notRegistered\n");
    EXPECT_EQ(status.status, 0) << status.err;
    // With both commands only the first in argument order runs.
    const ProgramRun both = marnow({"--agent-status", "--register-agent"});
    EXPECT_EQ(both.out, "notRegistered\n");
    EXPECT_EQ(both.status, 0) << both.err;
    EXPECT_EQ(changes(before), std::vector<std::string>{});
}

TEST_F(MarnowProgramTest, RegisterWritesTheRegistryAndNothingElse) {
    auto before = snapshot();
    const ProgramRun registered = marnow({"--register-agent"});
    EXPECT_EQ(registered.out, "registered\n");
    EXPECT_EQ(registered.status, 0) << registered.err;
    EXPECT_EQ(changes(before), std::vector<std::string>{registryFile()});
    EXPECT_EQ(test::readFile(registryFile()), "{\"status\":1}\n");

    before = snapshot();
    const ProgramRun again = marnow({"--register-agent"});
    EXPECT_EQ(again.out, "alreadyEnabled\n");
    EXPECT_EQ(again.status, 0);
    const ProgramRun status = marnow({"--agent-status"});
    EXPECT_EQ(status.out, "enabled\n");
    EXPECT_EQ(changes(before), std::vector<std::string>{});
}

TEST_F(MarnowProgramTest, RegisterWaitingForApprovalExitsTwo) {
    test::writeFile(dir_.file("registry/require-approval"), "");
    const auto before = snapshot();
    const ProgramRun registered = marnow({"--register-agent"});
    EXPECT_EQ(registered.out, "requiresApproval\n");
    EXPECT_EQ(registered.status, 2) << registered.err;
    EXPECT_EQ(changes(before), std::vector<std::string>{registryFile()});
    EXPECT_EQ(marnow({"--agent-status"}).out, "requiresApproval\n");
}

TEST_F(MarnowProgramTest, FailedRegistrationIsOneEscapedLineAndExitsOne) {
    // The service manager reports the agent not found and the bundle's list
    // names a program that is not there, with a quote and a line feed in its
    // name: the bundle check's problem is the failure's message.
    setAgentPlist(agentPlist("Contents/MacOS/mar\"now\nd"));
    test::writeFile(registryFile(), "{\"status\":3}\n");
    const auto before = snapshot();
    const ProgramRun registered = marnow({"--register-agent"});
    EXPECT_EQ(
        registered.out,
        "failed(\"The background service reports notFound for com.tandry.quillon.agent.plist and the bundle "
        "check failed: BundleProgram Contents/MacOS/mar\\\"now\\nd is not an executable\")\n");
    EXPECT_EQ(registered.status, 1) << registered.err;
    EXPECT_EQ(changes(before), std::vector<std::string>{});
    EXPECT_EQ(test::readFile(registryFile()), "{\"status\":3}\n");
}

TEST_F(MarnowProgramTest, UnregisterRemovesTheRegistration) {
    EXPECT_EQ(marnow({"--unregister-agent"}).out, "wasNotRegistered\n");
    ASSERT_EQ(marnow({"--register-agent"}).status, 0);
    const ProgramRun unregistered = marnow({"--unregister-agent"});
    EXPECT_EQ(unregistered.out, "unregistered\n");
    EXPECT_EQ(unregistered.status, 0);
    EXPECT_FALSE(test::exists(registryFile()));
}

// A newcomer's first tries at a terminal: the usage needs no display, and
// the window without a graphical session is a clear refusal, not Qt's abort.
// Neither writes anything.
TEST_F(MarnowProgramTest, HelpAndNoGraphicalSessionAnswerWithoutADisplay) {
    const auto before = snapshot();
    for (const std::string flag : {"--help", "-h"}) {
        const ProgramRun help = marnow({flag});
        EXPECT_EQ(help.status, 0) << flag << ": " << help.err;
        EXPECT_NE(help.out.find("usage: Marnow [--agent-status"), std::string::npos) << help.out;
        EXPECT_NE(help.out.find("--register-agent"), std::string::npos) << help.out;
    }
    const ProgramRun window = marnow({});
    EXPECT_EQ(window.status, 1) << window.err;
    EXPECT_EQ(window.out, "");
    EXPECT_NE(window.err.find("Marnow: no graphical session"), std::string::npos) << window.err;
    EXPECT_EQ(changes(before), std::vector<std::string>{});
}

}  // namespace
}  // namespace marnow::ui
