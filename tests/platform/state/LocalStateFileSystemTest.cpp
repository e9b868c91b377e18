/*
 * Checks LocalStateFileSystem against real files in a temporary folder, then looks at the disk
 * with direct system calls and test helpers rather than trusting the class's own answers alone.
 * Where a failure must strike one chosen system call, the object is built over a
 * FaultInjectingFileEnv that is armed just before the call under test. Other failures come from
 * the kernel itself: folders in place of files, /dev/full, a small tmpfs. Errors are compared by
 * code and by full description, so the wording "call path: reason" is part of what callers may
 * rely on. Tests that need root skip themselves without it.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "MarnowPlatform/state/LocalStateFileSystem.hpp"
#include "tests/platform/fs/FaultInjectingFileEnv.hpp"
#include "tests/support/TestSupport.hpp"

namespace marnow {
namespace {

using test::TempDir;

// Gives the description a failed operation must carry, for example "open /x/y: " followed by the
// system's text for ENOENT. The reason is taken from strerror at run time, so the comparison does
// not depend on one C library's wording.
std::string errorText(const std::string& call, const std::string& path, int error) {
    return call + " " + path + ": " + std::strerror(error);
}

// lstat makes a symbolic link report its own mode, not its target's. The mask drops the file type
// and keeps the permission and set-id bits, so an st_mode of 0100600 gives 0600.
unsigned modeOf(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// A folder is read in no promised order, so names are sorted before they are compared.
std::vector<std::string> sorted(std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    return names;
}

TEST(LocalStateFileSystem, ReadGivesTheWholeFileOrAbsent) {
    TempDir dir;
    LocalStateFileSystem fs;
    // A missing file is an absent result, not an error. The next check keeps it apart from an
    // empty file, because an absent optional never equals "".
    EXPECT_FALSE(fs.read(dir.file("missing")));

    test::writeFile(dir.file("empty"), "");
    EXPECT_EQ(fs.read(dir.file("empty")), "");

    // Several read chunks, every byte value, and no final chunk boundary.
    std::string big;
    // 196625 bytes in all. As 31 is odd, i * 31 taken modulo 256 passes through all 256 values
    // before it repeats, zero bytes included, so a read that stops at a NUL would show.
    for (int i = 0; i < 3 * 65536 + 17; ++i) {
        big.push_back(static_cast<char>(i * 31));
    }
    test::writeFile(dir.file("big"), big);
    EXPECT_EQ(fs.read(dir.file("big")), big);

    // The link holds a relative name, which is resolved from the link's own folder and not from
    // the working directory.
    ASSERT_EQ(::symlink("big", dir.file("link").c_str()), 0);
    EXPECT_EQ(fs.read(dir.file("link")), big);
}

// The daemon keeps what it reads of every job file; a small file must not pin
// a whole read chunk (a thousand jobs once held 64 MiB at start-up).
TEST(LocalStateFileSystem, ReadKeepsNoMoreThanTheFileNeeds) {
    TempDir dir;
    LocalStateFileSystem fs;
    const std::string job(300, 'j');
    test::writeFile(dir.file("job.json"), job);
    const std::optional<std::string> data = fs.read(dir.file("job.json"));
    ASSERT_EQ(data, job);
    // Capacity is what the string really holds on to: for 300 bytes it must stay under 600,
    // however large the buffer used while reading was.
    EXPECT_LT(data->capacity(), 2 * job.size());
}

// Reads of paths taken from a folder listing meet whatever was dropped
// there: nothing but a regular file is read, opening never waits for a
// writer, and a bounded read stops one byte past its limit whatever the
// file's size claims.
TEST(LocalStateFileSystem, OnlyRegularFilesAreReadAndNeverBeyondTheLimit) {
    TempDir dir;
    LocalStateFileSystem fs;
    ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);  // no writer: a blocking open never returns
    // The two devices fail in different ways if they are opened by mistake: /dev/zero never ends,
    // while /dev/null would pass for an empty file.
    ASSERT_EQ(::symlink("/dev/zero", dir.file("zero").c_str()), 0);
    ASSERT_EQ(::symlink("/dev/null", dir.file("null").c_str()), 0);
    for (const char* name : {"fifo", "zero", "null"}) {
        const std::string path = dir.file(name);
        // Both ways of reading must refuse, since a limit alone would turn /dev/zero into a
        // plausible block of zero bytes.
        for (const bool bounded : {false, true}) {
            try {
                (void)(bounded ? fs.readAtMost(path, 1024) : fs.read(path));
                ADD_FAILURE() << name << " was read";
            } catch (const StateFileSystemError& e) {
                EXPECT_TRUE(e.isNotRegularFile()) << name;
                EXPECT_EQ(e.code(), EINVAL) << name;
                // No system call failed here, so the reason is a fixed text and not
                // strerror(EINVAL). That is why errorText is not used.
                EXPECT_EQ(e.description(), "open " + path + ": not a regular file") << name;
            }
        }
    }

    test::writeFile(dir.file("ten"), "0123456789");
    ASSERT_EQ(::symlink("ten", dir.file("link").c_str()), 0);
    // The result tells a caller whether the file fitted: a size of at most the limit means it is
    // complete, a size of limit + 1 means there is more. Ten bytes with a limit of 10 come back as
    // ten, with a limit of 4 as five. Even a limit of 0 gives one byte, so an empty file can be
    // told from one that holds something.
    EXPECT_EQ(fs.readAtMost(dir.file("ten"), 10), "0123456789");
    EXPECT_EQ(fs.readAtMost(dir.file("link"), 10), "0123456789");
    EXPECT_EQ(fs.readAtMost(dir.file("ten"), 4), "01234");  // one byte more says "larger"
    EXPECT_EQ(fs.readAtMost(dir.file("ten"), 0), "0");
    EXPECT_FALSE(fs.readAtMost(dir.file("missing"), 10));

    // A sparse file of 64 MiB is not taken in whole.
    const std::string sparse = dir.file("sparse");
    test::writeFile(sparse, "");
    // truncate lengthens the file without writing data, so it claims 67108864 bytes that all read
    // as zero.
    ASSERT_EQ(::truncate(sparse.c_str(), 64 << 20), 0);
    const auto head = fs.readAtMost(sparse, 1 << 20);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->size(), (1u << 20) + 1);
    // The memory held has to follow the limit of 1 MiB, not the 64 MiB the file claims. A buffer
    // sized from stat would fail here.
    EXPECT_LT(head->capacity(), 2u << 20);
}

TEST(LocalStateFileSystem, ReplaceLeavesTheNewContentInAPrivateFileAndNoTemporaryFile) {
    TempDir dir;
    LocalStateFileSystem fs;
    const std::string path = dir.file("state.json");
    // The longer text goes first so that bytes left over from it would show after "short" is
    // written.
    fs.replace("a longer first content", path);
    EXPECT_EQ(modeOf(path), 0600u);
    fs.replace("short", path);
    EXPECT_EQ(test::readFile(path), "short");
    // The mode is loosened to see that the next replacement does not inherit it: a new file with
    // mode 0600 takes the name, while rewriting the old file in place would keep 0644.
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    fs.replace("", path);
    EXPECT_EQ(test::readFile(path), "");
    EXPECT_EQ(modeOf(path), 0600u);
    EXPECT_EQ(fs.list(dir.path()), std::vector<std::string>{"state.json"});
}

// The new file takes the place of a symbolic link: nothing is written
// through it.
TEST(LocalStateFileSystem, ReplaceNeverWritesThroughASymbolicLink) {
    TempDir dir;
    LocalStateFileSystem fs;
    test::writeFile(dir.file("target"), "keep");
    ASSERT_EQ(::symlink("target", dir.file("link").c_str()), 0);
    // Nothing named "victim" exists. A write that followed this link would create it, which the
    // last check of the test would notice.
    ASSERT_EQ(::symlink("victim", dir.file("dangling").c_str()), 0);

    for (const char* name : {"link", "dangling"}) {
        const std::string path = dir.file(name);
        fs.replace("new", path);
        struct stat info {};
        // stat would follow a surviving link and report a regular file all the same, so only lstat
        // can show that the link itself is gone.
        ASSERT_EQ(::lstat(path.c_str(), &info), 0) << name;
        EXPECT_TRUE(S_ISREG(info.st_mode)) << name;
        EXPECT_EQ(test::readFile(path), "new") << name;
    }
    EXPECT_EQ(test::readFile(dir.file("target")), "keep");
    EXPECT_FALSE(test::exists(dir.file("victim")));
}

// Each step of a replacement that fails names the temporary file, leaves
// the old content and removes the temporary file.
TEST(LocalStateFileSystem, AFailedReplacementNamesItsTemporaryFileAndKeepsTheOldContent) {
    // One row for each system call of a replacement that is made to fail. The call column is the
    // word that must open the description, and the error must come through unchanged.
    const struct {
        const char* name;
        test::FileOp op;
        const char* call;
        int error;
    } cases[] = {
        {"create", test::FileOp::open, "open", EACCES},
        {"write", test::FileOp::write, "write", ENOSPC},
        {"sync", test::FileOp::fsync, "fsync", EIO},
        {"rename", test::FileOp::rename, "rename", EXDEV},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        test::FaultInjectingFileEnv files;
        LocalStateFileSystem fs(files);
        const std::string path = dir.file("state.json");
        // The first replacement has to finish before the fault is armed, or it would use up the
        // fault itself.
        fs.replace("old", path);
        files.failNext(c.op, c.error);
        try {
            fs.replace("new", path);
            ADD_FAILURE() << "replaced";
        } catch (const StateFileSystemError& e) {
            EXPECT_EQ(e.code(), c.error);
            // The temporary file lies beside its target, as "." + name + "." + 36 varying
            // characters + ".tmp". The varying part is only counted, while the text before and
            // after it is compared exactly.
            const std::string head = std::string(c.call) + " " + dir.path() + "/.state.json.";
            const std::string tail = std::string(".tmp: ") + std::strerror(c.error);
            const std::string& text = e.description();
            // rfind with position 0 can match only at the very start, so this is a "starts with"
            // test.
            EXPECT_EQ(text.rfind(head, 0), 0u) << text;
            // Has to stop the case on failure, because substr throws when its start lies beyond
            // the end of the text.
            ASSERT_EQ(text.size(), head.size() + 36 + tail.size()) << text;
            EXPECT_EQ(text.substr(head.size() + 36), tail) << text;
        }
        EXPECT_EQ(test::readFile(path), "old");
        EXPECT_EQ(fs.list(dir.path()), std::vector<std::string>{"state.json"});
    }

    // A folder that is not there: nothing is made.
    TempDir dir;
    LocalStateFileSystem fs;
    try {
        // replace does not create parent folders. The error comes from opening the temporary file,
        // so the description names that file and not the target.
        fs.replace("x", dir.file("none/x"));
        ADD_FAILURE() << "replaced";
    } catch (const StateFileSystemError& e) {
        EXPECT_EQ(e.code(), ENOENT);
        EXPECT_EQ(e.description().rfind("open " + dir.file("none/.x."), 0), 0u) << e.description();
    }
    EXPECT_FALSE(test::exists(dir.file("none")));
}

TEST(LocalStateFileSystem, RenameReplacesTheTarget) {
    TempDir dir;
    LocalStateFileSystem fs;
    test::writeFile(dir.file(".new.tmp"), "new");
    test::writeFile(dir.file("state.json"), "old");
    fs.rename(dir.file(".new.tmp"), dir.file("state.json"));
    EXPECT_EQ(test::readFile(dir.file("state.json")), "new");
    // A single name in the list shows that the source is gone, not copied.
    EXPECT_EQ(fs.list(dir.path()), std::vector<std::string>{"state.json"});
}

TEST(LocalStateFileSystem, AppendAddsAtTheEndAndCreatesAPrivateFile) {
    TempDir dir;
    LocalStateFileSystem fs;
    const std::string path = dir.file("runs.jsonl");
    fs.append("one\n", path);
    EXPECT_EQ(modeOf(path), 0600u);
    fs.append("two\n", path);
    // Appending nothing is allowed and must not add a line feed or empty the file.
    fs.append("", path);
    EXPECT_EQ(test::readFile(path), "one\ntwo\n");
}

// A disk that fills up in the middle of a line: the file goes back to what
// it held before the append, so no torn line is left for the next record to
// be glued to.
TEST(LocalStateFileSystem, AnAppendThatFailsPartWayLeavesTheFileAsItWas) {
    TempDir dir;
    test::FaultInjectingFileEnv files;
    LocalStateFileSystem fs(files);
    const std::string path = dir.file("runs.jsonl");
    fs.append("first line\n", path);

    // Writes cut short put part of the line on disk before the failure. If the first write failed
    // outright there would be nothing to take back, and the test would prove little.
    files.useShortInterruptedWrites(4);
    files.failNext(test::FileOp::write, ENOSPC, 4);  // two short writes got through, the next one fails
    try {
        fs.append("a line that does not fit\n", path);
        ADD_FAILURE() << "the append succeeded";
    } catch (const StateFileSystemError& e) {
        EXPECT_EQ(e.code(), ENOSPC);
        EXPECT_EQ(e.description(), errorText("write", path, ENOSPC));
    }
    EXPECT_EQ(test::readFile(path), "first line\n");

    files.clearFaults();
    // Shows that later appends start right after the restored end, with no gap and no remains of
    // the failed line between the two records.
    fs.append("after\n", path);
    EXPECT_EQ(test::readFile(path), "first line\nafter\n");

    // A failure on the first line leaves an empty file, not a fragment.
    const std::string fresh = dir.file("fresh.jsonl");
    files.failNext(test::FileOp::write, ENOSPC, 3);
    EXPECT_THROW(fs.append("0123456789\n", fresh), StateFileSystemError);
    EXPECT_EQ(test::readFile(fresh), "");
}

// The same on a real full file system: a 1 MiB tmpfs in a private mount
// namespace, filled by run records until one no longer fits.
TEST(LocalStateFileSystem, AppendsToAFullFileSystemLeaveOnlyWholeLines) {
    if (!test::runningAsRoot()) {
        GTEST_SKIP() << "mounting a tmpfs needs root";
    }
    TempDir dir;
    const std::string mountPoint = dir.file("disk");
    ASSERT_EQ(::mkdir(mountPoint.c_str(), 0700), 0);
    // The body reports through its return value instead of through test macros: 0 for success, 3
    // for an error other than ENOSPC, 4 for a file that does not hold exactly the lines appended.
    const int status = test::runOnSmallTmpfs(mountPoint, [&] {
        LocalStateFileSystem fs;
        const std::string path = mountPoint + "/runs.jsonl";
        // Each line is 184 bytes long, so 1 MiB has room for at most 5698 of them and the loop
        // below is sure to end.
        const std::string line = "{\"label\":\"com.example.full\",\"n\":" + std::string(150, '7') + "}\n";
        std::size_t appended = 0;
        for (;;) {
            try {
                fs.append(line, path);
                ++appended;
            } catch (const StateFileSystemError& e) {
                if (e.code() != ENOSPC) {
                    return 3;
                }
                break;
            }
        }
        const auto text = fs.read(path);
        // Only appends that returned are counted, so the file must hold exactly that many times
        // the line length. One byte more means part of the refused line stayed. A count of zero is
        // refused because the comparison would then hold without anything having been tested.
        if (!text || appended == 0 || text->size() != appended * line.size()) {
            return 4;  // a torn line was left behind
        }
        return 0;
    });
    // Being root is not always enough: the namespace or the mount may still be denied, and that is
    // a skip, not a failure.
    if (status == test::kNoPrivateMount) {
        GTEST_SKIP() << "no private mount namespace here";
    }
    EXPECT_EQ(status, 0);
}

TEST(LocalStateFileSystem, SizeFollowsLinksAndIsAbsentForAMissingFile) {
    TempDir dir;
    LocalStateFileSystem fs;
    EXPECT_FALSE(fs.size(dir.file("missing")));
    test::writeFile(dir.file("five"), "12345");
    ASSERT_EQ(::symlink("five", dir.file("link").c_str()), 0);
    EXPECT_EQ(fs.size(dir.file("five")), 5);
    // The link's own length would be 4, the number of characters in "five", so 5 proves that the
    // target was measured.
    EXPECT_EQ(fs.size(dir.file("link")), 5);
}

TEST(LocalStateFileSystem, RemoveDeletesTheFileAndIgnoresAMissingOne) {
    TempDir dir;
    LocalStateFileSystem fs;
    // Passes by not throwing: a file that is already gone counts as removed.
    fs.remove(dir.file("missing"));
    test::writeFile(dir.file("target"), "keep");
    ASSERT_EQ(::symlink("target", dir.file("link").c_str()), 0);
    fs.remove(dir.file("link"));
    EXPECT_FALSE(test::exists(dir.file("link")));
    EXPECT_EQ(test::readFile(dir.file("target")), "keep");
    fs.remove(dir.file("target"));
    EXPECT_FALSE(test::exists(dir.file("target")));
}

TEST(LocalStateFileSystem, ListGivesEveryNameButTheDotEntries) {
    TempDir dir;
    LocalStateFileSystem fs;
    // A missing folder and an empty one give the same result, so callers cannot tell them apart
    // from the list.
    EXPECT_TRUE(fs.list(dir.file("missing")).empty());
    EXPECT_TRUE(fs.list(dir.path()).empty());
    test::writeFile(dir.file("a.json"), "");
    test::writeFile(dir.file(".a.json.X.tmp"), "");
    // Three dots make an ordinary name. A filter that dropped everything starting with ".." would
    // lose it.
    test::writeFile(dir.file("..."), "");
    ASSERT_EQ(::mkdir(dir.file("spawn").c_str(), 0700), 0);
    EXPECT_EQ(sorted(fs.list(dir.path())),
              (std::vector<std::string>{"...", ".a.json.X.tmp", "a.json", "spawn"}));
}

TEST(LocalStateFileSystem, CreateDirectoryMakesEveryMissingFolderPrivate) {
    TempDir dir;
    LocalStateFileSystem fs;
    // The doubled and the trailing slash must not produce an empty folder name or an error.
    fs.createDirectory(dir.file("a//b/c/"));
    for (const char* folder : {"a", "a/b", "a/b/c"}) {
        EXPECT_EQ(modeOf(dir.file(folder)), 0700u) << folder;
    }
    // An existing folder, also through a link, is left as it is.
    ASSERT_EQ(::chmod(dir.file("a").c_str(), 0755), 0);
    ASSERT_EQ(::symlink("a", dir.file("link").c_str()), 0);
    fs.createDirectory(dir.file("a"));
    fs.createDirectory(dir.file("link/b"));
    EXPECT_EQ(modeOf(dir.file("a")), 0755u);

    // The mode does not depend on the umask of the process.
    const std::string strict = dir.file("strict/inner");
    // The umask belongs to the whole process, so it is changed in a child and the other tests keep
    // theirs. With 0277 a plain mkdir of mode 0700 would give 0500, and an ordinary user could
    // then create nothing inside "strict".
    EXPECT_EQ(test::runInChild([&] {
                  ::umask(0277);
                  LocalStateFileSystem().createDirectory(strict);
                  return 0;
              }),
              0);
    EXPECT_EQ(modeOf(dir.file("strict")), 0700u);
    EXPECT_EQ(modeOf(strict), 0700u);
}

TEST(LocalStateFileSystem, FailuresNameTheCallThePathAndTheSystemError) {
    TempDir dir;
    LocalStateFileSystem fs;
    const std::string file = dir.file("file");
    test::writeFile(file, "x");
    const std::string folder = dir.file("folder");
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);

    // Each row gives the call and the path the description must name. They are not always those of
    // the request: a failed rename names its source, even when the target folder is missing, and
    // createDirectory names the component it stopped at, so "file/x/y" is reported as "file". A
    // folder can be opened for reading, so there the failure comes from read. mkdir answers EEXIST
    // for a name already taken, but a file in a folder's place has to be reported as ENOTDIR.
    const struct {
        const char* name;
        std::function<void()> operation;
        const char* call;
        std::string path;
        int error;
    } cases[] = {
        {"read of a folder", [&] { (void)fs.read(folder); }, "read", folder, EISDIR},
        {"read below a file", [&] { (void)fs.read(file + "/x"); }, "open", file + "/x", ENOTDIR},
        {"rename of a missing file", [&] { fs.rename(dir.file("gone"), file); }, "rename", dir.file("gone"),
         ENOENT},
        {"rename into a missing folder", [&] { fs.rename(file, dir.file("none/x")); }, "rename", file,
         ENOENT},
        {"append to a folder", [&] { fs.append("x", folder); }, "open", folder, EISDIR},
        {"append to a full device", [&] { fs.append("x", "/dev/full"); }, "write", "/dev/full", ENOSPC},
        {"size below a file", [&] { (void)fs.size(file + "/x"); }, "stat", file + "/x", ENOTDIR},
        {"remove of a folder", [&] { fs.remove(folder); }, "unlink", folder, EISDIR},
        {"list of a file", [&] { (void)fs.list(file); }, "opendir", file, ENOTDIR},
        {"folder where a file is", [&] { fs.createDirectory(file); }, "mkdir", file, ENOTDIR},
        {"folder below a file", [&] { fs.createDirectory(file + "/x/y"); }, "mkdir", file, ENOTDIR},
    };
    for (const auto& c : cases) {
        try {
            c.operation();
            ADD_FAILURE() << c.name << ": no error";
        } catch (const StateFileSystemError& e) {
            EXPECT_EQ(e.code(), c.error) << c.name;
            EXPECT_EQ(e.description(), errorText(c.call, c.path, c.error)) << c.name;
            EXPECT_STREQ(e.what(), e.description().c_str()) << c.name;
        }
    }
    // Several rows used this file as source, target or parent, so its content is checked once all
    // of them have failed.
    EXPECT_EQ(test::readFile(file), "x");
}

// Root passes every permission check, so this runs as an unprivileged user.
TEST(LocalStateFileSystem, ReadBehindAFolderThatMayNotBeSearchedFailsToOpen) {
    if (!test::runningAsRoot()) {
        GTEST_SKIP() << "needs root to switch to an unprivileged user";
    }
    TempDir dir;
    // Lets the unprivileged user pass through the outer folder. Otherwise that folder could be the
    // one that refuses, and the test would pass without ever reaching "closed".
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const std::string closed = dir.file("closed");
    ASSERT_EQ(::mkdir(closed.c_str(), 0700), 0);
    const std::string path = closed + "/state.json";
    test::writeFile(path, "{}");
    const std::string expected = errorText("open", path, EACCES);

    // The result says what happened: 0 for the expected error, 2 for a different one, 1 if read
    // returned at all. The last matters most, since a state file that cannot be reached must not
    // be reported as absent.
    EXPECT_EQ(test::runAsUnprivileged([&] {
                  LocalStateFileSystem fs;
                  try {
                      (void)fs.read(path);
                  } catch (const StateFileSystemError& e) {
                      return e.code() == EACCES && e.description() == expected ? 0 : 2;
                  }
                  return 1;
              }),
              0);
}

}  // namespace
}  // namespace marnow
