#include "MarnowPlatform/notes/JobNotesFile.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "tests/support/TestSupport.hpp"

namespace marnow {
namespace {

using Status = JobNotesFile::ReadResult::Status;

const char* const kShipped = R"({
  "com.example.backup": {"displayName": "Backup", "summary": "shipped", "recommendedMode": "calendar",
                         "calendar": "02:00", "reason": "quiet hours"},
  "com.example.sync": {"displayName": "Sync", "summary": "shipped", "recommendedMode": "interval",
                       "recommendedInterval": 900, "reason": "often enough"}
})";

const char* const kOverride = R"({
  "com.example.backup": {"summary": "mine", "recommendedMode": "manual", "reason": "I run it myself"},
  "com.example.mine": {"displayName": "Mine", "summary": "mine", "recommendedMode": "continuous", "reason": "r"}
})";

// One good note and one without a summary.
const char* const kBrokenOverride = R"({
  "com.example.backup": {"summary": "mine", "recommendedMode": "manual", "reason": "r"},
  "com.example.sync": {"recommendedMode": "manual", "reason": "r"}
})";

TEST(JobNotesFile, MergesTheShippedNotesWithTheUsersOverride) {
    test::TempDir dir;
    const std::string shipped = dir.file("shipped.json");
    const std::string override = JobNotesFile::overridePath(dir.path());
    EXPECT_EQ(override, dir.path() + "/job-notes.json");

    test::writeFile(shipped, kShipped);
    const JobNotes shippedOnly = JobNotesFile::merged(shipped, override);
    EXPECT_EQ(shippedOnly, JobNotes::decode(kShipped)) << "a missing override leaves the shipped notes";

    test::writeFile(override, kOverride);
    const JobNotes merged = JobNotesFile::merged(shipped, override);
    ASSERT_EQ(merged.entries.size(), 3u);
    EXPECT_EQ(merged.entries.at("com.example.backup").summary, "mine");
    EXPECT_EQ(merged.displayName("com.example.backup"), "Backup")
        << "from the label: the override has no name";
    EXPECT_EQ(merged.entries.at("com.example.sync").summary, "shipped");
    EXPECT_EQ(merged.displayName("com.example.mine"), "Mine");

    EXPECT_EQ(JobNotesFile::merged(std::nullopt, override), JobNotes::decode(kOverride));

    test::writeFile(override, kBrokenOverride);
    EXPECT_EQ(JobNotesFile::merged(shipped, override), JobNotes::decode(kShipped))
        << "one malformed note voids the whole override";

    test::writeFile(override, kOverride);
    test::writeFile(shipped, "{\"com.example.backup\": ");
    EXPECT_EQ(JobNotesFile::merged(shipped, override), JobNotes::decode(kOverride))
        << "a broken shipped file leaves only the override";

    EXPECT_EQ(JobNotesFile::merged(dir.file("none.json"), dir.file("none-either.json")), JobNotes{});
}

TEST(JobNotesFile, ReadSaysWhyAFileGaveNoNotes) {
    test::TempDir dir;

    const auto missing = JobNotesFile::read(dir.file("job-notes.json"));
    EXPECT_EQ(missing.status, Status::missing);
    EXPECT_TRUE(missing.notes.entries.empty());

    test::writeFile(dir.file("bad.json"), R"({"com.example.x": {"summary": "s"}})");
    const auto corrupt = JobNotesFile::read(dir.file("bad.json"));
    EXPECT_EQ(corrupt.status, Status::corrupt);
    EXPECT_EQ(
        corrupt.message,
        dir.file("bad.json") + ": job note \"com.example.x\" has no \"recommendedMode\"; no notes were read");
    EXPECT_TRUE(corrupt.notes.entries.empty());

    ASSERT_EQ(::mkdir(dir.file("folder.json").c_str(), 0700), 0);
    const auto folder = JobNotesFile::read(dir.file("folder.json"));
    EXPECT_EQ(folder.status, Status::unreadable);
    EXPECT_EQ(folder.message, "cannot read job notes " + dir.file("folder.json") +
                                  ": not a regular file; no notes were read");

    // A FIFO is refused at once; it is never waited on for a writer.
    ASSERT_EQ(::mkfifo(dir.file("fifo.json").c_str(), 0600), 0);
    EXPECT_EQ(JobNotesFile::read(dir.file("fifo.json")).status, Status::unreadable);
    EXPECT_EQ(JobNotesFile::load(dir.file("fifo.json")), JobNotes{});

    test::writeFile(dir.file("real.json"), kOverride);
    ASSERT_EQ(::symlink(dir.file("real.json").c_str(), dir.file("link.json").c_str()), 0);
    const auto linked = JobNotesFile::read(dir.file("link.json"));
    EXPECT_EQ(linked.status, Status::ok);
    EXPECT_EQ(linked.notes, JobNotes::decode(kOverride));
    EXPECT_TRUE(linked.message.empty());
}

TEST(JobNotesFile, AFileTheUserMayNotReadGivesNoNotes) {
    if (!test::runningAsRoot()) {
        GTEST_SKIP() << "needs root to run the reader as another user";
    }
    test::TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const std::string path = dir.file("job-notes.json");
    test::writeFile(path, kOverride, 0600);
    const std::string expected =
        "cannot read job notes " + path + ": " + std::strerror(EACCES) + "; no notes were read";
    const int status = test::runAsUnprivileged([&] {
        const auto result = JobNotesFile::read(path);
        if (result.status != Status::unreadable || result.message != expected) {
            return 1;
        }
        return JobNotesFile::merged(path, path) == JobNotes{} ? 0 : 2;
    });
    EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace marnow
