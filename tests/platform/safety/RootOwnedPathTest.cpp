#include "MarnowPlatform/safety/RootOwnedPath.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>

#include "MarnowPlatform/fs/PathText.hpp"
#include "tests/support/TestSupport.hpp"

namespace marnow {
namespace {

using Verdict = RootOwnedPath::Verdict;

TEST(RootOwnedPath, MalformedPathsAreViolationsBeforeAnythingIsOpened) {
    struct Case {
        const char* path;
        const char* stopAt;
        const char* text;
    };
    const Case cases[] = {
        {"/a", "/a", "/a is not under /a"},
        {"/a/", "/a/", "/a/ is not a canonical path"},
        {"/ab/c", "/a", "/ab/c is not under /a"},
        {"relative/x", "/", "relative/x is not under /"},
        {"/a/b", "/a//", "/a/b is not under /a//"},  // one trailing slash comes off: the prefix is "/a//"
        {"/", "/", "/ is not a canonical path"},
        {"//", "", "// is not a canonical path"},
        {"/a/./b", "/", "/a/./b is not a canonical path"},
        {"/a/../b", "/", "/a/../b is not a canonical path"},
        {"/a/..", "/a", "/a/.. is not a canonical path"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(describe(RootOwnedPath::judge(c.path, 0, c.stopAt)), describe(Verdict::violation(c.text)));
    }
}

TEST(RootOwnedPath, AStockSystemPathIsRootOwned) {
    if (!test::exists("/usr/bin/true")) {
        GTEST_SKIP() << "no /usr/bin/true on this system";
    }
    EXPECT_EQ(RootOwnedPath::judge("/usr/bin/true", 0, "/"), Verdict::ok());
    EXPECT_EQ(RootOwnedPath::judge("/usr/bin/true", 0, ""), Verdict::ok());  // empty stop is the root
    EXPECT_EQ(RootOwnedPath::judge("/usr//bin/true/", 0, "/"), Verdict::ok());
    EXPECT_EQ(RootOwnedPath::judge("/usr/bin/true", 501, "/"),
              Verdict::violation("/ is owned by uid 0, not 501"));
}

class RootOwnedPathTree : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!test::runningAsRoot()) {
            GTEST_SKIP() << "judging root-owned files needs root";
        }
        scratch_ = std::make_unique<test::RootOwnedScratch>();
        root_ = scratch_->path();
        dir_ = root_ + "/pins";
        ASSERT_EQ(::mkdir(dir_.c_str(), 0755), 0);
        file_ = dir_ + "/pin";
        test::writeFile(file_, "x", 0644);
    }

    std::unique_ptr<test::RootOwnedScratch> scratch_;
    std::string root_;
    std::string dir_;
    std::string file_;
};

TEST_F(RootOwnedPathTree, JudgesEveryElementFromTheStopFolderDown) {
    const std::string other = root_ + "/elsewhere";
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string path;
        Verdict verdict;
    };
    const Case cases[] = {
        {"safe file", [] {}, file_, Verdict::ok()},
        {"safe folder as the last element", [] {}, dir_, Verdict::ok()},
        {"doubled and trailing slashes", [] {}, root_ + "//pins/pin/", Verdict::ok()},
        {"missing file", [&] { ::unlink(file_.c_str()); }, file_, Verdict::missing(file_)},
        {"missing folder names the folder", [&] { test::removeTree(dir_); }, file_, Verdict::missing(dir_)},
        {"file owned by another user",
         [&] { ASSERT_EQ(::chown(file_.c_str(), test::kNobodyUid, test::kNobodyGid), 0); }, file_,
         Verdict::violation(file_ + " is owned by uid 65534, not 0")},
        {"file writable by group", [&] { ASSERT_EQ(::chmod(file_.c_str(), 0664), 0); }, file_,
         Verdict::violation(file_ + " is writable by group or other")},
        {"folder 0775 on the way", [&] { ASSERT_EQ(::chmod(dir_.c_str(), 0775), 0); }, file_,
         Verdict::violation(dir_ + " is writable by group or other")},
        {"sticky folder writable by other gets no exemption",
         [&] { ASSERT_EQ(::chmod(dir_.c_str(), 01777), 0); }, file_,
         Verdict::violation(dir_ + " is writable by group or other")},
        {"fifo",
         [&] {
             ::unlink(file_.c_str());
             ASSERT_EQ(::mkfifo(file_.c_str(), 0644), 0);
         },
         file_, Verdict::violation(file_ + " is not a regular file or directory")},
        {"device",
         [&] {
             ::unlink(file_.c_str());
             ASSERT_EQ(::mknod(file_.c_str(), S_IFCHR | 0644, makedev(1, 3)), 0);
         },
         file_, Verdict::violation(file_ + " is not a regular file or directory")},
        {"socket",
         [&] {
             ::unlink(file_.c_str());
             const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
             sockaddr_un address{};
             address.sun_family = AF_UNIX;
             std::strncpy(address.sun_path, file_.c_str(), sizeof address.sun_path - 1);
             ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
             ::close(fd);
             ::chmod(file_.c_str(), 0644);
         },
         file_, Verdict::violation(file_ + " is not a regular file or directory")},
        {"stop folder itself writable by other", [&] { ASSERT_EQ(::chmod(root_.c_str(), 0757), 0); }, file_,
         Verdict::violation(root_ + " is writable by group or other")},
    };
    for (const auto& c : cases) {
        test::removeTree(dir_);
        ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
        ASSERT_EQ(::mkdir(dir_.c_str(), 0755), 0);
        test::writeFile(file_, "x", 0644);
        c.arrange();
        EXPECT_EQ(describe(RootOwnedPath::judge(c.path, 0, root_)), describe(c.verdict)) << c.name;
        EXPECT_EQ(describe(RootOwnedPath::judge(c.path, 0, root_ + "/")), describe(c.verdict)) << c.name;
    }
    test::removeTree(other);
}

TEST_F(RootOwnedPathTree, ASymbolicLinkAnywhereOnTheWayIsAViolation) {
    const std::string realDir = root_ + "/real";
    ASSERT_EQ(::mkdir(realDir.c_str(), 0755), 0);
    test::writeFile(realDir + "/pin", "x", 0644);
    const std::string linkedDir = root_ + "/linked";
    ASSERT_EQ(::symlink(realDir.c_str(), linkedDir.c_str()), 0);
    const std::string linkedFile = dir_ + "/link";
    ASSERT_EQ(::symlink(file_.c_str(), linkedFile.c_str()), 0);

    const Verdict throughFolder = RootOwnedPath::judge(linkedDir + "/pin", 0, root_);
    EXPECT_TRUE(throughFolder.isViolation());
    EXPECT_TRUE(
        throughFolder.text().starts_with("cannot open " + linkedDir + " without following a symlink: "))
        << throughFolder.text();

    // The target is safe, yet the link is refused.
    EXPECT_EQ(RootOwnedPath::judge(linkedFile, 0, root_),
              Verdict::violation("cannot open " + linkedFile +
                                 " without following a symlink: " + errnoText(ELOOP)));

    // A plain file where a folder is needed.
    const Verdict fileAsFolder = RootOwnedPath::judge(file_ + "/x", 0, root_);
    EXPECT_EQ(fileAsFolder, Verdict::violation("cannot open " + file_ +
                                               " without following a symlink: " + errnoText(ENOTDIR)));
}

TEST_F(RootOwnedPathTree, InspectOpenedChecksOwnerThenModeThenKind) {
    const int dirFd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dirFd, 0);
    EXPECT_EQ(RootOwnedPath::inspectOpened(dirFd, "D", 0, true), std::nullopt);
    EXPECT_EQ(RootOwnedPath::inspectOpened(dirFd, "D", 501, false), "D is owned by uid 0, not 501");
    ASSERT_EQ(::chmod(dir_.c_str(), 0757), 0);
    // Owner is checked first, then the write bits.
    EXPECT_EQ(RootOwnedPath::inspectOpened(dirFd, "D", 501, false), "D is owned by uid 0, not 501");
    EXPECT_EQ(RootOwnedPath::inspectOpened(dirFd, "D", 0, false), "D is writable by group or other");
    ::close(dirFd);

    int pipeFds[2];
    ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
    ::fchmod(pipeFds[0], 0600);
    EXPECT_EQ(RootOwnedPath::inspectOpened(pipeFds[0], "P", ::geteuid(), false), std::nullopt);
    EXPECT_EQ(RootOwnedPath::inspectOpened(pipeFds[0], "P", ::geteuid(), true),
              "P is not a regular file or directory");
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    EXPECT_EQ(RootOwnedPath::inspectOpened(pipeFds[0], "P", 0, true), "cannot inspect P");
}

}  // namespace
}  // namespace marnow
