#include "MarnowPlatform/fs/ReadFile.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "tests/platform/fs/FaultInjectingFileEnv.hpp"
#include "tests/support/TestSupport.hpp"

namespace marnow {
namespace {

using test::FaultInjectingFileEnv;
using test::FileOp;

// The cap is exact: a file of exactly the cap is read whole, one byte more
// fails as over the cap with the first cap + 1 bytes kept, and an empty file
// is an empty string rather than a failure. Sizes straddle the read chunk.
TEST(ReadRegularFile, ReadsUpToTheCapAndFailsOneBytePast) {
    struct Case {
        std::size_t fileSize;
        std::size_t cap;
        bool over;
    };
    const Case cases[] = {{0, 0, false},        {0, 10, false},        {1, 0, true},
                          {10, 10, false},      {11, 10, true},        {65536, 65536, false},
                          {65537, 65536, true}, {200000, 70000, true}, {200000, 300000, false}};
    for (const Case& c : cases) {
        test::TempDir dir;
        std::string content(c.fileSize, '\0');
        for (std::size_t i = 0; i < content.size(); ++i) {
            content[i] = static_cast<char>('a' + i % 26);
        }
        test::writeFile(dir.file("f"), content);
        const FileRead got = readRegularFile(dir.file("f"), c.cap);
        SCOPED_TRACE(std::to_string(c.fileSize) + " bytes, cap " + std::to_string(c.cap));
        if (c.over) {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error->problem, FileProblem::overCap);
            EXPECT_EQ(got.error->error, EFBIG);
            EXPECT_EQ(got.error->call, FileCall::read);
            EXPECT_EQ(got.bytes, content.substr(0, c.cap + 1));
        } else {
            ASSERT_TRUE(got) << got.error->text();
            EXPECT_EQ(got.bytes, content);
        }
    }
}

// A device that never ends is read no further than the cap, whatever
// fstat says of its size; and everything not a regular file is refused.
TEST(ReadRegularFile, RefusesWhatIsNotARegularFileWithoutBlocking) {
    test::TempDir dir;
    // A FIFO with no writer: a blocking open would wait for ever.
    ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
    ASSERT_EQ(::mkdir(dir.file("folder").c_str(), 0700), 0);
    struct Case {
        std::string path;
        int error;
    };
    for (const Case& c : {Case{dir.file("fifo"), 0}, Case{dir.file("folder"), EISDIR}, Case{"/dev/zero", 0},
                          Case{"/dev/null", 0}}) {
        const FileRead got = readRegularFile(c.path, 16);
        ASSERT_FALSE(got) << c.path;
        EXPECT_EQ(got.error->problem, FileProblem::notRegularFile) << c.path;
        EXPECT_EQ(got.error->error, c.error) << c.path;
        EXPECT_EQ(got.error->path, c.path);
        EXPECT_TRUE(got.bytes.empty());
        EXPECT_FALSE(got.error->missing());
    }
    EXPECT_EQ(readRegularFile(dir.file("fifo"), 16).error->text(),
              "read " + dir.file("fifo") + ": not a regular file");
    EXPECT_EQ(readRegularFile(dir.file("folder"), 16).error->text(),
              "read " + dir.file("folder") + ": " + std::strerror(EISDIR));
}

// Every failure says which call failed, on which path, with which errno,
// and text() is the "<call> <path>: <reason>" the state files report.
TEST(ReadRegularFile, FailuresCarryTheCallThePathAndTheErrno) {
    test::TempDir dir;
    test::writeFile(dir.file("f"), "bytes");
    ASSERT_EQ(::symlink(dir.file("f").c_str(), dir.file("link").c_str()), 0);

    const FileRead missing = readRegularFile(dir.file("none"), 16);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error->missing());
    EXPECT_EQ(missing.error->call, FileCall::open);
    EXPECT_EQ(missing.error->text(), "open " + dir.file("none") + ": " + std::strerror(ENOENT));

    // A link is followed unless refused.
    EXPECT_EQ(readRegularFile(dir.file("link"), 16).bytes, "bytes");
    const FileRead refused = readRegularFile(dir.file("link"), 16, Links::refuse);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error->call, FileCall::open);
    EXPECT_EQ(refused.error->error, ELOOP);
    EXPECT_FALSE(refused.error->missing());

    struct Case {
        FileOp op;
        int error;
        FileCall call;
    };
    for (const Case& c :
         {Case{FileOp::open, EACCES, FileCall::open}, Case{FileOp::read, EIO, FileCall::read}}) {
        FaultInjectingFileEnv env;
        env.failNext(c.op, c.error);
        const FileRead got = readRegularFile(dir.file("f"), 16, Links::follow, env);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error->call, c.call);
        EXPECT_EQ(got.error->error, c.error);
        EXPECT_EQ(got.error->problem, FileProblem::system);
        EXPECT_EQ(got.error->path, dir.file("f"));
        EXPECT_EQ(env.calls(FileOp::close), c.op == FileOp::open ? 0 : 1);  // never a leaked descriptor
    }
}

// The tail of a file is its last bytes up to the cap, with the count of the
// bytes before them; a file within the cap is read whole. Sizes straddle the
// read chunk. The file is judged as by the whole read.
TEST(ReadRegularFileTail, ReadsTheLastBytesUpToTheCap) {
    struct Case {
        std::size_t fileSize;
        std::size_t cap;
    };
    for (const Case c : {Case{0, 10}, Case{10, 10}, Case{11, 10}, Case{200000, 70000}, Case{65537, 65536},
                         Case{200000, 300000}, Case{5, 0}}) {
        test::TempDir dir;
        std::string content(c.fileSize, '\0');
        for (std::size_t i = 0; i < content.size(); ++i) {
            content[i] = static_cast<char>('a' + i % 26);
        }
        test::writeFile(dir.file("f"), content);
        SCOPED_TRACE(std::to_string(c.fileSize) + " bytes, cap " + std::to_string(c.cap));
        const FileTail tail = readRegularFileTail(dir.file("f"), c.cap);
        ASSERT_TRUE(tail.read) << tail.read.error->text();
        const std::size_t skipped = c.fileSize > c.cap ? c.fileSize - c.cap : 0;
        EXPECT_EQ(tail.skipped, skipped);
        EXPECT_EQ(tail.read.bytes, content.substr(skipped));
    }

    test::TempDir dir;
    ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
    const FileTail fifo = readRegularFileTail(dir.file("fifo"), 16);
    ASSERT_FALSE(fifo.read);
    EXPECT_EQ(fifo.read.error->problem, FileProblem::notRegularFile);
    const FileTail missing = readRegularFileTail(dir.file("none"), 16);
    ASSERT_FALSE(missing.read);
    EXPECT_TRUE(missing.read.error->missing());

    FaultInjectingFileEnv env;
    test::writeFile(dir.file("f"), std::string(100, 'x'));
    env.failNext(FileOp::read, EIO);
    const FileTail failed = readRegularFileTail(dir.file("f"), 10, Links::follow, env);
    ASSERT_FALSE(failed.read);
    EXPECT_EQ(failed.read.error->call, FileCall::read);
    EXPECT_EQ(failed.read.error->error, EIO);
    EXPECT_EQ(env.calls(FileOp::close), 1);
}

}  // namespace
}  // namespace marnow
