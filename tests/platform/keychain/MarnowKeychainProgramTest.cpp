// The marnow-keychain program against a private keychain: what it adds, a
// job's environment resolves; it never shows the secret.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>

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

}  // namespace
}  // namespace marnow
