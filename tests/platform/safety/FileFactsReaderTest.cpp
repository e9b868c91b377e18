/*
 * Sets up real files, folders, links and ACLs and checks which of them stop a launch. Most tests
 * go through check(), which feeds facts read from the disk to the permission policy and returns
 * the first problem found; others call the readers directly. The fixture needs root, since files
 * must be given to other users, and one test then repeats the checks from an unprivileged user.
 * The ACL tests at the end need no root and tell a list that is absent from one that was read and
 * one that could not be read.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "MarnowPlatform/linux/PosixACL.hpp"
#include "MarnowPlatform/safety/FileFactsReader.hpp"
#include "core/safety/LaunchPermissionPolicy.hpp"
#include "tests/support/TestSupport.hpp"

namespace marnow {
namespace {

using test::kNobodyUid;

// Runs the command through the shell. A failure is fatal only to this helper: the calling test is
// marked as failed but carries on with its next line.
void run(const std::string& command) {
    ASSERT_EQ(std::system(command.c_str()), 0) << command;  // NOLINT(concurrency-mt-unsafe)
}

// Enough for the paths made here; a path that itself holds a single quote would break out of the
// quoting.
std::string quoted(const std::string& path) {
    return "'" + path + "'";
}

// mkdir applies the umask, so the mode is set again by chmod: with a umask of 022, a folder asked
// for as 01777 would otherwise end up as 01755. The group is set to 0 whoever the owner is.
void makeFolder(const std::string& path, mode_t mode, uid_t owner = 0) {
    ASSERT_EQ(::mkdir(path.c_str(), mode), 0) << path;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    ASSERT_EQ(::chown(path.c_str(), owner, 0), 0);
}

// The same uid goes to the policy and to the reader, so both judge from the side of one job user.
// An empty result means that nothing stands against the launch.
std::optional<UnsafePermission> check(const std::string& target, std::uint32_t jobUid,
                                      std::vector<std::string> entryDirectories = {}) {
    return LaunchPermissionPolicy{jobUid}.firstProblem(
        LaunchTargets{{target}, {}, std::move(entryDirectories)}, FileFactsReader::forJob(jobUid));
}

class FileFactsReaderTest : public ::testing::Test {
  protected:
    // A skip here also keeps the test body from running, so no body meets an empty scratch_.
    void SetUp() override {
        if (!test::runningAsRoot()) {
            GTEST_SKIP() << "needs root to chown fixtures to another user";
        }
        scratch_ = std::make_unique<test::RootOwnedScratch>();
    }

    // A root-owned 0755 folder with a root-owned 0755 program in it.
    std::string program(const std::string& folder) {
        const std::string dir = scratch_->file(folder);
        makeFolder(dir, 0755);
        const std::string file = dir + "/tool";
        test::writeFile(file, "#!/bin/sh\n", 0755);
        return file;
    }

    // Held by pointer because it may only be made once the test is known to run as root.
    std::unique_ptr<test::RootOwnedScratch> scratch_;
};

TEST_F(FileFactsReaderTest, RefusesRealModesOwnersAndACLEntries) {
    // Each case starts from an acceptable program and arrange spoils, or harmlessly changes, one
    // thing about it. The same change can be judged differently by jobUid: a program owned by
    // 65534 is refused for a job of root and accepted for a job of that user.
    struct Case {
        const char* name;
        std::function<void(const std::string& file)> arrange;
        std::uint32_t jobUid;
        const char* why;  // nullptr: the launch may proceed
    };
    // Granting a named user or group write also widens the ACL mask, which shows as the group
    // write bit. The expected reason must still name the entry and not say "group-writable". In
    // the last case the mask is set to r-x, so rwx comes down to r-x and no write is left.
    const Case cases[] = {
        {"root program", [](const std::string&) {}, 0, nullptr},
        {"group write bit", [](const std::string& f) { ::chmod(f.c_str(), 0775); }, 0, "group-writable"},
        {"other write bit", [](const std::string& f) { ::chmod(f.c_str(), 0757); }, 0, "other-writable"},
        {"foreign owner", [](const std::string& f) { (void)::chown(f.c_str(), kNobodyUid, 0); }, 0,
         "owned by uid 65534"},
        {"the job user's own program", [](const std::string& f) { (void)::chown(f.c_str(), kNobodyUid, 0); },
         kNobodyUid, nullptr},
        {"named user granted write", [](const std::string& f) { run("setfacl -m u:65534:rwx " + quoted(f)); },
         0, "has an ACL that lets another principal write (allow user uid 65534 write)"},
        {"named group granted write", [](const std::string& f) { run("setfacl -m g:20:w " + quoted(f)); }, 0,
         "has an ACL that lets another principal write (allow group gid 20 write)"},
        {"named user without write", [](const std::string& f) { run("setfacl -m u:65534:rx " + quoted(f)); },
         0, nullptr},
        {"write taken away by the mask",
         [](const std::string& f) { run("setfacl -m u:65534:rwx,m::rx " + quoted(f)); }, 0, nullptr},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for each case, so that no change carries over into the next.
        const std::string file = program("case" + std::to_string(index++));
        c.arrange(file);
        const auto problem = check(file, c.jobUid);
        if (c.why == nullptr) {
            // The message is only evaluated when the comparison fails, which is when there is a
            // problem to ask.
            EXPECT_EQ(problem, std::nullopt) << problem->message();
            continue;
        }
        ASSERT_TRUE(problem);
        EXPECT_EQ(problem->path, file);
        EXPECT_EQ(problem->why, c.why);
        EXPECT_FALSE(problem->unverifiable);
    }
}

TEST_F(FileFactsReaderTest, ACLFindingCarriesTheRealModeInItsMessage) {
    const std::string file = program("acl");
    run("setfacl -m u:65534:rwx " + quoted(file));
    const auto problem = check(file, 0);
    ASSERT_TRUE(problem);
    // The mask shows in the group bits, as ls shows it.
    EXPECT_EQ(problem->message(),
              "unsafePermissions: " + file +
                  " has an ACL that lets another principal write (allow user uid 65534 write) "
                  "(mode 0775, uid 0); the job was not started");
}

TEST_F(FileFactsReaderTest, FolderDefaultACLCountsForEverythingBelowIt) {
    const std::string file = program("inherits");
    const std::string folder = scratch_->file("inherits");
    // The -d option sets only the list that new entries in the folder inherit. The folder's own
    // mode and access list stay as they were, so the default list alone must bring about the
    // refusal.
    run("setfacl -d -m u:65534:rwx " + quoted(folder));
    const auto problem = check(file, 0);
    ASSERT_TRUE(problem);
    // The target is the program, yet the problem lies with the folder above it, and the path has
    // to say so.
    EXPECT_EQ(problem->path, folder);
    EXPECT_EQ(problem->why,
              "has an ACL that lets another principal write (default ACL: allow user uid 65534 write)");
    // The same default list on a file is impossible, and the program itself,
    // made before it, is clean.
    EXPECT_EQ(FileFactsReader::foreignWriteACL(file, 0), std::nullopt);
}

TEST_F(FileFactsReaderTest, LinksAndStickyFoldersFollowTheirOwnRules) {
    const std::string file = program("links");
    const std::string link = scratch_->file("links/alias");
    ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);
    EXPECT_EQ(check(link, 0), std::nullopt);  // a root link with mode 0777
    // The facts describe the link itself; followed to the program, they would show a regular file.
    const auto facts = FileFactsReader::lstatFacts(link, 0);
    ASSERT_TRUE(facts);
    EXPECT_TRUE(S_ISLNK(facts->mode));
    // lchown changes the owner of the link, where chown would follow it and give away the program.
    ASSERT_EQ(::lchown(link.c_str(), kNobodyUid, 0), 0);
    const auto problem = check(link, 0);
    ASSERT_TRUE(problem);
    EXPECT_EQ(problem->why, "owned by uid 65534");

    const std::string shared = scratch_->file("shared");
    makeFolder(shared, 01777);
    const std::string inside = shared + "/own";
    makeFolder(inside, 0755);
    // In a sticky folder only an entry's owner, the folder's owner or root may rename or remove
    // it, so a root-owned folder inside is accepted although its parent is writable by everyone.
    EXPECT_EQ(check(inside, 0), std::nullopt);
    // A name that does not exist yet has no owner to protect it: anyone could create it first. The
    // same folder that was accepted as a parent is therefore refused here.
    const auto entry = check(inside, 0, {shared + "/not-yet"});
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->path, shared);
    EXPECT_EQ(entry->why, "other-writable");
    EXPECT_EQ(entry->mode, 01777U);
}

TEST_F(FileFactsReaderTest, ChecksFromTheJobUsersSide) {
    // The daemon runs as the job's user, not as root: the reader must reach
    // the same verdicts without privileges.
    const std::string own = scratch_->file("own");
    makeFolder(own, 0755, kNobodyUid);
    const std::string ownTool = own + "/tool";
    test::writeFile(ownTool, "x", 0755);
    ASSERT_EQ(::chown(ownTool.c_str(), kNobodyUid, 0), 0);
    const std::string strangerTool = own + "/stranger";
    test::writeFile(strangerTool, "x", 0755);
    // This is uid 65533, a user who is neither root nor the job's user.
    ASSERT_EQ(::chown(strangerTool.c_str(), kNobodyUid - 1, 0), 0);
    const std::string grantTool = program("grant");
    run("setfacl -m u:65534:rwx,u:65533:rw " + quoted(grantTool));
    const std::string hidden = scratch_->file("hidden");
    // Root owns this folder and nobody else may search it, so the job's user cannot reach the tool
    // inside, even though the tool's own mode is 0755.
    makeFolder(hidden, 0700);
    const std::string hiddenTool = hidden + "/tool";
    test::writeFile(hiddenTool, "x", 0755);

    // All fixtures are made before this point, while still root. The checks report through the
    // returned number: 1 to 5 tell which one failed, 0 means that all held.
    const int status = test::runAsUnprivileged([&] {
        const std::uint32_t me = ::getuid();
        if (check(ownTool, me)) {
            return 1;
        }
        const auto stranger = check(strangerTool, me);
        if (!stranger || stranger->why != "owned by uid 65533") {
            return 2;
        }
        // An entry for the job's own user is trusted; the other one is not.
        if (FileFactsReader::foreignWriteACL(grantTool, me) != "allow user uid 65533 write") {
            return 3;
        }
        // Behind a folder the user cannot search, the ACL cannot be read:
        // that is a failure, never "no ACL".
        const PosixACLReadResult unreadable = PosixACL::readLink(hiddenTool, PosixACLKind::access);
        const auto* failed = std::get_if<PosixACLFailure>(&unreadable);
        if (failed == nullptr || failed->error != EACCES) {
            return 4;
        }
        // The reader has to turn the same failure into a finding, so that a list nobody could read
        // counts against the file.
        if (FileFactsReader::foreignWriteACL(hiddenTool, me, S_IFREG | 0755) !=
            "unreadable ACL: " + std::string(std::strerror(EACCES))) {
            return 5;
        }
        return 0;
    });
    EXPECT_EQ(status, 0);
}

TEST(PosixACLRead, TellsAbsentFromReadFromFailed) {
    test::TempDir dir;
    const std::string plain = dir.file("plain");
    test::writeFile(plain, "x", 0644);
    // A file with nothing but its ordinary mode bits has no list of its own to read.
    EXPECT_EQ(PosixACL::readLink(plain, PosixACLKind::access), PosixACLReadResult{PosixACLAbsent{}});
    EXPECT_EQ(PosixACL::readLink(dir.path(), PosixACLKind::defaultACL), PosixACLReadResult{PosixACLAbsent{}});
    // A file system without ACL support reads as no ACL.
    EXPECT_EQ(PosixACL::readLink("/proc/self/status", PosixACLKind::access),
              PosixACLReadResult{PosixACLAbsent{}});

    run("setfacl -m u:65534:rw,g:20:r " + quoted(plain));
    const PosixACLReadResult read = PosixACL::readLink(plain, PosixACLKind::access);
    ASSERT_TRUE(std::holds_alternative<PosixACLData>(read));
    // Only the user entry is expected: 6 is read plus write (4 + 2), while group 20 was given read
    // alone.
    EXPECT_EQ(std::get<PosixACLData>(read).namedWriteEntries(),
              (std::vector<PosixACLEntry>{{PosixACLTag::user, 6, 65534}}));

    const int fd = ::open(plain.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(PosixACL::readDescriptor(fd, PosixACLKind::access), read);
    ::close(fd);
    // The closed number is used again on purpose, to force a failure on a descriptor. Nothing may
    // open a file in between, or the number could be valid again.
    EXPECT_EQ(PosixACL::readDescriptor(fd, PosixACLKind::access),
              PosixACLReadResult{(PosixACLFailure{EBADF, std::strerror(EBADF)})});

    // A path that vanished is unreadable, not clean.
    const std::string missing = dir.file("missing");
    EXPECT_EQ(PosixACL::readLink(missing, PosixACLKind::access),
              PosixACLReadResult{(PosixACLFailure{ENOENT, std::strerror(ENOENT)})});
    EXPECT_EQ(FileFactsReader::foreignWriteACL(missing, 0),
              "unreadable ACL: " + std::string(std::strerror(ENOENT)));
    EXPECT_EQ(FileFactsReader::lstatFacts(missing, 0), std::nullopt);
}

// Linux stores an ACL as a 4-byte header and 8 bytes per entry, so the 64 entries here take 516
// bytes. A reader with a fixed small buffer would fail or lose some.
TEST(PosixACLRead, ReadsListsLargerThanTheFirstGuess) {
    test::TempDir dir;
    const std::string file = dir.file("many");
    test::writeFile(file, "x", 0644);
    std::string entries;
    for (int uid = 1000; uid < 1060; ++uid) {
        // The comma goes in front of every entry but the first, giving u:1000:r,u:1001:r and so
        // on.
        entries += (entries.empty() ? "" : ",") + std::string("u:") + std::to_string(uid) + ":r";
    }
    run("setfacl -m " + entries + " " + quoted(file));
    const PosixACLReadResult read = PosixACL::readLink(file, PosixACLKind::access);
    ASSERT_TRUE(std::holds_alternative<PosixACLData>(read));
    EXPECT_EQ(std::get<PosixACLData>(read).entries.size(), 64U);  // 60 named + owner, group, mask, other
}

}  // namespace
}  // namespace marnow
