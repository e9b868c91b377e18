#include "MarnowPlatform/daemon/DaemonAtomicWrite.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "MarnowPlatform/state/LocalStateFileSystem.hpp"
#include "core/state/StateFileSystem.hpp"
#include "tests/platform/fs/FaultInjectingFileEnv.hpp"
#include "tests/support/TestSupport.hpp"

namespace marnow {
namespace {

using test::FaultInjectingFileEnv;
using test::FileOp;

std::vector<std::string> namesIn(const std::string& dir) {
    return LocalStateFileSystem().list(dir);
}

TEST(DaemonAtomicWriteTest, ReplacesTargetWithMode0600AndLeavesNoTemporaryFile) {
    test::TempDir dir;
    const auto target = dir.file("a.json");
    test::writeFile(target, "old", 0644);

    daemonAtomicWrite("new bytes", target);

    EXPECT_EQ(test::readFile(target), "new bytes");
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"a.json"});

    daemonAtomicWrite("", target);  // empty data still gives a file
    EXPECT_EQ(test::readFile(target), "");
}

TEST(DaemonAtomicWriteTest, TemporaryNameIsHiddenBesideTheTarget) {
    EXPECT_EQ(daemonAtomicWriteTemporaryPath("/s/jobs/a.json", "U"), "/s/jobs/.a.json.U.tmp");
}

TEST(DaemonAtomicWriteTest, MissingFolderFailsAtCreateAndLeavesNothing) {
    test::TempDir dir;
    try {
        daemonAtomicWrite("x", dir.file("missing/a.json"));
        FAIL() << "expected a failure";
    } catch (const StateFileSystemError& e) {
        EXPECT_EQ(e.code(), ENOENT);
        EXPECT_EQ(e.description().rfind("create " + dir.path() + "/missing/.a.json.", 0), 0u)
            << e.description();
    }
    EXPECT_TRUE(namesIn(dir.path()).empty());
}

TEST(DaemonAtomicWriteTest, FailedWriteOrSyncOrRenameKeepsTheOldTargetAndRemovesTheTemporary) {
    struct Case {
        FileOp op;
        int error;
        const char* prefix;
    };
    for (const Case& c : {Case{FileOp::write, ENOSPC, "write "}, Case{FileOp::fsync, EIO, "write "}}) {
        test::TempDir dir;
        const auto target = dir.file("a.json");
        test::writeFile(target, "old");
        FaultInjectingFileEnv env;
        env.failNext(c.op, c.error);
        try {
            daemonAtomicWrite("new", target, env);
            FAIL() << "expected a failure";
        } catch (const StateFileSystemError& e) {
            EXPECT_EQ(e.code(), c.error);
            EXPECT_EQ(e.description().rfind(c.prefix, 0), 0u) << e.description();
        }
        EXPECT_EQ(test::readFile(target), "old");
        EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"a.json"});
    }

    // A rename onto a folder fails; the folder and the folder around it stay.
    test::TempDir dir;
    ASSERT_EQ(::mkdir(dir.file("a.json").c_str(), 0700), 0);
    test::writeFile(dir.file("a.json/inner"), "keep");
    try {
        daemonAtomicWrite("new", dir.file("a.json"));
        FAIL() << "expected a failure";
    } catch (const StateFileSystemError& e) {
        EXPECT_EQ(e.description().rfind("rename " + dir.path() + "/.a.json.", 0), 0u) << e.description();
    }
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"a.json"});
}

TEST(DaemonAtomicWriteTest, UnwritableFolderFailsAtCreateForAnotherUser) {
    if (!test::runningAsRoot()) {
        GTEST_SKIP() << "needs root to drop to another user";
    }
    test::TempDir dir;
    const auto target = dir.file("a.json");
    test::writeFile(target, "old");
    ::chmod(dir.path().c_str(), 0755);
    const int status = test::runAsUnprivileged([&] {
        try {
            daemonAtomicWrite("new", target);
            return 1;
        } catch (const StateFileSystemError& e) {
            return e.code() == EACCES && e.description().rfind("create ", 0) == 0 ? 0 : 2;
        }
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(test::readFile(target), "old");
}

}  // namespace
}  // namespace marnow
