// The helper's pid file: written whole, never through a link, and removed
// only by the helper it names.
#include "MarnowPlatform/helper/HelperPidFile.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <vector>

#include "tests/support/TestSupport.hpp"

namespace marnow {
namespace {

mode_t modeOf(const std::string& path) {
    struct stat info {};
    ::lstat(path.c_str(), &info);
    return info.st_mode & 07777;
}

TEST(HelperPidFileTest, LiesBesideTheSocketAndNamesThePidWhole) {
    EXPECT_EQ(HelperPidFile::pathFor("/var/run/com.tandry.quillon.helper.sock"),
              "/var/run/com.tandry.quillon.helper.sock.pid");
    test::TempDir dir("helper-pid");
    const std::string path = HelperPidFile::pathFor(dir.file("h.sock"));
    // A file left by a helper that died names another pid: it is replaced.
    test::writeFile(path, "999999999\n", 0600);
    const HelperPidFile file(path, 4242);
    ASSERT_FALSE(file.write().has_value());
    EXPECT_EQ(test::readFile(path), "4242\n");
    EXPECT_EQ(modeOf(path), 0644u);
    // Nothing but the file itself is left in the folder (no temporary).
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        names.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(names, std::vector<std::string>{"h.sock.pid"});

    // A link at the path is replaced, never written through.
    const std::string elsewhere = dir.file("elsewhere");
    test::writeFile(elsewhere, "keep\n", 0644);
    ASSERT_EQ(::unlink(path.c_str()), 0);
    ASSERT_EQ(::symlink(elsewhere.c_str(), path.c_str()), 0);
    ASSERT_FALSE(file.write().has_value());
    EXPECT_EQ(test::readFile(elsewhere), "keep\n");
    EXPECT_EQ(test::readFile(path), "4242\n");

    // A folder that is not there: the failure comes back, nothing is written.
    const HelperPidFile nowhere(dir.file("missing/h.sock.pid"), 4242);
    const auto failed = nowhere.write();
    ASSERT_TRUE(failed.has_value());
    EXPECT_EQ(failed->error, ENOENT);
}

TEST(HelperPidFileTest, IsRemovedOnlyByTheHelperItNames) {
    test::TempDir dir("helper-pid");
    const std::string path = dir.file("h.sock.pid");
    const HelperPidFile mine(path, 4242);
    struct Case {
        const char* name;
        std::optional<std::string> onDisk;  // nothing: no file
        bool removed;
    };
    for (const auto& c : std::vector<Case>{
             {"its own pid", "4242\n", true},
             {"the next helper's pid", "4343\n", false},
             {"a pid that only begins like its own", "42420\n", false},
             {"no file", std::nullopt, false},
         }) {
        SCOPED_TRACE(c.name);
        ::unlink(path.c_str());
        if (c.onDisk) {
            test::writeFile(path, *c.onDisk, 0644);
        }
        EXPECT_EQ(mine.remove(), c.removed);
        EXPECT_EQ(test::exists(path), c.onDisk.has_value() && !c.removed);
    }
    // A link that leads to a file naming this pid is not this helper's file.
    const std::string target = dir.file("target");
    test::writeFile(target, "4242\n", 0644);
    ::unlink(path.c_str());
    ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
    EXPECT_FALSE(mine.remove());
    EXPECT_TRUE(test::exists(target));
}

}  // namespace
}  // namespace marnow
