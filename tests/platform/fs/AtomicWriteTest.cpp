#include "MarnowPlatform/fs/AtomicWrite.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "core/ledger/LedgerError.hpp"
#include "tests/platform/fs/FaultInjectingFileEnv.hpp"
#include "tests/support/TestSupport.hpp"

namespace marnow {
namespace {

using test::FaultInjectingFileEnv;
using test::FileOp;

std::set<std::string> entries(const std::string& folder) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

mode_t modeOf(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0);
    return info.st_mode & 07777;
}

const std::regex kUUID("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");

TEST(AtomicWrite, ReplacesTheFileWholeWithMode0600) {
    test::TempDir dir;
    const std::string target = dir.file("state.json");
    test::writeFile(target, "old", 0644);
    atomicWrite("new content", target);
    EXPECT_EQ(test::readFile(target), "new content");
    EXPECT_EQ(modeOf(target), 0600u);
    EXPECT_EQ(entries(dir.path()), (std::set<std::string>{"state.json"}));

    atomicWrite("", target);  // empty data makes an empty file
    EXPECT_EQ(test::readFile(target), "");
}

TEST(AtomicWrite, ContinuesShortWritesAndRetriesInterruptedOnes) {
    test::TempDir dir;
    FaultInjectingFileEnv env;
    env.useShortInterruptedWrites(3);
    const std::string data = "0123456789abcdefghij";
    atomicWrite(data, dir.file("f"), env);
    EXPECT_EQ(test::readFile(dir.file("f")), data);
    EXPECT_GE(env.calls(FileOp::write), 14);
}

// The crash-safety promise: whichever step fails, the old file is intact,
// no temporary file is left, and the message names the step.
TEST(AtomicWrite, AFailingStepLeavesTheOldFileAndNoTemporary) {
    struct Case {
        FileOp op;
        int error;
        const char* verb;  // "cannot create" / "cannot write" / "cannot replace"
    };
    const Case cases[] = {
        {FileOp::open, EACCES, "cannot create"},   {FileOp::write, ENOSPC, "cannot write"},
        {FileOp::fsync, EIO, "cannot write"},      {FileOp::close, EIO, "cannot write"},
        {FileOp::rename, EXDEV, "cannot replace"},
    };
    for (const auto& c : cases) {
        test::TempDir dir;
        const std::string target = dir.file("ledger.json");
        test::writeFile(target, "old bytes");
        FaultInjectingFileEnv env;
        env.failNext(c.op, c.error);
        try {
            atomicWrite("new bytes", target, env);
            ADD_FAILURE() << c.verb << ": no error";
        } catch (const LedgerError& e) {
            EXPECT_EQ(e.kind(), LedgerError::Kind::io);
            const std::string reason = std::strerror(c.error);
            const std::string& message = e.message();
            if (c.op == FileOp::rename) {
                EXPECT_EQ(message, "cannot replace " + target + ": " + reason);
            } else {
                const std::string prefix = std::string(c.verb) + " " + target + ".";
                const std::string suffix = ".tmp: " + reason;
                ASSERT_TRUE(message.starts_with(prefix) && message.ends_with(suffix)) << message;
                const std::string uuid =
                    message.substr(prefix.size(), message.size() - prefix.size() - suffix.size());
                EXPECT_TRUE(std::regex_match(uuid, kUUID)) << uuid;
            }
        }
        EXPECT_EQ(test::readFile(target), "old bytes") << c.verb;
        EXPECT_EQ(entries(dir.path()), (std::set<std::string>{"ledger.json"})) << c.verb;
    }
}

TEST(AtomicWrite, TheFirstFailureIsTheOneReported) {
    // write fails, then close fails as well: the write's reason is given.
    test::TempDir dir;
    FaultInjectingFileEnv env;
    env.failNext(FileOp::write, ENOSPC);
    env.failNext(FileOp::close, EBADF);
    try {
        atomicWrite("x", dir.file("f"), env);
        ADD_FAILURE() << "no error";
    } catch (const LedgerError& e) {
        EXPECT_TRUE(e.message().ends_with(std::strerror(ENOSPC))) << e.message();
    }
    EXPECT_EQ(env.calls(FileOp::fsync), 0);  // no sync after a failed write
    EXPECT_TRUE(entries(dir.path()).empty());
}

TEST(AtomicWrite, AFailingFolderSyncAfterTheRenameStillCountsAsDone) {
    test::TempDir dir;
    const std::string target = dir.file("f");
    FaultInjectingFileEnv env;
    env.failNext(FileOp::fsync, EIO, 2);  // the first sync is the file's, the second the folder's
    EXPECT_NO_THROW(atomicWrite("new", target, env));
    EXPECT_EQ(env.calls(FileOp::fsync), 2);
    EXPECT_EQ(test::readFile(target), "new");

    env.failNext(FileOp::open, ENFILE, 2);  // the folder cannot even be opened
    EXPECT_NO_THROW(atomicWrite("newer", target, env));
    EXPECT_EQ(test::readFile(target), "newer");
}

TEST(AtomicWrite, RealFailuresOfTheSystem) {
    test::TempDir dir;
    // A folder that does not exist is not created.
    try {
        atomicWrite("x", dir.file("missing/f"));
        ADD_FAILURE() << "no error";
    } catch (const LedgerError& e) {
        EXPECT_TRUE(e.message().starts_with("cannot create " + dir.file("missing/f") + ".")) << e.message();
        EXPECT_TRUE(e.message().ends_with(std::string(".tmp: ") + std::strerror(ENOENT))) << e.message();
    }
    // A folder in place of the target is not replaced.
    ASSERT_EQ(::mkdir(dir.file("target").c_str(), 0700), 0);
    test::writeFile(dir.file("target/inside"), "kept");
    try {
        atomicWrite("x", dir.file("target"));
        ADD_FAILURE() << "no error";
    } catch (const LedgerError& e) {
        EXPECT_EQ(e.message(), "cannot replace " + dir.file("target") + ": " + std::strerror(EISDIR));
    }
    EXPECT_EQ(test::readFile(dir.file("target/inside")), "kept");
    EXPECT_EQ(entries(dir.path()), (std::set<std::string>{"target"}));
}

TEST(AtomicWrite, ConcurrentWritersLeaveOneCompleteContent) {
    test::TempDir dir;
    const std::string target = dir.file("shared.json");
    std::vector<std::string> contents;
    for (int i = 0; i < 8; ++i) {
        contents.push_back(std::string(20000 + i, static_cast<char>('a' + i)));
    }
    std::vector<std::thread> writers;
    for (const auto& content : contents) {
        writers.emplace_back([&target, &content] {
            for (int round = 0; round < 20; ++round) {
                atomicWrite(content, target);
            }
        });
    }
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {  // a reader never sees a mix
        if (test::exists(target)) {
            const std::string now = test::readFile(target);
            ASSERT_TRUE(std::find(contents.begin(), contents.end(), now) != contents.end()) << now.size();
        }
    }
    for (auto& w : writers) {
        w.join();
    }
    const std::string last = test::readFile(target);
    EXPECT_TRUE(std::find(contents.begin(), contents.end(), last) != contents.end());
    EXPECT_EQ(entries(dir.path()), (std::set<std::string>{"shared.json"}));
}

TEST(RandomUUIDText, IsAFreshVersionFourUUIDInUpperCase) {
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        const std::string uuid = randomUUIDText();
        EXPECT_TRUE(std::regex_match(uuid, kUUID)) << uuid;
        seen.insert(uuid);
    }
    EXPECT_EQ(seen.size(), 100u);
}

TEST(RenameExclusive, NeverReplacesAnExistingTarget) {
    struct Case {
        const char* name;
        bool refuseFlag;  // the file system refuses RENAME_NOREPLACE
        int refusal;
    };
    for (const Case c : {Case{"renameat2", false, 0}, Case{"link fallback (EINVAL)", true, EINVAL},
                         Case{"link fallback (ENOSYS)", true, ENOSYS}}) {
        test::TempDir dir;
        FaultInjectingFileEnv env;
        if (c.refuseFlag) {
            env.failAlways(FileOp::renameat2, c.refusal);
        }
        test::writeFile(dir.file("a"), "A");
        test::writeFile(dir.file("b"), "B");
        EXPECT_EQ(renameExclusive(dir.file("a"), dir.file("b"), env), EEXIST) << c.name;
        EXPECT_EQ(test::readFile(dir.file("a")), "A") << c.name;
        EXPECT_EQ(test::readFile(dir.file("b")), "B") << c.name;

        EXPECT_EQ(renameExclusive(dir.file("a"), dir.file("c"), env), 0) << c.name;
        EXPECT_FALSE(test::exists(dir.file("a"))) << c.name;
        EXPECT_EQ(test::readFile(dir.file("c")), "A") << c.name;
        EXPECT_EQ(env.calls(FileOp::link), c.refuseFlag ? 2 : 0) << c.name;

        EXPECT_EQ(renameExclusive(dir.file("gone"), dir.file("d"), env), ENOENT) << c.name;
    }
}

TEST(RenameExclusive, FallbackUndoesTheLinkWhenTheOldNameCannotGo) {
    test::TempDir dir;
    FaultInjectingFileEnv env;
    env.failAlways(FileOp::renameat2, EINVAL);
    env.failNext(FileOp::unlink, EROFS);
    test::writeFile(dir.file("a"), "A");
    EXPECT_EQ(renameExclusive(dir.file("a"), dir.file("b"), env), EROFS);
    EXPECT_EQ(test::readFile(dir.file("a")), "A");
    EXPECT_FALSE(test::exists(dir.file("b")));
}

}  // namespace
}  // namespace marnow
