/*
 * Runs the log tail reader over real files and checks the lines, file size, omitted flag and
 * problem text it returns. The tests share one limit of 2000 lines and one of 4 MiB, whichever is
 * reached first. A subclass of the reader's system calls is passed in where a test must count
 * opens, closes and reads, make a call fail, or change the file between two calls. Single attempts
 * go through read, while readWithRetry is used where a second attempt or the refusal of relative
 * paths matters.
 */
#include "MarnowUI/model/LogTail.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>

#include "tests/support/TestSupport.hpp"

namespace marnow::ui {
namespace {

using marnow::test::TempDir;

constexpr std::size_t kLines = 2000;
constexpr std::int64_t kBytes = 4194304;

// Counts the calls and can fail or disturb them.
class CountingCalls : public LogFileCalls {
  public:
    int opens = 0;
    int closes = 0;
    int preads = 0;
    // Runs once, after the first fstat that reaches the system, and so lets a test change the file
    // between the size check and the reads.
    std::function<void()> afterFirstFstat;
    // An errno value to fail with; 0 lets the call through.
    int failFstatWith = 0;
    int failPreadWith = 0;

    int open(const char* path, int flags) override {
        const int fd = LogFileCalls::open(path, flags);
        // Only successful opens count, so the number can be compared with closes to show that no
        // descriptor was left open.
        opens += fd >= 0 ? 1 : 0;
        return fd;
    }
    int close(int fd) override {
        ++closes;
        return LogFileCalls::close(fd);
    }
    int fstat(int fd, struct stat* info) override {
        // An injected failure returns before the real call and before the hook, so the hook stays
        // armed.
        if (failFstatWith != 0) {
            errno = failFstatWith;
            return -1;
        }
        // The size is taken before the hook runs, so the reader goes on with the size from before
        // the change.
        const int result = LogFileCalls::fstat(fd, info);
        if (afterFirstFstat) {
            // The hook is moved out and the member cleared before the call, so a later fstat
            // cannot run it again. A moved-from std::function has an unspecified state, hence the
            // explicit nullptr.
            auto hook = std::move(afterFirstFstat);
            afterFirstFstat = nullptr;
            hook();
        }
        return result;
    }
    ssize_t pread(int fd, void* buffer, std::size_t size, off_t offset) override {
        // Failed reads count too: this is the number of attempts.
        ++preads;
        if (failPreadWith != 0) {
            errno = failPreadWith;
            return -1;
        }
        return LogFileCalls::pread(fd, buffer, size, offset);
    }
};

class LogTailTest : public ::testing::Test {
  protected:
    // The file name is fixed, so a second call in the same test replaces the first file's content.
    std::string write(const std::string& bytes) {
        const std::string path = dir.file("log");
        marnow::test::writeFile(path, bytes);
        return path;
    }
    // Numbered lines of equal length: lines(2) is "0......\n1......\n", 8 bytes a line with the
    // line feed. The width must hold the largest number, because resize would cut a longer one.
    static std::string lines(std::size_t count, std::size_t width = 7) {
        std::string text;
        for (std::size_t i = 0; i < count; ++i) {
            std::string line = std::to_string(i);
            line.resize(width, '.');
            text += line + "\n";
        }
        return text;
    }

    TempDir dir{"ui-logtail"};
};

TEST_F(LogTailTest, SplitsLinesAsShown) {
    // A final line feed ends the last line and does not start an empty one. One carriage return
    // directly before a line feed is dropped, others stay, so "a\r\r\n" keeps one. A byte that is
    // not UTF-8 becomes U+FFFD. The literal with \xff is split because the "b" after it would be
    // read as another hex digit.
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"", {}},
        {"a\nb\n", {"a", "b"}},
        {"a\nb", {"a", "b"}},
        {"a\r\nb\r\n", {"a", "b"}},
        {"a\n\n", {"a", ""}},
        {"\n", {""}},
        {"a\rb\n", {"a\rb"}},
        {"a\r\r\n", {"a\r"}},
        {"a\xff"
         "b\n",
         {"a\uFFFDb"}},
        {"caf\xc3\xa9\n", {"caf\u00e9"}},
    };
    for (const auto& [bytes, expected] : cases) {
        const LogTail tail = LogTail::read(write(bytes), kLines, kBytes);
        EXPECT_EQ(tail.lines, expected) << bytes;
        EXPECT_FALSE(tail.omitted);
        EXPECT_FALSE(tail.problem);
        // The size counts the file's bytes, not the shown text: the \xff case is 4 bytes on disk,
        // while its line is 5 bytes long.
        EXPECT_EQ(tail.fileSize, static_cast<std::int64_t>(bytes.size()));
    }
}

TEST_F(LogTailTest, KeepsTheLast2000Lines) {
    LogTail tail = LogTail::read(write(lines(2000)), kLines, kBytes);
    EXPECT_EQ(tail.lines.size(), 2000u);
    EXPECT_EQ(tail.lines.front(), "0......");
    EXPECT_FALSE(tail.omitted);

    // One line over the limit: of 0 to 2000 the oldest goes, so the first shown is 1 and the flag
    // is set.
    tail = LogTail::read(write(lines(2001)), kLines, kBytes);
    ASSERT_EQ(tail.lines.size(), 2000u);
    EXPECT_EQ(tail.lines.front(), "1......");
    EXPECT_EQ(tail.lines.back(), "2000...");
    EXPECT_TRUE(tail.omitted);
}

TEST_F(LogTailTest, ALargeFileIsReadOnlyAsFarBackAsNeeded) {
    // 10 MiB of 3000-byte lines: the last 4 MiB hold about 1400 line feeds,
    // so exactly 4 MiB are read, in 64 chunks, and the partial line dropped.
    std::string bytes;
    const std::size_t total = 10 * 1048576;
    bytes.reserve(total);
    std::size_t n = 0;
    while (bytes.size() < total) {
        std::string line = "line " + std::to_string(n++) + " ";
        line.resize(2999, 'x');
        bytes += line + "\n";
    }
    // 10485760 is no multiple of 3000, so the loop overshoots and the cut falls inside a line. The
    // last byte is made a line feed so that the file still ends with a finished line.
    bytes.resize(total);
    bytes.back() = '\n';
    const std::string path = write(bytes);
    CountingCalls calls;
    LogTail tail = LogTail::read(path, kLines, kBytes, calls);
    // 4194304 / 64 gives chunks of 65536 bytes.
    EXPECT_EQ(calls.preads, 64);
    EXPECT_TRUE(tail.omitted);
    EXPECT_EQ(tail.fileSize, 10485760);
    ASSERT_FALSE(tail.lines.empty());
    // The window begins inside a line, so a first line with its "line " start shows that the cut
    // one was dropped.
    EXPECT_TRUE(tail.lines.front().starts_with("line ")) << tail.lines.front().substr(0, 20);
    EXPECT_LT(tail.lines.size(), 1400u + 2);

    // 10 MiB of short lines: one chunk already holds more than 2000 lines.
    std::string shortLines;
    shortLines.reserve(total);
    while (shortLines.size() < total) {
        shortLines += "0123456789\n";
    }
    CountingCalls shortCalls;
    tail = LogTail::read(write(shortLines), kLines, kBytes, shortCalls);
    // 65536 bytes hold about 5957 lines of 11 bytes, well over the 2000 wanted, so reading stops
    // there.
    EXPECT_EQ(shortCalls.preads, 1);
    EXPECT_EQ(tail.lines.size(), 2000u);
    EXPECT_EQ(tail.lines.front(), "0123456789");
    EXPECT_TRUE(tail.omitted);
}

TEST_F(LogTailTest, OneHugeLineLosesOnlyItsLeadingContinuationBytes) {
    // "é" is two bytes; between "a" and "z" they put the 4 MiB window's
    // first byte on a continuation byte.
    std::string bytes = "a";
    // The loop ends at 5242881 bytes and "z" makes 5242882, so the window starts at offset
    // 1048578. Lead bytes sit at odd offsets and continuation bytes at even ones, so this is a
    // continuation byte.
    while (bytes.size() < 5 * 1048576) {
        bytes += "\xc3\xa9";
    }
    bytes += "z";
    LogTail tail = LogTail::read(write(bytes), kLines, kBytes);
    ASSERT_EQ(tail.lines.size(), 1u);
    EXPECT_TRUE(tail.omitted);
    // 4194304 less the one continuation byte. Without a line feed in the window there is no
    // partial line to drop, so the rest is shown.
    EXPECT_EQ(tail.lines[0].size(), 4194303u);
    EXPECT_TRUE(tail.lines[0].starts_with("\xc3\xa9"));

    // The window's only line feed is the last byte: nothing to show.
    std::string single(5 * 1048576, 'x');
    single.back() = '\n';
    tail = LogTail::read(write(single), kLines, kBytes);
    EXPECT_TRUE(tail.lines.empty());
    EXPECT_TRUE(tail.omitted);
    EXPECT_FALSE(tail.problem);
}

TEST_F(LogTailTest, ProblemsAreTextsAndNothingIsOpenedThatIsNoRegularFile) {
    CountingCalls calls;
    LogTail tail = LogTail::read(dir.file("missing"), kLines, kBytes, calls);
    EXPECT_EQ(tail.problem, "the log file does not exist yet");
    EXPECT_EQ(tail.fileSize, 0);

    // Opening a FIFO for reading can block until a writer comes, and /dev/zero never ends, so the
    // kind of file must be known before any open.
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& path : {dir.path(), fifo, std::string("/dev/zero"), std::string("/dev/null")}) {
        CountingCalls refused;
        tail = LogTail::read(path, kLines, kBytes, refused);
        EXPECT_EQ(tail.problem, "the log path is not a regular file") << path;
        EXPECT_EQ(refused.opens, 0) << path;
        EXPECT_TRUE(tail.lines.empty());
        EXPECT_EQ(tail.fileSize, 0);
    }

    // A link to a regular file is followed.
    const std::string target = write("x\n");
    const std::string link = dir.file("link");
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    EXPECT_EQ(LogTail::read(link, kLines, kBytes).lines, std::vector<std::string>{"x"});

    CountingCalls noSize;
    noSize.failFstatWith = EIO;
    tail = LogTail::read(target, kLines, kBytes, noSize);
    EXPECT_EQ(tail.problem, "cannot read the log file's size");
    // The descriptor is closed on the failure path as well.
    EXPECT_EQ(noSize.opens, noSize.closes);

    CountingCalls noRead;
    noRead.failPreadWith = EIO;
    tail = LogTail::read(target, kLines, kBytes, noRead);
    EXPECT_EQ(tail.problem, std::string("cannot read the log file: ") + std::strerror(EIO));
    // The size was known before the read failed, so it is still reported: "x\n" is 2 bytes.
    EXPECT_EQ(tail.fileSize, 2);
    EXPECT_FALSE(tail.omitted);
    EXPECT_EQ(noRead.opens, 1);
    EXPECT_EQ(noRead.closes, 1);
}

TEST_F(LogTailTest, ARelativePathIsNeverOpened) {
    // A file of that name in the working folder: reading it would show it
    // as the job's log.
    const std::string cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    marnow::test::writeFile(dir.file("out.log"), "not this job's output\n");
    // With the folder's own name, "../<folder>/out.log" leads back to the same existing file, so
    // the refusal cannot come from a missing one.
    const std::string folder = dir.path().substr(dir.path().rfind('/') + 1);
    for (const std::string& path :
         {std::string("out.log"), std::string("./out.log"), "../" + folder + "/out.log", std::string()}) {
        CountingCalls calls;
        const LogTail tail = LogTail::readWithRetry(path, kLines, kBytes, calls);
        EXPECT_EQ(tail.problem, std::string(LogTail::relativeProblem)) << path;
        EXPECT_TRUE(tail.lines.empty()) << path;
        EXPECT_EQ(calls.opens, 0) << path;
    }
    std::filesystem::current_path(cwd);
}

TEST_F(LogTailTest, APermissionRefusalNamesTheSystemsText) {
    // Root is needed to switch users, and the read cannot run as root itself, since root is not
    // held back by the file's mode.
    if (!marnow::test::runningAsRoot()) {
        GTEST_SKIP() << "needs root to run the read as another user";
    }
    ::chmod(dir.path().c_str(), 0755);
    // The folder is open to others and the file will be 0600, so the other user can reach the path
    // and fails only at the open.
    const std::string path = write("secret\n");
    ::chmod(path.c_str(), 0600);
    const int status = marnow::test::runAsUnprivileged([&] {
        const LogTail tail = LogTail::read(path, kLines, kBytes);
        return tail.problem == std::string("cannot open the log file: ") + std::strerror(EACCES) ? 0 : 1;
    });
    EXPECT_EQ(status, 0);
}

TEST_F(LogTailTest, AFileTruncatedWhileReadIsReadAgainOnce) {
    const std::string path = write(lines(100));
    CountingCalls calls;
    // The file shrinks from 800 bytes to 16 after its size was taken, so the reads come up short.
    calls.afterFirstFstat = [&] { ASSERT_EQ(::truncate(path.c_str(), 16), 0); };
    LogTail tail = LogTail::read(path, kLines, kBytes, calls);
    EXPECT_EQ(tail.problem, std::string(LogTail::changedProblem));
    // The size stays the one measured first, 100 lines of 8 bytes, and the 16 bytes still there
    // are not shown as lines.
    EXPECT_EQ(tail.fileSize, 800);
    EXPECT_TRUE(tail.lines.empty());

    marnow::test::writeFile(path, lines(100));
    CountingCalls retried;
    retried.afterFirstFstat = [&] { ASSERT_EQ(::truncate(path.c_str(), 16), 0); };
    // The hook fires in the first attempt only. The second finds a steady file of 16 bytes, two
    // whole lines, and each attempt opens and closes its own descriptor.
    tail = LogTail::readWithRetry(path, kLines, kBytes, retried);
    EXPECT_FALSE(tail.problem);
    EXPECT_EQ(tail.lines, (std::vector<std::string>{"0......", "1......"}));
    EXPECT_EQ(tail.fileSize, 16);
    EXPECT_EQ(retried.opens, 2);
    EXPECT_EQ(retried.closes, 2);
}

}  // namespace
}  // namespace marnow::ui
