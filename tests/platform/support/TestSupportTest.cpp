#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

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

}  // namespace
}  // namespace marnow::test
