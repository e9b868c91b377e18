#include "MarnowPlatform/daemon/LogTailReader.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "tests/platform/fs/FaultInjectingFileEnv.hpp"
#include "tests/support/TestSupport.hpp"

namespace marnow {
namespace {

using Lines = std::vector<std::string>;

TEST(LogTailReaderTest, ReadsWholeFileUpTo64KiBAndOnlyTheEndBeyond) {
    test::TempDir dir;
    // Exactly 65536 bytes: read whole, not truncated by size.
    std::string exact(65535, 'a');
    exact += '\n';
    test::writeFile(dir.file("exact.log"), exact);
    auto tail = readLogTail(dir.file("exact.log"), 5).tail;
    EXPECT_EQ(tail.lines, Lines{std::string(65535, 'a')});
    EXPECT_FALSE(tail.truncated);

    // One more byte: the first (partial) line is dropped, always truncated.
    test::writeFile(dir.file("over.log"), "x\n" + std::string(65534, 'b') + "\n");
    tail = readLogTail(dir.file("over.log"), 5).tail;
    EXPECT_EQ(tail.lines, Lines{std::string(65534, 'b')});
    EXPECT_TRUE(tail.truncated);

    // More than 64 KiB without a line feed: the last 64 KiB as one line.
    test::writeFile(dir.file("long.log"), std::string(70000, 'c'));
    tail = readLogTail(dir.file("long.log"), 5).tail;
    EXPECT_EQ(tail.lines, Lines{std::string(65536, 'c')});
    EXPECT_TRUE(tail.truncated);
}

// A log that cannot be read gives no lines and says why, with the path; an
// empty log is no problem.
TEST(LogTailReaderTest, NothingForMissingLinkedOrNonRegularFilesAndTheReason) {
    test::TempDir dir;
    test::writeFile(dir.file("real.log"), "a\nb\n");
    test::writeFile(dir.file("empty.log"), "");
    ASSERT_EQ(::symlink(dir.file("real.log").c_str(), dir.file("link.log").c_str()), 0);
    ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
    ASSERT_EQ(::mkdir(dir.file("folder").c_str(), 0700), 0);
    using Kind = LogReadProblem::Kind;
    struct Case {
        std::string path;
        std::optional<Kind> kind;  // none: read, no problem
        std::string reason;
    };
    const std::vector<Case> cases = {
        {dir.file("empty.log"), std::nullopt, ""},
        {dir.file("missing.log"), Kind::missing, std::strerror(ENOENT)},
        {dir.file("link.log"), Kind::unreadable, "it is a symbolic link, which is not followed"},
        {dir.file("fifo"), Kind::unreadable, "not a regular file"},
        {dir.file("folder"), Kind::unreadable, "not a regular file"},
        {dir.file("real.log/x"), Kind::unreadable, std::strerror(ENOTDIR)},
        {"", Kind::missing, std::strerror(ENOENT)},
    };
    for (const Case& c : cases) {
        const auto read = readLogTail(c.path, 10);
        EXPECT_TRUE(read.tail.lines.empty()) << c.path;
        EXPECT_FALSE(read.tail.truncated) << c.path;
        ASSERT_EQ(read.problem.has_value(), c.kind.has_value()) << c.path;
        if (c.kind) {
            EXPECT_EQ(read.problem->kind, *c.kind) << c.path;
            EXPECT_EQ(read.problem->message, "cannot read " + c.path + ": " + c.reason);
            EXPECT_FALSE(read.problem->denied()) << c.path;
        }
    }
    EXPECT_EQ(readLogTail(dir.file("real.log"), 10).tail.lines, (Lines{"a", "b"}));
}

// The helper writes a root job's logs root's alone (mode 0600): the owner's
// daemon is refused and says so, where it used to answer like an empty log.
TEST(LogTailReaderTest, ALogItMayNotReadIsRefusedNotEmpty) {
    test::TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    const std::string path = dir.file("root.log");
    test::writeFile(path, "uid=0(root)\n", 0600);
    auto body = [&] {
        const auto read = readLogTail(path, 10);
        const bool refused = read.tail.lines.empty() && read.problem &&
                             read.problem->kind == LogReadProblem::Kind::unreadable &&
                             read.problem->denied() &&
                             read.problem->message == "cannot read " + path + ": " + std::strerror(EACCES);
        return refused ? 0 : 1;
    };
    if (test::runningAsRoot()) {
        EXPECT_EQ(test::runAsUnprivileged(body), 0);  // the file stays root's
    } else {
        ::chmod(path.c_str(), 0);  // the owner without read permission
        EXPECT_EQ(body(), 0);
    }
}

// A read that fails part-way keeps the lines before it and names the error;
// an interrupted read is tried again.
TEST(LogTailReaderTest, AFailingReadKeepsItsLinesAndSaysWhy) {
    // Four bytes per read, so the file takes several.
    class ShortReads final : public test::FaultInjectingFileEnv {
      public:
        ssize_t read(int fd, void* buffer, std::size_t size) override {
            return FaultInjectingFileEnv::read(fd, buffer, std::min<std::size_t>(size, 4));
        }
    };
    test::TempDir dir;
    const std::string path = dir.file("out.log");
    test::writeFile(path, "a\nb\nc\n");
    struct Case {
        int error;
        Lines lines;
        bool problem;
    };
    for (const Case& c : {Case{EIO, {"a", "b"}, true}, Case{EINTR, {"a", "b", "c"}, false}}) {
        ShortReads env;
        env.failNext(test::FileOp::read, c.error, 2);
        const auto read = readLogTail(path, 10, env);
        EXPECT_EQ(read.tail.lines, c.lines) << c.error;
        ASSERT_EQ(read.problem.has_value(), c.problem) << c.error;
        if (c.problem) {
            EXPECT_EQ(read.problem->kind, LogReadProblem::Kind::unreadable);
            EXPECT_EQ(read.problem->message, "cannot read " + path + ": " + std::strerror(c.error));
        }
    }
}

}  // namespace
}  // namespace marnow
