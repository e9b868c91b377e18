#include "MarnowPlatform/helper/RootBundleProvisioner.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/TestSupport.hpp"

namespace marnow {
namespace {

using Outcome = AppleScriptRootBundleProvisioner::RunOutcome;

std::string describe(const std::optional<RootProvisionError>& error) {
    return error
               ? error->message() + (error->kind == RootProvisionError::Kind::cancelled ? " [cancelled]" : "")
               : "ok";
}

TEST(RootBundleProvisionerTest, AFinishedRunIsJudgedByItsStatusAndStandardError) {
    const struct {
        Outcome outcome;
        bool pkexec;
        std::string result;
    } cases[] = {
        {{0, "", "noise"}, false, "ok"},
        {{1, "", ""}, false, "the provisioning command exited with status 1"},
        {{1, "", "  chown: changing ownership: Operation not permitted\n"},
         false,
         "chown: changing ownership: Operation not permitted"},
        {{1, "", "execution error: User canceled. (-128)"},
         false,
         "Administrator authorization was cancelled. [cancelled]"},
        {{2, "", "CANCELLED by the user"}, false, "Administrator authorization was cancelled. [cancelled]"},
        {{126, "", "Error executing command as another user: Request dismissed"},
         true,
         "Administrator authorization was cancelled. [cancelled]"},
        {{127, "", "Error executing command as another user: Not authorized\n"},
         true,
         "Error executing command as another user: Not authorized"},
        {{127, "", ""}, true, "pkexec exited with status 127"},
        {{126, "", ""}, false, "the provisioning command exited with status 126"},
        {{1, "", "bad \xff byte"}, false, "bad \xEF\xBF\xBD byte"},
        {{std::nullopt, "No such file or directory", ""}, true, "No such file or directory"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(describe(AppleScriptRootBundleProvisioner::judge(c.outcome, c.pkexec)), c.result)
            << c.outcome.standardError;
    }
    EXPECT_EQ(AppleScriptRootBundleProvisioner::privilegedArgv("true", 0),
              (std::vector<std::string>{"/bin/sh", "-c", "true"}));
    EXPECT_EQ(AppleScriptRootBundleProvisioner::privilegedArgv("true", 501),
              (std::vector<std::string>{"/usr/bin/pkexec", "/bin/sh", "-c", "true"}));
}

TEST(RootBundleProvisionerTest, APlanRefusalRunsNothing) {
    int runs = 0;
    AppleScriptRootBundleProvisioner::Seams seams;
    seams.run = [&](const std::vector<std::string>&) {
        ++runs;
        return Outcome{0, "", ""};
    };
    const AppleScriptRootBundleProvisioner provisioner([] { return std::string("BAD"); }, seams);
    EXPECT_EQ(describe(provisioner.provisionNow("/Users/me/Marnow.app")),
              "Move Marnow.app to /Applications before enabling root jobs.");
    EXPECT_EQ(runs, 0);
}

// The command itself, run as root in a scratch tree.
TEST(RootBundleProvisionerTest, TheCommandGivesRootTheBundleTheSupportFolderAndThePin) {
    if (!test::runningAsRoot()) {
        GTEST_SKIP() << "provisioning changes owners, which needs root";
    }
    test::RootOwnedScratch scratch;
    const std::string prefix = scratch.path();
    const std::string bundle = prefix + "/Applications/Marnow.app";
    ASSERT_EQ(::mkdir((prefix + "/Applications").c_str(), 0775), 0);
    ASSERT_EQ(::mkdir(bundle.c_str(), 0775), 0);
    ASSERT_EQ(::mkdir((bundle + "/Contents").c_str(), 0777), 0);
    ASSERT_EQ(::chmod((bundle + "/Contents").c_str(), 0777), 0);
    test::writeFile(bundle + "/Contents/marnowd", "#!/bin/sh\n", 0775);
    ASSERT_EQ(::chmod((bundle + "/Contents/marnowd").c_str(), 0775), 0);
    for (const char* path : {"", "/Contents", "/Contents/marnowd"}) {
        ASSERT_EQ(::chown((bundle + path).c_str(), test::kNobodyUid, test::kNobodyGid), 0);
    }
    const std::string pin(64, 'c');
    AppleScriptRootBundleProvisioner::Seams seams;
    seams.rootPrefix = prefix;
    seams.euid = 0;
    seams.ownerUid = 501;
    const auto provisioner = std::make_shared<AppleScriptRootBundleProvisioner>([&] { return pin; }, seams);
    EXPECT_EQ(describe(provisioner->provision(bundle + "/.").get()), "ok");

    const auto expect = [](const std::string& path, unsigned mode) {
        struct stat info {};
        ASSERT_EQ(::lstat(path.c_str(), &info), 0) << path;
        EXPECT_EQ(info.st_uid, 0U) << path;
        EXPECT_EQ(info.st_gid, 0U) << path;
        EXPECT_EQ(info.st_mode & 07777, mode) << path;
    };
    expect(bundle, 0755);
    expect(bundle + "/Contents", 0755);
    expect(bundle + "/Contents/marnowd", 0755);
    const std::string support = prefix + "/Library/Application Support/com.tandry.quillon";
    expect(support, 0755);
    expect(support + "/pins", 0755);
    expect(support + "/pins/ledger-key-501.sha256", 0644);
    EXPECT_EQ(test::readFile(support + "/pins/ledger-key-501.sha256"), pin + "\n");

    // A step that fails stops the chain and is the answer.
    ASSERT_EQ(::unlink((support + "/pins/ledger-key-501.sha256").c_str()), 0);
    ASSERT_EQ(::mkdir((support + "/pins/ledger-key-501.sha256").c_str(), 0755), 0);
    const std::optional<RootProvisionError> failed = provisioner->provisionNow(bundle);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->kind, RootProvisionError::Kind::failed);
    EXPECT_NE(failed->text.find("ledger-key-501.sha256"), std::string::npos) << failed->text;
}

}  // namespace
}  // namespace marnow
