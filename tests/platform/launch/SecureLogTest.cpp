#include "MarnowPlatform/launch/SecureLog.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "tests/support/TestSupport.hpp"

namespace marnow {
namespace {

using test::RootOwnedScratch;

const AllowedOwners kRootOnly{0};

std::string errText(int code) {
    return std::strerror(code);
}  // NOLINT(concurrency-mt-unsafe)

using test::openDescriptorCount;

std::string refusalOf(const std::function<void()>& body) {
    try {
        body();
    } catch (const SecureLogError& error) {
        EXPECT_EQ(error.kind(), SecureLogError::Kind::refused);
        return error.message();
    }
    return "(accepted)";
}

void makeFolder(const std::string& path, mode_t mode = 0755) {
    ASSERT_EQ(::mkdir(path.c_str(), mode), 0) << path;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

// The first folder on the way to `path` that is not root-owned or is
// writable by group or others; empty when there is none.
std::string unfitAncestor(const std::string& path) {
    std::string prefix;
    std::size_t at = 0;
    for (;;) {
        const std::string folder = prefix.empty() ? "/" : prefix;
        struct stat st {};
        if (::lstat(folder.c_str(), &st) != 0 || st.st_uid != 0 || (st.st_mode & 0022) != 0) {
            return folder;
        }
        if (at >= path.size()) {
            return {};
        }
        const std::size_t next = path.find('/', at + 1);
        prefix = path.substr(0, next);
        at = next == std::string::npos ? path.size() : next;
    }
}

class SecureLogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!test::runningAsRoot()) {
            GTEST_SKIP() << "the log walk needs a root-owned folder chain; run as root";
        }
        scratch_ = std::make_unique<RootOwnedScratch>();
        if (const std::string unfit = unfitAncestor(scratch_->path()); !unfit.empty()) {
            GTEST_SKIP() << unfit << " is not a root-owned folder closed to others; build outside /tmp";
        }
        makeFolder(dir("logs"));
    }

    std::string dir(const std::string& name) const { return scratch_->file(name); }

    std::unique_ptr<RootOwnedScratch> scratch_;
};

TEST_F(SecureLogTest, OpensNewAndExistingLogsForAppendingOnly) {
    const std::string log = dir("logs/out.log");
    const int first = SecureLog::open(log, kRootOnly);
    ASSERT_GE(first, 0);
    struct stat st {};
    ASSERT_EQ(::fstat(first, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600U);
    const int flags = ::fcntl(first, F_GETFL);
    EXPECT_NE(flags & O_APPEND, 0);
    EXPECT_EQ(flags & O_NONBLOCK, 0);
    EXPECT_EQ(flags & O_ACCMODE, O_WRONLY);
    EXPECT_NE(::fcntl(first, F_GETFD) & FD_CLOEXEC, 0);
    ASSERT_EQ(::write(first, "one\n", 4), 4);
    ::close(first);

    // Doubled slashes are ignored; an existing log is appended to, not truncated.
    std::string doubled = dir("logs//out.log");
    doubled.insert(0, "/");
    const int second = SecureLog::open(doubled, kRootOnly);
    ASSERT_GE(second, 0);
    ASSERT_EQ(::write(second, "two\n", 4), 4);
    ::close(second);
    EXPECT_EQ(test::readFile(log), "one\ntwo\n");
    EXPECT_EQ(SecureLog::problem(doubled, kRootOnly), std::nullopt);
}

TEST_F(SecureLogTest, DevNullIsAcceptedWithoutChecks) {
    EXPECT_EQ(SecureLog::problem("/dev/null", {}), std::nullopt);
    const int fd = SecureLog::open("/dev/null", {});
    ASSERT_GE(fd, 0);
    struct stat opened {};
    struct stat devNull {};
    ASSERT_EQ(::fstat(fd, &opened), 0);
    ASSERT_EQ(::stat("/dev/null", &devNull), 0);
    EXPECT_EQ(opened.st_rdev, devNull.st_rdev);
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    ::close(fd);
}

TEST_F(SecureLogTest, ProblemAcceptsAMissingLogWithoutCreatingIt) {
    EXPECT_EQ(SecureLog::problem(dir("logs/later.log"), kRootOnly), std::nullopt);
    EXPECT_FALSE(test::exists(dir("logs/later.log")));
}

TEST_F(SecureLogTest, RefusesUnsafePathsWithTheirReasons) {
    struct Case {
        const char* what;
        std::function<void()> setUp;
        std::string path;
        std::string refusal;
    };
    const std::string logs = dir("logs");
    const std::string longName(300, 'x');
    test::writeFile(dir("victim"), "precious\n", 0600);
    const Case cases[] = {
        {"relative path", [] {}, "logs/out.log", "logs/out.log is not an absolute path"},
        {"NUL byte", [] {}, std::string("/tmp/a\0b", 8),
         std::string("/tmp/a\0b", 8) + " is not an absolute path"},
        {"a lone slash", [] {}, "/", "/ is not a plain absolute path"},
        {"a dot-dot piece", [] {}, logs + "/../out.log", logs + "/../out.log is not a plain absolute path"},
        {"a dot piece", [] {}, logs + "/./out.log", logs + "/./out.log is not a plain absolute path"},
        {"missing folder", [] {}, dir("missing/out.log"),
         dir("missing") + " does not exist; a missing directory is never created for a root job"},
        {"group-writable folder", [&] { makeFolder(dir("wide"), 0775); }, dir("wide/out.log"),
         dir("wide") + " is group- or other-writable (mode 0775)"},
        {"foreign folder",
         [&] {
             makeFolder(dir("theirs"));
             ASSERT_EQ(::chown(dir("theirs").c_str(), test::kNobodyUid, test::kNobodyGid), 0);
         },
         dir("theirs/out.log"), dir("theirs") + " is owned by uid 65534"},
        {"a file where a folder should be", [&] { test::writeFile(dir("plain"), "x", 0600); },
         dir("plain/out.log"), dir("plain") + " is not a directory"},
        {"foreign symlink on the way",
         [&] {
             ASSERT_EQ(::symlink(logs.c_str(), dir("theirlink").c_str()), 0);
             ASSERT_EQ(::lchown(dir("theirlink").c_str(), test::kNobodyUid, test::kNobodyGid), 0);
         },
         dir("theirlink/out.log"), dir("theirlink") + " is a symlink owned by uid 65534"},
        {"own symlink to a world-writable folder",
         [&] {
             makeFolder(dir("open"), 0777);
             ASSERT_EQ(::symlink(dir("open").c_str(), dir("ownlink").c_str()), 0);
         },
         dir("ownlink/out.log"), dir("open") + " is group- or other-writable (mode 0777)"},
        {"log is a symlink",
         [&] { ASSERT_EQ(::symlink(dir("victim").c_str(), dir("logs/link.log").c_str()), 0); },
         dir("logs/link.log"), dir("logs/link.log") + " is a symlink"},
        {"log is a hard link",
         [&] {
             test::writeFile(dir("logs/a.log"), "", 0600);
             ASSERT_EQ(::link(dir("logs/a.log").c_str(), dir("logs/b.log").c_str()), 0);
         },
         dir("logs/b.log"), dir("logs/b.log") + " has 2 links; a log with several links may be another file"},
        {"log is a FIFO", [&] { ASSERT_EQ(::mkfifo(dir("logs/fifo.log").c_str(), 0600), 0); },
         dir("logs/fifo.log"), dir("logs/fifo.log") + " is not a regular file"},
        {"log is a folder", [&] { makeFolder(dir("logs/sub.log")); }, dir("logs/sub.log"),
         dir("logs/sub.log") + " is not a regular file"},
        {"foreign log",
         [&] {
             test::writeFile(dir("logs/theirs.log"), "", 0600);
             ASSERT_EQ(::chown(dir("logs/theirs.log").c_str(), test::kNobodyUid, test::kNobodyGid), 0);
         },
         dir("logs/theirs.log"), dir("logs/theirs.log") + " is owned by uid 65534"},
        {"world-writable log", [&] { test::writeFile(dir("logs/open.log"), "", 0666); }, dir("logs/open.log"),
         dir("logs/open.log") + " is group- or other-writable (mode 0666)"},
        {"unreadable log name", [] {}, logs + "/" + longName,
         "cannot inspect " + logs + "/" + longName + ": " + errText(ENAMETOOLONG)},
    };
    const int descriptorsBefore = openDescriptorCount();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.setUp();
        EXPECT_EQ(refusalOf([&] { ::close(SecureLog::open(c.path, kRootOnly)); }), c.refusal);
        EXPECT_EQ(SecureLog::problem(c.path, kRootOnly), c.refusal);
    }
    EXPECT_EQ(openDescriptorCount(), descriptorsBefore);
    EXPECT_FALSE(test::exists(dir("missing")));
    EXPECT_FALSE(test::exists(dir("open/out.log")));
    EXPECT_EQ(test::readFile(dir("victim")), "precious\n");
}

TEST_F(SecureLogTest, FollowsAnOwnedSymlinkIntoAVerifiedFolder) {
    makeFolder(dir("real"));
    ASSERT_EQ(::symlink(dir("real").c_str(), dir("alias").c_str()), 0);
    const int fd = SecureLog::open(dir("alias/out.log"), kRootOnly);
    ASSERT_GE(fd, 0);
    ::close(fd);
    EXPECT_TRUE(test::exists(dir("real/out.log")));
}

TEST_F(SecureLogTest, AllowedOwnersDecideAcceptance) {
    test::writeFile(dir("logs/user.log"), "", 0600);
    ASSERT_EQ(::chown(dir("logs/user.log").c_str(), test::kNobodyUid, test::kNobodyGid), 0);
    EXPECT_EQ(SecureLog::problem(dir("logs/user.log"), {0, test::kNobodyUid}), std::nullopt);
    EXPECT_EQ(SecureLog::problem(dir("logs/user.log"), {test::kNobodyUid}), "/ is owned by uid 0");
}

// Someone swaps things in after the checks passed: the opening must judge
// what it actually opened and never follow a link.
TEST_F(SecureLogTest, ChangesRacingTheChecksNeverRedirectTheLog) {
    const std::string victim = dir("victim");
    const std::string log = dir("logs/out.log");
    struct Case {
        const char* what;
        SecureLogHooks hooks;
        std::string refusal;
    };
    const Case cases[] = {
        {"symlink planted at the log",
         {nullptr, [&] { ASSERT_EQ(::symlink(victim.c_str(), log.c_str()), 0); }},
         "cannot open " + log + ": " + errText(ELOOP)},
        {"hard link planted at the log",
         {nullptr, [&] { ASSERT_EQ(::link(victim.c_str(), log.c_str()), 0); }},
         log + " has 2 links; a log with several links may be another file"},
        {"FIFO planted at the log",
         {nullptr, [&] { ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0); }},
         log + " is not a regular file"},
        {"symlink planted in the resolved folder chain",
         {[&] {
              ASSERT_EQ(::rename(dir("logs").c_str(), dir("logs.old").c_str()), 0);
              ASSERT_EQ(::symlink(dir("elsewhere").c_str(), dir("logs").c_str()), 0);
          },
          nullptr},
         "cannot open " + dir("logs") + ": " + errText(ENOTDIR)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::writeFile(victim, "precious\n", 0600);
        makeFolder(dir("elsewhere"));
        const int descriptorsBefore = openDescriptorCount();
        // A FIFO opened for writing blocks until a reader comes: run in a
        // child with an alarm so that a hang fails instead of stalling.
        const int status = test::runInChild([&] {
            ::alarm(5);
            const std::string got = refusalOf([&] { ::close(SecureLog::open(log, kRootOnly, c.hooks)); });
            if (got != c.refusal) {
                std::fprintf(stderr, "refused with: %s\n", got.c_str());
                return 1;
            }
            return 0;
        });
        EXPECT_EQ(status, 0);
        EXPECT_EQ(openDescriptorCount(), descriptorsBefore);
        EXPECT_EQ(test::readFile(victim), "precious\n");
        EXPECT_FALSE(test::exists(dir("elsewhere/out.log")));
        // Reset for the next case.
        ::unlink(log.c_str());
        if (test::exists(dir("logs.old"))) {
            ::unlink(dir("logs").c_str());
            ASSERT_EQ(::rename(dir("logs.old").c_str(), dir("logs").c_str()), 0);
        }
        test::removeTree(dir("elsewhere"));
    }
}

TEST_F(SecureLogTest, AParentSwappedAfterTheWalkCannotMoveTheLog) {
    makeFolder(dir("elsewhere"));
    SecureLogHooks hooks;
    hooks.afterWalk = [&] {
        ASSERT_EQ(::rename(dir("logs").c_str(), dir("logs.old").c_str()), 0);
        ASSERT_EQ(::symlink(dir("elsewhere").c_str(), dir("logs").c_str()), 0);
    };
    const int fd = SecureLog::open(dir("logs/out.log"), kRootOnly, hooks);
    ASSERT_GE(fd, 0);
    ::close(fd);
    EXPECT_TRUE(test::exists(dir("logs.old/out.log")));
    EXPECT_FALSE(test::exists(dir("elsewhere/out.log")));
}

}  // namespace
}  // namespace marnow
