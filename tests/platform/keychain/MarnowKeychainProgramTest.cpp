// The marnow-keychain program against a private keychain: what it adds, a
// job's environment resolves; it never shows the secret.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "MarnowPlatform/keychain/KeychainEnv.hpp"
#include "tests/platform/keychain/KeychainTestSupport.hpp"

namespace marnow {
namespace {

struct ProgramRun {
    int status;
    std::string output;
};

ProgramRun run(const std::string& arguments, const std::string& input = "") {
    const std::string program = std::string(MARNOW_BINARY_DIR) + "/programs/marnow-keychain/marnow-keychain";
    if (!test::exists(program)) {
        return {-1, "not built"};
    }
    test::TempDir io;
    test::writeFile(io.file("in"), input);
    const std::string command =
        program + " " + arguments + " <" + io.file("in") + " >" + io.file("out") + " 2>&1";
    const int status = std::system(command.c_str());  // NOLINT(concurrency-mt-unsafe)
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, test::readFile(io.file("out"))};
}

TEST(MarnowKeychainProgram, AddsAnItemThatAJobResolvesAndFindsItWithoutShowingTheSecret) {
    test::KeychainHome home("marnowd", false);
    const std::string keychain = " --keychain '" + home.loginPath() + "'";
    const ProgramRun add =
        run("add -a api-token -T '" + home.app("marnowd") + "'" + keychain, "s3cr3t-value\n");
    ASSERT_EQ(add.status, 0) << add.output;

    const KeychainEnv env(std::make_shared<SecurityKeychainStore>(), "com.tandry.quillon");
    EXPECT_EQ(env.resolve("api-token"), "s3cr3t-value");

    const ProgramRun find = run("find -a api-token" + keychain);
    EXPECT_EQ(find.status, 0) << find.output;
    EXPECT_NE(find.output.find("account: api-token"), std::string::npos) << find.output;
    EXPECT_NE(find.output.find(home.app("marnowd")), std::string::npos) << find.output;
    EXPECT_EQ(find.output.find("s3cr3t"), std::string::npos) << find.output;

    const ProgramRun again = run("add -a api-token -T '" + home.app("marnowd") + "'" + keychain, "other\n");
    EXPECT_EQ(again.status, 1);
    EXPECT_NE(again.output.find("the item was not added"), std::string::npos) << again.output;
    EXPECT_EQ(env.resolve("api-token"), "s3cr3t-value");

    EXPECT_EQ(run("delete -a api-token" + keychain).status, 0);
    EXPECT_EQ(run("delete -a api-token" + keychain).status, 44);
    EXPECT_EQ(run("find -a api-token" + keychain).status, 44);
    EXPECT_EQ(run("add -a x -T /nonexistent/marnowd" + keychain, "v").status, 1);
    EXPECT_EQ(run("add" + keychain, "v").status, 2);
}

TEST(MarnowKeychainProgram, ASecretTypedAheadOnATerminalIsNotLostNorTheLineAfterIt) {
    // The secret is typed before the program runs. Then, once echo is off
    // (a program that dropped the secret waits there) or the program has
    // ended, the owner types the next line. The secret typed ahead is what
    // is stored, and the next line is left on the terminal for whoever reads
    // it next.
    const std::string program = std::string(MARNOW_BINARY_DIR) + "/programs/marnow-keychain/marnow-keychain";
    if (!test::exists(program)) {
        GTEST_SKIP() << "not built";
    }
    test::KeychainHome home("marnowd", false);
    int master = -1;
    int slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    const auto echoing = [slave] {
        termios t{};
        ::tcgetattr(slave, &t);
        return (t.c_lflag & ECHO) != 0;
    };
    const std::string typed = "typed-ahead\n";
    ASSERT_EQ(::write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));

    test::TempDir io;
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, slave, STDIN_FILENO);
    ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, io.file("out").c_str(),
                                       O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    ::posix_spawn_file_actions_addclose(&actions, master);
    const std::string trusted = home.app("marnowd");
    const std::string keychain = home.loginPath();
    std::vector<const char*> argv{
        program.c_str(),  "add",  "-a", "typed", "-T", trusted.c_str(), "--keychain",
        keychain.c_str(), nullptr};
    pid_t child = -1;
    ASSERT_EQ(::posix_spawn(&child, program.c_str(), &actions, nullptr, const_cast<char* const*>(argv.data()),
                            environ),
              0);
    ::posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    pid_t ended = 0;
    while (echoing() && (ended = ::waitpid(child, &status, WNOHANG)) == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const std::string next = "next line\n";
    ASSERT_EQ(::write(master, next.data(), next.size()), static_cast<ssize_t>(next.size()));
    if (ended == 0) {
        ASSERT_EQ(::waitpid(child, &status, 0), child);
    }
    const std::string output = test::readFile(io.file("out"));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;

    const KeychainEnv env(std::make_shared<SecurityKeychainStore>(), "com.tandry.quillon");
    EXPECT_EQ(env.resolve("typed"), "typed-ahead");
    EXPECT_TRUE(echoing());
    char buffer[256];
    const int flags = ::fcntl(slave, F_GETFL);
    ::fcntl(slave, F_SETFL, flags | O_NONBLOCK);
    const ssize_t n = ::read(slave, buffer, sizeof buffer);
    EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0), next);
    ::close(master);
    ::close(slave);
}

}  // namespace
}  // namespace marnow
