#include "MarnowPlatform/launch/SpawnRecordFile.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/TestSupport.hpp"

namespace marnow {
namespace {

const SpawnRecord kRecord("com.example.job", 4242, 4242, ProcessStartTime{812, 5000}, Date(1700000000.5));

TEST(SpawnRecordFile, WritesAPrivateRecordInANewPrivateFolderOverAStaleTemporaryFile) {
    test::TempDir dir;
    const std::string path = SpawnRecord::path(dir.path(), "com.example.job");
    const std::string temporary = dir.file("state/spawn/.com.example.job.json.tmp");
    ASSERT_EQ(SpawnRecordFile::temporaryPath(path), temporary);

    SpawnRecordFile::write(kRecord, path);
    struct stat st {};
    ASSERT_EQ(::stat(dir.file("state/spawn").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(test::readFile(path), kRecord.encoded());
    EXPECT_EQ(SpawnRecordFile::read(path), kRecord);

    // An interrupted earlier write left its temporary file behind.
    test::writeFile(temporary, std::string(10000, 'x'), 0644);
    SpawnRecord next = kRecord;
    next.pid = 5000;
    SpawnRecordFile::write(next, path);
    EXPECT_EQ(SpawnRecordFile::read(path), next);
    EXPECT_FALSE(test::exists(temporary));
}

TEST(SpawnRecordFile, ReportsAFailedWriteAndLeavesNothingBehind) {
    test::TempDir dir;
    test::writeFile(dir.file("state"), "", 0600);
    try {
        SpawnRecordFile::write(kRecord, dir.file("state/spawn/a.json"));
        ADD_FAILURE();
    } catch (const StateFileSystemError& error) {
        EXPECT_EQ(error.code(), ENOTDIR);
        EXPECT_EQ(error.description(), "mkdir " + dir.file("state") + ": " + ::strerror(ENOTDIR));
    }
    // The rename fails onto a folder: the temporary file is removed.
    ASSERT_EQ(::mkdir(dir.file("spawn").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(dir.file("spawn/a.json").c_str(), 0700), 0);
    test::writeFile(dir.file("spawn/a.json/keep"), "", 0600);
    EXPECT_THROW(SpawnRecordFile::write(kRecord, dir.file("spawn/a.json")), StateFileSystemError);
    EXPECT_FALSE(test::exists(dir.file("spawn/.a.json.tmp")));
}

TEST(SpawnRecordFile, ReadsNothingFromWhatIsNotARecord) {
    test::TempDir dir;
    test::writeFile(dir.file("garbage.json"), "{\"pid\":", 0600);
    test::writeFile(dir.file("huge.json"), kRecord.encoded() + std::string(70000, ' '), 0600);
    ASSERT_EQ(::mkdir(dir.file("folder.json").c_str(), 0700), 0);
    for (const char* name : {"missing.json", "garbage.json", "huge.json", "folder.json"}) {
        EXPECT_EQ(SpawnRecordFile::read(dir.file(name)), std::nullopt) << name;
    }
}

}  // namespace
}  // namespace marnow
