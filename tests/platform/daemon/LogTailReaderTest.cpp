#include "MarnowPlatform/daemon/LogTailReader.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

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
    auto tail = readLogTail(dir.file("exact.log"), 5);
    EXPECT_EQ(tail.lines, Lines{std::string(65535, 'a')});
    EXPECT_FALSE(tail.truncated);

    // One more byte: the first (partial) line is dropped, always truncated.
    test::writeFile(dir.file("over.log"), "x\n" + std::string(65534, 'b') + "\n");
    tail = readLogTail(dir.file("over.log"), 5);
    EXPECT_EQ(tail.lines, Lines{std::string(65534, 'b')});
    EXPECT_TRUE(tail.truncated);

    // More than 64 KiB without a line feed: the last 64 KiB as one line.
    test::writeFile(dir.file("long.log"), std::string(70000, 'c'));
    tail = readLogTail(dir.file("long.log"), 5);
    EXPECT_EQ(tail.lines, Lines{std::string(65536, 'c')});
    EXPECT_TRUE(tail.truncated);
}

TEST(LogTailReaderTest, NothingForMissingLinkedOrNonRegularFiles) {
    test::TempDir dir;
    test::writeFile(dir.file("real.log"), "a\nb\n");
    ASSERT_EQ(::symlink(dir.file("real.log").c_str(), dir.file("link.log").c_str()), 0);
    ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
    for (const char* name : {"missing.log", "link.log", "fifo", ""}) {
        const auto tail = readLogTail(dir.file(name), 10);
        EXPECT_TRUE(tail.lines.empty()) << name;
        EXPECT_FALSE(tail.truncated) << name;
    }
    EXPECT_EQ(readLogTail(dir.file("real.log"), 10).lines, (Lines{"a", "b"}));
}

}  // namespace
}  // namespace marnow
