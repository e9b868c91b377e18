#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "tests/support/TestSupport.hpp"

namespace marnow::test {
namespace {

TEST(TestSupport, UnprivilegedChildIsRefusedWhatRootMayDo) {
    if (!runningAsRoot()) {
        GTEST_SKIP() << "needs root to drop privileges";
    }
    TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    writeFile(dir.file("secret"), "x", 0600);
    const int status = runAsUnprivileged([&] {
        if (::getuid() != kNobodyUid || ::getgid() != kNobodyGid || ::getgroups(0, nullptr) != 0) {
            return 2;
        }
        return ::access(dir.file("secret").c_str(), R_OK) == 0 ? 1 : 0;
    });
    EXPECT_EQ(status, 0);
}

TEST(TestSupport, RootOwnedScratchIsNotUnderStickyTmp) {
    RootOwnedScratch scratch;
    struct stat st {};
    ASSERT_EQ(::stat(scratch.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755U);
    EXPECT_EQ(scratch.path().rfind("/tmp/", 0), std::string::npos);
}

// What a test that edits its own accounts sees after the machine changed
// its own, the way useradd does (a new file renamed over the old), from
// outside the test's mount namespace: a copy of one file bound over the real
// one is dissolved by that rename (Linux 3.18 on) and the test reads the
// machine's file again; a tmpfs with a copy of the whole folder is the
// test's own whatever happens in the real folder.
TEST(TestSupport, APrivateCopyOfTheWholeFolderOutlivesARenameOutsideWhereABindOfOneFileDoesNot) {
    if (!runningAsRoot()) {
        GTEST_SKIP() << "needs root for a mount namespace";
    }
    for (const bool wholeFolder : {true, false}) {
        SCOPED_TRACE(wholeFolder ? "a private copy of the folder" : "a copy of one file bound over it");
        TempDir scratch;
        const std::string etc = scratch.file("etc");
        ASSERT_EQ(::mkdir(etc.c_str(), 0755), 0);
        writeFile(etc + "/passwd", "root:x:0:0::/root:/bin/sh\n", 0644);
        ASSERT_EQ(::symlink("passwd", (etc + "/link").c_str()), 0);
        ASSERT_EQ(::mkdir((etc + "/pam.d").c_str(), 0750), 0);
        writeFile(etc + "/pam.d/other", "auth required pam_deny.so\n", 0640);
        ASSERT_EQ(::chown((etc + "/pam.d/other").c_str(), 0, kNobodyGid), 0);
        int ready[2];
        int renamed[2];
        ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
        ASSERT_EQ(::pipe2(renamed, O_CLOEXEC), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The test's namespace: its own accounts, then what it reads once
            // the machine changed its own.
            int code = 0;
            if (::unshare(CLONE_NEWNS) != 0 ||
                ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
                code = 77;
            } else if (wholeFolder) {
                code = privateCopy(etc).empty() ? 0 : 2;
                struct stat info {};
                if (code == 0 && (readFile(etc + "/link") != "root:x:0:0::/root:/bin/sh\n" ||
                                  ::stat((etc + "/pam.d/other").c_str(), &info) != 0 ||
                                  (info.st_mode & 07777) != 0640 || info.st_gid != kNobodyGid)) {
                    code = 3;  // not a faithful copy
                }
                if (code == 0) {
                    writeFile(etc + "/passwd", readFile(etc + "/passwd") + "mine:x:61000:61000::/h:/bin/sh\n",
                              0644);
                }
            } else {
                const std::string copy = scratch.file("passwd-copy");
                writeFile(copy, readFile(etc + "/passwd") + "mine:x:61000:61000::/h:/bin/sh\n", 0644);
                code =
                    ::mount(copy.c_str(), (etc + "/passwd").c_str(), nullptr, MS_BIND, nullptr) == 0 ? 0 : 2;
            }
            char byte = static_cast<char>(code);
            if (::write(ready[1], &byte, 1) != 1 || ::read(renamed[0], &byte, 1) != 1) {
                ::_exit(4);
            }
            if (code == 0) {
                code = readFile(etc + "/passwd").find("mine:") != std::string::npos ? 0 : 1;
            }
            ::_exit(code);
        }
        ::close(ready[1]);
        ::close(renamed[0]);
        char byte = 0;
        ASSERT_EQ(::read(ready[0], &byte, 1), 1);
        // The machine adds an account of its own, outside the namespace.
        writeFile(etc + "/passwd+", "root:x:0:0::/root:/bin/sh\nother:x:61001:61001::/o:/bin/sh\n", 0644);
        ASSERT_EQ(::rename((etc + "/passwd+").c_str(), (etc + "/passwd").c_str()), 0);
        ASSERT_EQ(::write(renamed[1], &byte, 1), 1);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ::close(ready[0]);
        ::close(renamed[1]);
        ASSERT_TRUE(WIFEXITED(status));
        if (WEXITSTATUS(status) == 77) {
            GTEST_SKIP() << "no mount namespace here";
        }
        // 0: the test still reads its own account; 1: it reads the machine's.
        EXPECT_EQ(WEXITSTATUS(status), wholeFolder ? 0 : 1);
    }
}

}  // namespace
}  // namespace marnow::test
