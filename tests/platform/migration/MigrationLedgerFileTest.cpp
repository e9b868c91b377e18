/*
 * Tests a ledger of migration records stored as a JSON file, with one lock file for changes to the
 * ledger and another for whole operations. Reads return a LoadResult that is ok, missing or
 * corrupt with a reason, while update() and exclusive() report trouble by throwing LedgerError. An
 * update takes the ledger lock, loads the file, runs the caller's body on the loaded ledger and
 * replaces the file if needed. Tests that touch the disk work in their own temporary directory,
 * and those that need a failing system call or a long wait pass in a FaultInjectingFileEnv.
 */
#include "MarnowPlatform/migration/MigrationLedgerFile.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "core/ledger/LedgerError.hpp"
#include "tests/platform/fs/FaultInjectingFileEnv.hpp"
#include "tests/support/TestSupport.hpp"

namespace marnow {
namespace {

using LoadResult = MigrationLedgerFile::LoadResult;
using test::FaultInjectingFileEnv;
using test::FileOp;

// Only the label and state vary. The fixed values, such as "ab" and 7, are repeated in the
// hand-written JSON of UpdateWritesOnlyWhatChanged, so a change here must be made there too.
MigrationRecord record(std::string label, OwnedLabelState state) {
    return MigrationRecord{std::move(label), state, "/p.plist", "ab", {}, false, false, {}, 7};
}

// One reason covers an empty file, another schema number and text that is not JSON; update()
// throws with the same reason.
const std::string kNotALedger = "not a migration ledger of schema 1";

TEST(MigrationLedgerFile, PathsAreTheSupportDirectoryAsGiven) {
    const MigrationLedgerFile file("/x/y/");
    // The directory is joined with a slash and not normalised, so "/x/y/" gives a double slash,
    // which POSIX resolves like a single one.
    EXPECT_EQ(file.path(), "/x/y//migration-ledger.json");
    EXPECT_EQ(file.lockPath(), "/x/y//migration-ledger.lock");
    EXPECT_EQ(file.operationLockPath(), "/x/y//migration.lock");
}

TEST(MigrationLedgerFile, BoundedRead) {
    test::TempDir dir;
    const MigrationLedgerFile file(dir.path());
    EXPECT_EQ(file.read(), LoadResult::missing());
    // state() has no error result: a missing file, a corrupt one and an unlisted label all give
    // imported.
    EXPECT_EQ(file.state("a"), OwnedLabelState::imported);

    const MigrationLedger ledger({record("a", OwnedLabelState::shadow)});
    test::writeFile(file.path(), ledger.encoded());
    EXPECT_EQ(file.read(), LoadResult::ok(ledger));
    EXPECT_EQ(file.state("a"), OwnedLabelState::shadow);
    EXPECT_EQ(file.state("b"), OwnedLabelState::imported);
    EXPECT_EQ(readBoundedStateFile(file.path()), LoadResult::ok(ledger));

    // A link, even to a valid ledger, is not read.
    const std::string real = dir.file("real.json");
    test::writeFile(real, ledger.encoded());
    ASSERT_EQ(::unlink(file.path().c_str()), 0);
    ASSERT_EQ(::symlink(real.c_str(), file.path().c_str()), 0);
    EXPECT_EQ(file.read(), LoadResult::corrupt("not a regular file"));
    EXPECT_EQ(file.state("a"), OwnedLabelState::imported);
    ASSERT_EQ(::unlink(file.path().c_str()), 0);
    ASSERT_EQ(::mkdir(file.path().c_str(), 0700), 0);
    EXPECT_EQ(file.read(), LoadResult::corrupt("not a regular file"));
    ASSERT_EQ(::rmdir(file.path().c_str()), 0);
    // A plain blocking open of a FIFO waits for a writer, so this case would hang if read() opened
    // the path that way before checking its type.
    ASSERT_EQ(::mkfifo(file.path().c_str(), 0600), 0);
    EXPECT_EQ(file.read(), LoadResult::corrupt("not a regular file"));
    ASSERT_EQ(::unlink(file.path().c_str()), 0);

    // 4 MiB exactly is read (and is no ledger here); one byte more is not.
    std::string big = ledger.encoded();
    // JSON allows trailing spaces, so the text padded to 4 * 1024 * 1024 = 4194304 bytes still
    // decodes to the same ledger. At 4194305 bytes the content is as valid as before, and size
    // alone decides.
    big.resize(4194304, ' ');
    test::writeFile(file.path(), big);
    EXPECT_EQ(file.read(), LoadResult::ok(ledger));
    big.push_back(' ');
    test::writeFile(file.path(), big);
    EXPECT_EQ(file.read(), LoadResult::corrupt("larger than 4 MiB"));

    test::writeFile(file.path(), "");
    EXPECT_EQ(file.read(), LoadResult::corrupt(kNotALedger));
    test::writeFile(file.path(), R"({"schema": 2, "records": []})");
    EXPECT_EQ(file.read(), LoadResult::corrupt(kNotALedger));
    EXPECT_EQ(file.state("a"), OwnedLabelState::imported);
}

TEST(MigrationLedgerFile, ReadFailures) {
    test::TempDir dir;
    FaultInjectingFileEnv env;
    const MigrationLedgerFile file(dir.path(), env);
    test::writeFile(file.path(), MigrationLedger().encoded());
    // Each armed fault is spent by the read() after it, which the final ok result confirms. Only
    // the lstat failure carries the errno text.
    env.failNext(FileOp::lstat, EACCES);
    EXPECT_EQ(file.read(), LoadResult::corrupt(std::string("cannot inspect: ") + std::strerror(EACCES)));
    env.failNext(FileOp::read, EIO);
    EXPECT_EQ(file.read(), LoadResult::corrupt("cannot read"));
    env.failNext(FileOp::open, EACCES);
    EXPECT_EQ(file.read(), LoadResult::corrupt("cannot read"));
    EXPECT_EQ(file.read(), LoadResult::ok(MigrationLedger()));
}

TEST(MigrationLedgerFile, UpdateWritesOnlyWhatChanged) {
    test::TempDir dir;
    const std::string support = dir.file("support");
    const MigrationLedgerFile file(support);
    // The first lock makes the support directory, 0700; read() does not.
    EXPECT_EQ(file.read(), LoadResult::missing());
    EXPECT_FALSE(test::exists(support));

    // A no-op on a missing ledger creates it, empty.
    const MigrationLedger empty = file.update([](MigrationLedger&) {});
    EXPECT_EQ(empty, MigrationLedger());
    struct stat info {};
    ASSERT_EQ(::stat(support.c_str(), &info), 0);
    // The mask 07777 drops the file type bits and keeps the permission, set-id and sticky bits.
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    EXPECT_EQ(test::readFile(file.path()), "{\n  \"records\": [],\n  \"schema\": 1\n}\n");
    ASSERT_EQ(::stat(file.lockPath().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);

    const MigrationLedger one =
        file.update([](MigrationLedger& ledger) { ledger.upsert(record("b", OwnedLabelState::cutover)); });
    EXPECT_EQ(one.records.size(), 1u);
    EXPECT_EQ(file.read(), LoadResult::ok(one));

    // A no-op on an existing ledger writes nothing: the file keeps its inode
    // and bytes even when they are laid out differently.
    const std::string compact =
        R"({"records":[{"label":"b","state":"cutover","plist":"/p.plist","sha256":"ab","wasLoaded":false,)"
        R"("launchdDisabled":false,"updatedAt":7}],"schema":1})";
    // This is the same record as in one, with other key order and spacing. Rewriting it in place
    // would change the bytes, and replacing it by rename would change the inode.
    test::writeFile(file.path(), compact);
    struct stat before {};
    ASSERT_EQ(::stat(file.path().c_str(), &before), 0);
    EXPECT_EQ(file.update([](MigrationLedger&) {}), one);
    struct stat after {};
    ASSERT_EQ(::stat(file.path().c_str(), &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(test::readFile(file.path()), compact);

    // A corrupt ledger is never overwritten.
    test::writeFile(file.path(), "{ broken");
    bool ran = false;
    try {
        file.update([&](MigrationLedger& ledger) {
            ran = true;
            ledger.upsert(record("c", OwnedLabelState::shadow));
        });
        ADD_FAILURE() << "updated a corrupt ledger";
    } catch (const LedgerError& e) {
        EXPECT_EQ(e, LedgerError::corrupt(kNotALedger));
    }
    // The load fails before the body is called, so a body never sees a ledger made up in place of
    // an unreadable one.
    EXPECT_FALSE(ran);
    EXPECT_EQ(test::readFile(file.path()), "{ broken");
}

TEST(MigrationLedgerFile, AFailedWriteLeavesThePreviousFile) {
    test::TempDir dir;
    FaultInjectingFileEnv env;
    const MigrationLedgerFile file(dir.path(), env);
    file.update([](MigrationLedger& ledger) { ledger.upsert(record("a", OwnedLabelState::shadow)); });
    const std::string before = test::readFile(file.path());
    // Armed after the first update, which needs its own rename to succeed. Failing at the rename
    // shows that the new content does not touch the ledger's path before that step.
    env.failNext(FileOp::rename, EIO);
    EXPECT_THROW(
        file.update([](MigrationLedger& ledger) { ledger.upsert(record("b", OwnedLabelState::shadow)); }),
        LedgerError);
    EXPECT_EQ(test::readFile(file.path()), before);
}

TEST(MigrationLedgerFile, OperationLockFromAShellFailsAtOnce) {
    if (!test::ShellFlock::available()) {
        GTEST_SKIP() << "the flock command is not installed";
    }
    test::TempDir dir;
    const MigrationLedgerFile file(dir.path());
    // exclusive() hands back the body's value. This call must come before the shell takes the
    // lock.
    EXPECT_EQ(file.exclusive([] { return 5; }), 5);
    test::ShellFlock shell(file.operationLockPath(), 30);
    ASSERT_TRUE(shell.held());
    FaultInjectingFileEnv env;
    // With the virtual clock, any waiting would show up in slept().
    env.useVirtualClock();
    const MigrationLedgerFile watched(dir.path(), env);
    bool ran = false;
    try {
        watched.exclusive([&] { ran = true; });
        ADD_FAILURE() << "the operation lock was had";
    } catch (const LedgerError& e) {
        EXPECT_EQ(e, LedgerError::lockTimeout());
    }
    EXPECT_FALSE(ran);
    // One flock attempt and no sleep: the operation lock is not retried, unlike the ledger lock.
    // Both counts are checked before the update below, which takes a lock through the same env.
    EXPECT_EQ(env.calls(FileOp::flock), 1);
    EXPECT_EQ(env.slept().count(), 0);
    // The ledger lock is a different file: updates still go ahead.
    EXPECT_NO_THROW(watched.update([](MigrationLedger&) {}));
}

TEST(MigrationLedgerFile, LedgerLockHeldPastTenSecondsTimesOut) {
    test::TempDir dir;
    FaultInjectingFileEnv env;
    // The ten seconds pass on the virtual clock, so the test does not really wait for them.
    env.useVirtualClock();
    const MigrationLedgerFile file(dir.path(), env);
    test::HeldFlock other(file.lockPath());
    bool ran = false;
    try {
        file.update([&](MigrationLedger&) { ran = true; });
        ADD_FAILURE() << "the ledger lock was had";
    } catch (const LedgerError& e) {
        EXPECT_EQ(e, LedgerError::lockTimeout());
    }
    EXPECT_FALSE(ran);
    EXPECT_EQ(env.slept(), std::chrono::seconds(10));
    // The timeout comes before any write, so not even an empty ledger is created.
    EXPECT_FALSE(test::exists(file.path()));
    // The body's own error passes through the operation lock, released.
    EXPECT_THROW(file.exclusive([]() -> int { throw std::runtime_error("body"); }), std::runtime_error);
    // This would throw lockTimeout if the failed body had left the operation lock held. It also
    // succeeds while other still holds the ledger lock.
    EXPECT_EQ(file.exclusive([] { return 1; }), 1);
}

}  // namespace
}  // namespace marnow
