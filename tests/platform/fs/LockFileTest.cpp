/*
 * Checks that withLockFile runs a body while holding an flock on a file, and that each way of not
 * getting the lock surfaces as the right LedgerError. Contention comes from a HeldFlock, a nested
 * call or a forked child, since flock conflicts between separate open file descriptions. Failures
 * and timing go through FaultInjectingFileEnv, which can fail a chosen call, count calls and
 * replace real sleeping with a virtual clock. The last test covers the text and equality of
 * LedgerError itself.
 */
#include "MarnowPlatform/fs/LockFile.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "core/ledger/LedgerError.hpp"
#include "tests/platform/fs/FaultInjectingFileEnv.hpp"
#include "tests/support/TestSupport.hpp"

namespace marnow {
namespace {

using test::FaultInjectingFileEnv;
using test::FileOp;

using OtherHolder = test::HeldFlock;

// Runs an empty body and hands back the LedgerError thrown, so callers can compare it by value.
// Getting the lock is recorded with ADD_FAILURE, because the ASSERT macros need a function
// returning void. Any other exception type escapes to the test.
LedgerError lockError(const std::string& path, double wait, FileEnv& env = FileEnv::system()) {
    try {
        withLockFile(
            path, wait, [] {}, env);
    } catch (const LedgerError& e) {
        return e;
    }
    ADD_FAILURE() << "the lock was had";
    return LedgerError::io("");
}

TEST(LockFile, CreatesItsFolderAndFileAndReturnsTheBodysResult) {
    test::TempDir dir;
    const std::string lock = dir.file("run/sub.lock");
    EXPECT_EQ(withLockFile(lock, 0, [] { return 42; }), 42);
    struct stat info {};
    ASSERT_EQ(::stat(dir.file("run").c_str(), &info), 0);
    // The mask keeps the permission, setuid, setgid and sticky bits and drops the file type, which
    // is why S_ISREG is checked separately.
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    ASSERT_EQ(::stat(lock.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    // The lock file stays after use and is free again.
    OtherHolder again(lock);
}

TEST(LockFile, RefusesWhatIsNotAPlainLockFile) {
    test::TempDir dir;
    // A regular file where the folder should be is left alone.
    test::writeFile(dir.file("notdir"), "x");
    EXPECT_EQ(lockError(dir.file("notdir/x.lock"), 0),
              LedgerError::io("cannot open " + dir.file("notdir/x.lock") + ": " + std::strerror(ENOTDIR)));
    EXPECT_EQ(test::readFile(dir.file("notdir")), "x");

    // A symbolic link in place of the lock file is not followed.
    test::writeFile(dir.file("real.lock"), "");
    // The link's target exists and could be opened, so ELOOP can come only from refusing the link.
    ASSERT_EQ(::symlink(dir.file("real.lock").c_str(), dir.file("link.lock").c_str()), 0);
    EXPECT_EQ(lockError(dir.file("link.lock"), 0),
              LedgerError::io("cannot open " + dir.file("link.lock") + ": " + std::strerror(ELOOP)));

    // The folder cannot be made.
    FaultInjectingFileEnv env;
    env.failNext(FileOp::mkdir, EACCES);
    EXPECT_EQ(lockError(dir.file("new/x.lock"), 0, env),
              LedgerError::io("cannot create " + dir.file("new") + ": " + std::strerror(EACCES)));

    // flock itself fails.
    env.failNext(FileOp::flock, ENOLCK);
    // ENOLCK is not contention, so it must come back as an io error and not be retried into a
    // lockTimeout.
    EXPECT_EQ(lockError(dir.file("x.lock"), 0, env),
              LedgerError::io("cannot lock " + dir.file("x.lock") + ": " + std::strerror(ENOLCK)));
}

TEST(LockFile, AZeroWaitMakesExactlyOneAttempt) {
    test::TempDir dir;
    const std::string lock = dir.file("x.lock");
    OtherHolder other(lock);
    FaultInjectingFileEnv env;
    env.useVirtualClock();
    bool ran = false;
    try {
        withLockFile(
            lock, 0, [&] { ran = true; }, env);
        ADD_FAILURE() << "the lock was had";
    } catch (const LedgerError& e) {
        EXPECT_EQ(e, LedgerError::lockTimeout());
        EXPECT_EQ(e.describe(), "lockTimeout");
    }
    EXPECT_FALSE(ran);
    // The first attempt fails with the deadline already reached, so there is neither a sleep nor a
    // second attempt.
    EXPECT_EQ(env.calls(FileOp::flock), 1);
    EXPECT_EQ(env.slept().count(), 0);
    EXPECT_EQ(env.calls(FileOp::close), 1);  // the descriptor is not leaked
}

TEST(LockFile, WaitsInFiveMillisecondStepsUntilTheDeadline) {
    test::TempDir dir;
    const std::string lock = dir.file("x.lock");
    OtherHolder other(lock);
    FaultInjectingFileEnv env;
    env.useVirtualClock();  // ten seconds pass without anyone waiting for them
    EXPECT_EQ(lockError(lock, 10.0, env), LedgerError::lockTimeout());
    EXPECT_EQ(env.slept(), std::chrono::seconds(10));
    // Ten seconds in 5 ms steps make 2000 sleeps, plus the attempt made before the first sleep:
    // 2001.
    EXPECT_EQ(env.calls(FileOp::flock), 2001);
}

TEST(LockFile, IsHadSoonAfterTheHolderLetsGo) {
    test::TempDir dir;
    const std::string lock = dir.file("x.lock");
    auto other = std::make_unique<OtherHolder>(lock);
    FaultInjectingFileEnv env;
    std::atomic<bool> ran{false};
    std::thread waiter([&] {
        withLockFile(
            lock, 30.0, [&] { ran = true; }, env);
    });
    // A third flock call means the first two were refused, so the waiter is really polling before
    // the holder lets go. This test runs on real time, with 30 seconds as the upper limit.
    while (env.calls(FileOp::flock) < 3) {
        std::this_thread::yield();
    }
    EXPECT_FALSE(ran);
    other->release();
    waiter.join();
    EXPECT_TRUE(ran);
}

TEST(LockFile, ExcludesOtherDescriptionsEvenInOneProcessAndIsNotReentrant) {
    test::TempDir dir;
    const std::string lock = dir.file("x.lock");
    withLockFile(lock, 0, [&] {
        // The nested call opens the file afresh, and its flock conflicts with the outer one
        // although the same thread holds both. A wait without a deadline would hang here.
        EXPECT_EQ(lockError(lock, 0), LedgerError::lockTimeout());
        EXPECT_EQ(lockError(lock, 0.02), LedgerError::lockTimeout());
    });
}

TEST(LockFile, TheBodysErrorPassesThroughAfterTheLockIsFree) {
    test::TempDir dir;
    const std::string lock = dir.file("x.lock");
    try {
        withLockFile(lock, 0, []() -> int { throw std::runtime_error("body failed"); });
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "body failed");
        // Taking the lock inside the handler shows that unwinding released it before the exception
        // arrived.
        OtherHolder free(lock);  // free again when the error arrives
    }
    // A LedgerError of the body is not confused with the lock's own.
    try {
        withLockFile(lock, 0, [] { throw LedgerError::corrupt("bad ledger"); });
    } catch (const LedgerError& e) {
        EXPECT_EQ(e, LedgerError::corrupt("bad ledger"));
    }
}

TEST(LockFile, ExcludesOtherProcesses) {
    test::TempDir dir;
    const std::string lock = dir.file("x.lock");
    int pipeFds[2];
    ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(pipeFds[0]);
        // The byte is sent from inside the body, so once the parent has read it the child is known
        // to hold the lock.
        withLockFile(lock, 0, [&] {
            char c = 'x';
            (void)::write(pipeFds[1], &c, 1);
            ::pause();  // held until killed
        });
        ::_exit(0);
    }
    ::close(pipeFds[1]);
    char c = 0;
    // With the parent's write end closed, a child that dies before writing gives end of file (0)
    // here instead of blocking the test.
    ASSERT_EQ(::read(pipeFds[0], &c, 1), 1);
    ::close(pipeFds[0]);
    EXPECT_EQ(lockError(lock, 0), LedgerError::lockTimeout());
    ::kill(child, SIGKILL);
    // SIGKILL lets the child run no destructors, so the release checked below comes from the
    // kernel closing its descriptors. Reaping the child first makes sure that has happened.
    int status = 0;
    ::waitpid(child, &status, 0);
    // The lock dies with its holder.
    EXPECT_EQ(withLockFile(lock, 1.0, [] { return 1; }), 1);
}

TEST(LedgerErrorText, NamesTheCaseAndQuotesTheMessage) {
    EXPECT_EQ(LedgerError::io("cannot write \"x\"").describe(), R"(io("cannot write \"x\""))");
    EXPECT_EQ(LedgerError::corrupt("not a regular file").describe(), R"(corrupt("not a regular file"))");
    // Equal messages are not enough for equality: the case counts too.
    EXPECT_NE(LedgerError::io("a"), LedgerError::corrupt("a"));
}

}  // namespace
}  // namespace marnow
